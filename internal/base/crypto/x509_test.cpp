/*
 * Tests that build certificates and requests in memory from templates and fresh keys, then check
 * them through the library's own readers and VerifyChain, and through the openssl command. The
 * Chain fixture makes a new root, intermediate and leaf for each of its tests, each certificate
 * signed with the key made in the step before. The OpenSslTool fixture passes files through a
 * temporary directory in both directions, so the two implementations check each other. Tests that
 * need the command are skipped when it cannot be run.
 */
#include "internal/base/crypto/x509.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/testsupport/tempdir.h"

namespace zevra::base::crypto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::hours;
using std::chrono::system_clock;

// Cut to whole seconds because certificate dates carry no fraction; with one, the dates read back
// would not equal the ones put in.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::seconds>(system_clock::now()); }

// Valid from one hour before base to 30 days after it, so a certificate made now already verifies.
// The expiry checks rely on these two distances.
CertificateTemplate Tmpl(std::string cn, bool ca, TimePoint base = Now()) {
  CertificateTemplate t;
  t.common_name = std::move(cn);
  t.not_before = base - hours(1);
  t.not_after = base + hours(24 * 30);
  t.is_ca = ca;
  // CA certificates may sign certificates and revocation lists; the others get the signature and
  // key encipherment bits that the openssl text output is checked for.
  t.key_usage = ca ? kCertSign | kCrlSign | kDigitalSignature : kDigitalSignature | kKeyEncipherment;
  return t;
}

// A root, an intermediate under it and a server leaf under that.
class Chain : public ::testing::Test {
 protected:
  // Works from the top down, since each certificate needs its issuer's certificate and key. The
  // key types alternate, so the chain holds both a P-256 signature, on the intermediate, and an
  // Ed25519 one, on the leaf.
  void SetUp() override {
    root_key_ = *GenerateP256();
    root_ = *CreateSelfSigned(Tmpl("Test Root", true), root_key_);
    inter_key_ = *GenerateEd25519();
    inter_ = *CreateCertificate(Tmpl("Test Intermediate", true), inter_key_.Public(), root_, root_key_);
    leaf_key_ = *GenerateP256();
    // Takes base_ rather than a fresh Now(), so that a test can work out the leaf's exact dates
    // later.
    CertificateTemplate t = Tmpl("leaf.example", false, base_);
    t.organization = "Zevra";
    t.dns_names = {"leaf.example", "*.leaf.example"};
    t.ip_addresses = {"192.0.2.7", "2001:db8::1"};
    t.ext_key_usage = kServerAuth;
    t.serial = "\x01\x02\x03";
    auto leaf = CreateCertificate(t, leaf_key_.Public(), inter_, inter_key_);
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    leaf_ = *leaf;
  }

  // Read once per test: a second call to Now() could fall in the next second and break the exact
  // date comparisons.
  const TimePoint base_ = Now();
  PrivateKey root_key_, inter_key_, leaf_key_;
  Certificate root_, inter_, leaf_;
};

TEST_F(Chain, MadeCertificatesSayWhatTheTemplateSaid) {
  EXPECT_EQ(leaf_.SubjectCommonName(), "leaf.example");
  EXPECT_EQ(leaf_.IssuerCommonName(), "Test Intermediate");
  EXPECT_THAT(leaf_.DnsNames(), ElementsAre("leaf.example", "*.leaf.example"));
  EXPECT_THAT(leaf_.IpAddresses(), ElementsAre("192.0.2.7", "2001:db8::1"));
  EXPECT_EQ(leaf_.NotBefore(), base_ - hours(1));
  EXPECT_EQ(leaf_.NotAfter(), base_ + hours(24 * 30));
  // The serial bytes 01 02 03 are 010203 in hex, and the leading zero is dropped.
  EXPECT_EQ(leaf_.SerialHex(), "10203");
  EXPECT_FALSE(leaf_.IsCa());
  EXPECT_TRUE(inter_.IsCa());
  EXPECT_TRUE(root_.IsCa());
  EXPECT_TRUE(leaf_.SubjectPublicKey().Equal(leaf_key_.Public()));
  // The type follows the certified key, not the issuer's: this certificate was signed with a P-256
  // key.
  EXPECT_EQ(inter_.SubjectPublicKey().type(), KeyType::kEd25519);
  EXPECT_EQ(leaf_.Fingerprint(), Sha256(leaf_.Der()));
  EXPECT_EQ(leaf_.Fingerprint(Hash::kSha1).size(), 20u);
  // Random serials differ.
  EXPECT_NE(root_.SerialHex(), CreateSelfSigned(Tmpl("Test Root", true), root_key_)->SerialHex());
}

TEST_F(Chain, PemAndDerRoundTrips) {
  auto again = ParseCertificatePem(leaf_.Pem());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Equal(leaf_));
  EXPECT_FALSE(again->Equal(inter_));
  auto der = ParseCertificateDer(leaf_.Der());
  ASSERT_TRUE(der.ok());
  EXPECT_TRUE(der->Equal(leaf_));
  // One byte after the DER structure is enough to have the input refused.
  EXPECT_FALSE(ParseCertificateDer(leaf_.Der() + "x").ok());

  // A bundle with a key block between the certificates.
  const std::string bundle = "junk before\n" + leaf_.Pem() + *leaf_key_.Pem() + inter_.Pem();
  // Leading text and the private key block are passed over, so two certificates come back in the
  // order they were written.
  auto all = ParseCertificatesPem(bundle);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].Equal(leaf_));
  EXPECT_TRUE((*all)[1].Equal(inter_));

  EXPECT_EQ(ParseCertificatesPem("nothing here").error().message(), "x509: no PEM certificate found");
  std::string broken = inter_.Pem();
  // The BEGIN line and its newline take 28 characters, so index 40 falls inside the base64 body,
  // where '!' is not a valid character. The good leaf in front does not save the text: one damaged
  // certificate fails the whole parse.
  broken[40] = '!';
  EXPECT_FALSE(ParseCertificatesPem(leaf_.Pem() + broken).ok());
}

TEST_F(Chain, VerifiesUpToTheRoot) {
  VerifyOptions opts;
  opts.intermediates = {inter_};
  EXPECT_TRUE(VerifyChain(leaf_, {root_}, opts).ok());
  EXPECT_TRUE(VerifyChain(inter_, {root_}).ok());
  EXPECT_TRUE(VerifyChain(root_, {root_}).ok());

  // Matched by the leaf's *.leaf.example entry, with www standing for the wildcard label.
  opts.dns_name = "www.leaf.example";
  EXPECT_TRUE(VerifyChain(leaf_, {root_}, opts).ok());
  opts.dns_name = "other.example";
  EXPECT_THAT(VerifyChain(leaf_, {root_}, opts).message(), HasSubstr("hostname mismatch"));
  // Each option is put back before the next is tried, so that a later failure has a single cause.
  opts.dns_name.clear();

  opts.ext_key_usage = kServerAuth;
  EXPECT_TRUE(VerifyChain(leaf_, {root_}, opts).ok());
  // The leaf carries only kServerAuth, so asking for client use must fail.
  opts.ext_key_usage = kClientAuth;
  EXPECT_FALSE(VerifyChain(leaf_, {root_}, opts).ok());
  opts.ext_key_usage = 0;

  // Day 31 is past the 30 days of validity; two hours ago, tried next, is before the start one
  // hour back.
  opts.at = Now() + hours(24 * 31);
  EXPECT_EQ(VerifyChain(leaf_, {root_}, opts).message(), "x509: certificate has expired");
  opts.at = Now() - hours(2);
  EXPECT_EQ(VerifyChain(leaf_, {root_}, opts).message(), "x509: certificate is not yet valid");
  opts.at.reset();

  // Without the intermediate, or under another root, there is no chain.
  EXPECT_EQ(VerifyChain(leaf_, {root_}).message(), "x509: unable to get local issuer certificate");
  // This root has the same subject name as the real one but another key, so a match by name alone
  // must not complete the chain.
  const PrivateKey stranger = *GenerateP256();
  EXPECT_FALSE(VerifyChain(leaf_, {*CreateSelfSigned(Tmpl("Test Root", true), stranger)}, opts).ok());
  // An anchor need not be self-signed.
  EXPECT_TRUE(VerifyChain(leaf_, {inter_}).ok());
}

TEST(X509, SelfSignedEd25519Identity) {
  const PrivateKey key = *GenerateEd25519();
  CertificateTemplate t = Tmpl("machine", false);
  t.ext_key_usage = kServerAuth | kClientAuth;
  auto cert = CreateSelfSigned(t, key);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  // The certificate is not a CA, yet it verifies when it is itself listed as a root.
  EXPECT_TRUE(VerifyChain(*cert, {*cert}).ok());
  EXPECT_EQ(cert->SubjectCommonName(), cert->IssuerCommonName());
  EXPECT_EQ(*cert->SubjectPublicKey().Raw(), *key.Public().Raw());
}

TEST(X509, BadTemplatesAndIssuersRefused) {
  const PrivateKey key = *GenerateP256();
  const Certificate ca = *CreateSelfSigned(Tmpl("CA", true), key);
  const Certificate leaf = *CreateSelfSigned(Tmpl("leaf", false), key);

  CertificateTemplate t = Tmpl("x", false);
  t.ip_addresses = {"300.1.1.1"};
  EXPECT_EQ(CreateSelfSigned(t, key).error().message(), "x509: invalid IP address \"300.1.1.1\"");
  // A fresh template drops the bad address; otherwise the next refusal could come from that and
  // prove nothing about the name.
  t = Tmpl("x", false);
  // In OpenSSL's comma-separated syntax for alternative names this single string would read as two
  // entries, a DNS name and an IP address.
  t.dns_names = {"a.example,IP:10.0.0.1"};
  EXPECT_FALSE(CreateSelfSigned(t, key).ok());
  t.dns_names = {"a b"};
  EXPECT_FALSE(CreateSelfSigned(t, key).ok());
  t = Tmpl("x", false);
  // Both dates are now the same instant, and an empty validity period is refused.
  t.not_after = t.not_before;
  EXPECT_FALSE(CreateSelfSigned(t, key).ok());

  const PublicKey sub = GenerateEd25519()->Public();
  // The key does belong to leaf, so the missing CA flag is what gets refused here.
  EXPECT_EQ(CreateCertificate(Tmpl("y", false), sub, leaf, key).error().message(), "x509: issuer is not a CA");
  // Here the issuer is a CA but the key is not its own. The line after repeats the call with the
  // right key and succeeds.
  EXPECT_FALSE(CreateCertificate(Tmpl("y", false), sub, ca, *GenerateP256()).ok());
  EXPECT_TRUE(CreateCertificate(Tmpl("y", false), sub, ca, key).ok());
}

// ---------------------------------------------------------------------------
// The real openssl command reads what we make, and we read what it makes.

class OpenSslTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "the openssl command is not installed";
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // command reads it.
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs an openssl command line (our own fixed words and temp paths) and
  // answers its combined output; status gets the exit code.
  std::string Run(const std::string& args, int* status) const {
    // Changing directory first lets args use bare file names. Input comes from /dev/null, so a
    // command that reads standard input gets end of file instead of waiting.
    const std::string cmd = "cd " + dir_ + " && openssl " + args + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Called only after the output has been read to its end. The result is a wait status, not an
    // exit code, hence the macros; a command ended by a signal gives -1.
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
  }

  testsupport::TempDir tmp_{"crypto_x509_test"};
  // Must stay below tmp_: members are initialised in the order of declaration, and this one reads
  // tmp_.
  const std::string dir_ = tmp_.Path();
};

TEST_F(OpenSslTool, ReadsAndVerifiesOurCertificates) {
  const PrivateKey root_key = *GenerateP256();
  const Certificate root = *CreateSelfSigned(Tmpl("Test Root", true), root_key);
  const PrivateKey inter_key = *GenerateEd25519();
  const Certificate inter = *CreateCertificate(Tmpl("Test Intermediate", true), inter_key.Public(), root, root_key);
  const PrivateKey leaf_key = *GenerateP256();
  CertificateTemplate t = Tmpl("leaf.example", false);
  t.dns_names = {"leaf.example"};
  t.ip_addresses = {"192.0.2.7"};
  t.ext_key_usage = kServerAuth | kClientAuth;
  const Certificate leaf = *CreateCertificate(t, leaf_key.Public(), inter, inter_key);
  Write("root.pem", root.Pem());
  Write("inter.pem", inter.Pem());
  Write("leaf.pem", leaf.Pem());
  Write("leaf.key", *leaf_key.Pem());

  int status = 0;
  const std::string text = Run("x509 -noout -text -in leaf.pem", &status);
  ASSERT_EQ(status, 0) << text;
  EXPECT_THAT(text, HasSubstr("Subject: CN = leaf.example"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = Test Intermediate"));
  EXPECT_THAT(text, HasSubstr("DNS:leaf.example, IP Address:192.0.2.7"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("Digital Signature, Key Encipherment"));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication, TLS Web Client Authentication"));
  EXPECT_THAT(Run("x509 -noout -text -in inter.pem", &status), HasSubstr("CA:TRUE"));

  // Only root.pem is trusted; inter.pem is merely offered for building the chain. The second run
  // leaves it out and must fail.
  const std::string verified = Run("verify -CAfile root.pem -untrusted inter.pem leaf.pem", &status);
  EXPECT_EQ(status, 0) << verified;
  EXPECT_THAT(verified, HasSubstr("leaf.pem: OK"));
  Run("verify -CAfile root.pem leaf.pem", &status);
  EXPECT_NE(status, 0);

  const std::string fp = Run("x509 -noout -fingerprint -sha256 -in leaf.pem", &status);
  std::string want = HexEncode(leaf.Fingerprint());
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string got;
  // Starts after the '=' because the label before it may itself contain hex digits. Dropping the
  // colons turns AB:CD into ABCD, the form of want.
  for (char c : fp.substr(fp.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) got.push_back(c);
  }
  EXPECT_EQ(got, want);

  Run("pkey -in leaf.key -noout", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(OpenSslTool, WeReadItsKeysAndCertificates) {
  int status = 0;
  const struct {
    const char* file;
    const char* gen;
    KeyType type;
  } keys[] = {
      {"ed.key", "genpkey -algorithm ed25519 -out ed.key", KeyType::kEd25519},
      {"ec.key", "ecparam -name prime256v1 -genkey -noout -out ec.key", KeyType::kEcdsaP256},  // SEC 1 form
      {"rsa.key", "genrsa -traditional -out rsa.key 2048", KeyType::kRsa},                      // PKCS #1 form
  };
  for (const auto& k : keys) {
    // The comma operator finishes Run, which sets status, before status is read for the
    // comparison.
    ASSERT_EQ((Run(k.gen, &status), status), 0) << k.gen;
    auto key = ParsePrivateKeyPem(Read(k.file));
    ASSERT_TRUE(key.ok()) << k.file << ": " << key.error().message();
    EXPECT_EQ(key->type(), k.type) << k.file;
    // Any of them can sign a certificate of ours.
    auto cert = CreateSelfSigned(Tmpl("made", true), *key);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    EXPECT_TRUE(VerifyChain(*cert, {*cert}).ok());
  }
  auto rsa = ParsePrivateKeyPem(Read("rsa.key"));
  // The RSA key signed a certificate in the loop above, but Sign does not take it for plain
  // messages.
  EXPECT_TRUE(errors::Is(Sign(*rsa, "m").error(), ErrUnsupportedKey));

  // Signatures agree both ways.
  const std::string msg = "signed by the tool";
  Write("msg", msg);
  ASSERT_EQ((Run("pkeyutl -sign -rawin -inkey ed.key -in msg -out msg.sig", &status), status), 0);
  auto ed = ParsePrivateKeyPem(Read("ed.key"));
  EXPECT_TRUE(Verify(ed->Public(), msg, Read("msg.sig")));
  Write("ours.sig", *Sign(*ed, msg));
  Write("ed.pub", *ed->Public().Pem());
  Run("pkeyutl -verify -rawin -pubin -inkey ed.pub -in msg -sigfile ours.sig", &status);
  EXPECT_EQ(status, 0);

  // Uses the ec.key that the loop above left in the temporary directory.
  ASSERT_EQ((Run("req -x509 -new -key ec.key -subj /CN=tool.example -days 2 -out tool.pem", &status), status), 0);
  auto tool = ParseCertificatePem(Read("tool.pem"));
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(tool->SubjectCommonName(), "tool.example");
  EXPECT_TRUE(VerifyChain(*tool, {*tool}).ok());

  // An encrypted key is refused rather than prompting for its pass phrase.
  ASSERT_EQ((Run("genpkey -algorithm ed25519 -aes256 -pass pass:secret -out enc.key", &status), status), 0);
  EXPECT_FALSE(ParsePrivateKeyPem(Read("enc.key")).ok());
}

// What openssl itself reads from a request: the signature checks out and
// the name and the alternative name are there.
TEST(X509, CertificateRequestReadByOpenssl) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  PrivateKey key = *GenerateP256();
  Result<Bytes> der = CreateCertificateRequest("home.example.org", {"home.example.org"}, key);
  ASSERT_TRUE(der.ok()) << der.error().message();
  testsupport::TempDir dir("x509-req");
  { std::ofstream(dir.File("req.der"), std::ios::binary) << *der; }
  // The stream was closed at the end of its block, so the whole request is on disk by now. With
  // -verify the tool checks the request's signature against the public key inside it.
  const std::string cmd = "openssl req -inform DER -in " + dir.File("req.der") + " -noout -verify -text 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // Zero as a wait status means a normal exit with code 0.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_THAT(out, HasSubstr("CN = home.example.org"));
  EXPECT_THAT(out, HasSubstr("DNS:home.example.org"));
  // A name with a space is refused in requests just as it is in certificates.
  EXPECT_FALSE(CreateCertificateRequest("x", {"bad name"}, key).ok());
}

}  // namespace
}  // namespace zevra::base::crypto

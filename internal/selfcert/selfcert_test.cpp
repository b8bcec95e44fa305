#include "internal/selfcert/selfcert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/fs/file.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::selfcert {
namespace {

namespace time = base::time;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool haveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

class SelfcertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_ + "/etc/zevra.crt";
    key_ = dir_ + "/etc/zevra.key";
  }
  std::string read(const std::string& p) { return base::fs::ReadFile(p).value_or(""); }

  testsupport::TempDir tmp_{"zevra-selfcert"};
  const std::string dir_ = tmp_.Path();
  std::string cert_, key_;
};

TEST_F(SelfcertTest, MakesThenKeeps) {
  const bool root = ::geteuid() == 0;
  const int id = root ? 65534 : -1;
  base::errors::Result<Result> made = Ensure(cert_, key_, Options{}, id, id);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(made->Generated);
  EXPECT_EQ(made->Fingerprint.size(), 95u);
  // Every local name and address is certified, names before addresses.
  std::vector<std::string> want_dns, want_ip;
  for (const std::string& h : LocalHosts()) {
    (h.find_first_not_of("0123456789.:abcdef") == std::string::npos && h.find_first_of(".:") != std::string::npos
         ? want_ip
         : want_dns)
        .push_back(h);
  }
  std::vector<std::string> want = want_dns;
  want.insert(want.end(), want_ip.begin(), want_ip.end());
  EXPECT_EQ(made->Hosts, want);
  // Three years of 365 days, give or take the test's own run.
  const time::Duration left = made->NotAfter.Sub(time::SystemClock().Now());
  EXPECT_GT(left, 1094 * 24 * time::kHour);
  EXPECT_LE(left, 1095 * 24 * time::kHour);

  struct stat st;
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  ASSERT_EQ(::stat(cert_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  if (root) {
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(read(key_).rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);

  base::errors::Result<Result> again = Ensure(cert_, key_, Options{}, id, id);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Generated);
  EXPECT_EQ(again->Fingerprint, made->Fingerprint);
  EXPECT_EQ(again->Hosts, made->Hosts);
}

TEST_F(SelfcertTest, OpensslReadsWhatWasWritten) {
  if (!haveOpenssl()) GTEST_SKIP() << "the openssl tool is not installed";
  Options opts;
  opts.Hosts = {"nas.local", "192.168.1.2", "zevra", "fd00::1"};
  base::errors::Result<Result> made = Ensure(cert_, key_, opts, -1, -1);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->Hosts, (std::vector<std::string>{"nas.local", "zevra", "192.168.1.2", "fd00::1"}));

  const std::string text = run("openssl x509 -in '" + cert_ + "' -noout -text");
  for (const std::string want : {
           "Signature Algorithm: ecdsa-with-SHA256",
           "Subject: O = zevra, CN = nas.local",
           "Issuer: O = zevra, CN = nas.local",
           "ASN1 OID: prime256v1",
           "X509v3 Key Usage: critical\n                Digital Signature\n",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
           "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
           "DNS:nas.local, DNS:zevra, IP Address:192.168.1.2, IP Address:FD00:0:0:0:0:0:0:1",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(run("openssl x509 -in '" + cert_ + "' -noout -fingerprint -sha256"),
            "sha256 Fingerprint=" + made->Fingerprint + "\n");
  // The key is the certificate's.
  const std::string from_key = run("openssl pkey -in '" + key_ + "' -pubout");
  EXPECT_FALSE(from_key.empty());
  EXPECT_EQ(from_key, run("openssl x509 -in '" + cert_ + "' -noout -pubkey"));
  EXPECT_NE(run("openssl ec -in '" + key_ + "' -noout -check 2>&1").find("EC Key valid."), std::string::npos);
}

TEST_F(SelfcertTest, ReplacesExpiredKeylessOrGarbledCertificates) {
  Options opts;
  opts.Hosts = {"zevra"};
  time::FakeClock clock;
  base::errors::Result<Result> first = Ensure(cert_, key_, opts, -1, -1, clock);
  ASSERT_TRUE(first.ok());
  const std::string first_key = read(key_);

  // Past the end of its validity: a new certificate with a new key.
  clock.Advance(1096 * 24 * time::kHour);
  base::errors::Result<Result> expired = Ensure(cert_, key_, opts, -1, -1, clock);
  ASSERT_TRUE(expired.ok());
  EXPECT_TRUE(expired->Generated);
  EXPECT_NE(expired->Fingerprint, first->Fingerprint);
  EXPECT_NE(read(key_), first_key);

  ::unlink(key_.c_str());
  base::errors::Result<Result> keyless = Ensure(cert_, key_, opts, -1, -1, clock);
  ASSERT_TRUE(keyless.ok());
  EXPECT_TRUE(keyless->Generated);

  ::chmod(cert_.c_str(), 0644);
  std::ofstream(cert_) << "not a certificate";
  base::errors::Result<Result> garbled = Ensure(cert_, key_, opts, -1, -1, clock);
  ASSERT_TRUE(garbled.ok());
  EXPECT_TRUE(garbled->Generated);
}

// A valid certificate is kept only with its own key, and only as a
// server's certificate: an authority's (as earlier versions made) is issued
// afresh.
TEST_F(SelfcertTest, ReplacesACertificateWithAnotherKeyOrAnAuthoritys) {
  Options opts;
  opts.Hosts = {"zevra"};
  auto other = Generate(opts);
  ASSERT_TRUE(other.ok());
  auto authority = [&]() -> std::pair<std::string, std::string> {
    auto key = base::crypto::GenerateP256();
    base::crypto::CertificateTemplate tmpl;
    tmpl.common_name = "zevra";
    tmpl.dns_names = {"zevra"};
    tmpl.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
    tmpl.not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
    tmpl.key_usage = base::crypto::kDigitalSignature | base::crypto::kCertSign;
    tmpl.ext_key_usage = base::crypto::kServerAuth;
    tmpl.is_ca = true;
    tmpl.serial = base::crypto::RandomBytes(16);
    auto cert = base::crypto::CreateSelfSigned(tmpl, *key);
    return {cert->Pem(), *key->EcPem()};
  }();
  struct Case {
    std::string name, key;  // the key written beside the kept certificate
    bool own_cert;          // or the authority's certificate with its key
  };
  for (const Case& c : std::vector<Case>{
           {"another pair's key", other->second, true},
           {"not a key", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", true},
           {"an authority's certificate", authority.second, false},
       }) {
    SCOPED_TRACE(c.name);
    base::errors::Result<Result> first = Ensure(cert_, key_, opts, -1, -1);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ::chmod(key_.c_str(), 0600);
    ::chmod(cert_.c_str(), 0644);
    std::ofstream(key_, std::ios::trunc) << c.key;
    if (!c.own_cert) std::ofstream(cert_, std::ios::trunc) << authority.first;
    const std::string before = read(cert_);
    base::errors::Result<Result> again = Ensure(cert_, key_, opts, -1, -1);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(again->Generated);
    EXPECT_NE(read(cert_), before);
    base::errors::Result<base::crypto::Certificate> cert = Inspect(read(cert_));
    ASSERT_TRUE(cert.ok());
    EXPECT_FALSE(cert->IsCa());
    auto key = base::crypto::ParsePrivateKeyPem(read(key_));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_TRUE(key->Public().Equal(cert->SubjectPublicKey()));
    base::errors::Result<Result> kept = Ensure(cert_, key_, opts, -1, -1);
    ASSERT_TRUE(kept.ok());
    EXPECT_FALSE(kept->Generated);
  }
}

TEST_F(SelfcertTest, UnreadableCertificateIsAnError) {
  ASSERT_EQ(::mkdir((dir_ + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(cert_.c_str(), 0755), 0);  // a directory where the file should be
  base::errors::Result<Result> r = Ensure(cert_, key_, Options{{"zevra"}, {}, ""}, -1, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + cert_ + ": is a directory");
  EXPECT_EQ(::access(key_.c_str(), F_OK), -1) << "nothing was written";
}

TEST_F(SelfcertTest, WriteFailuresNameTheFile) {
  ASSERT_EQ(::mkdir((dir_ + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(key_.c_str(), 0755), 0);  // the key cannot replace a directory
  base::errors::Result<Result> r = Ensure(cert_, key_, Options{{"zevra"}, {}, ""}, -1, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("writing key: ", 0), 0u) << r.error().message();
  EXPECT_EQ(::access(cert_.c_str(), F_OK), -1) << "the key goes first";
}

TEST(Generate, Defaults) {
  base::errors::Result<std::pair<std::string, std::string>> none = Generate(Options{});
  EXPECT_EQ(none.error().message(), "selfcert: no hosts to certify");

  Options opts;
  opts.Hosts = {"192.168.1.2"};
  opts.ValidFor = -time::kHour;
  opts.Org = "home";
  time::FakeClock clock;
  auto pems = Generate(opts, clock);
  ASSERT_TRUE(pems.ok()) << pems.error().message();
  base::errors::Result<base::crypto::Certificate> cert = Inspect(pems->first);
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(cert->SubjectCommonName(), "192.168.1.2");
  EXPECT_EQ(cert->IpAddresses(), std::vector<std::string>{"192.168.1.2"});
  EXPECT_TRUE(cert->DnsNames().empty());
  EXPECT_FALSE(cert->IsCa());
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(clock.Now().Unix()));
  EXPECT_EQ(cert->NotBefore(), now - std::chrono::hours(1));
  EXPECT_EQ(cert->NotAfter(), now + std::chrono::hours(1095 * 24));
  EXPECT_TRUE(base::crypto::ParsePrivateKeyPem(pems->second)->Public().Equal(cert->SubjectPublicKey()));
}

TEST(Fingerprint, FirstBlockMustBeACertificate) {
  Options opts;
  opts.Hosts = {"zevra"};
  auto pems = Generate(opts);
  ASSERT_TRUE(pems.ok());
  base::errors::Result<std::string> fp = Fingerprint("leading text\n" + pems->first);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->size(), 95u);
  EXPECT_EQ(fp->find_first_not_of("0123456789ABCDEF:"), std::string::npos) << *fp;
  for (const std::string& bad : {pems->second + pems->first, std::string("no PEM at all")}) {
    EXPECT_EQ(Fingerprint(bad).error().message(), "selfcert: not a PEM certificate");
  }
}

TEST(LocalHosts, OrderAndOnce) {
  EXPECT_EQ(localHostsFrom("nas", {"192.168.1.9", "10.0.0.2", "fd00::5"}),
            (std::vector<std::string>{"nas", "zevra", "localhost", "10.0.0.2", "192.168.1.9", "fd00::5",
                                      "127.0.0.1", "::1"}));
  // A host name that is also an address, or "localhost", appears once.
  EXPECT_EQ(localHostsFrom("localhost", {}), (std::vector<std::string>{"localhost", "zevra", "127.0.0.1", "::1"}));
  EXPECT_EQ(localHostsFrom("10.0.0.2", {"10.0.0.2"}),
            (std::vector<std::string>{"10.0.0.2", "zevra", "localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(localHostsFrom("", {}), (std::vector<std::string>{"zevra", "localhost", "127.0.0.1", "::1"}));

  std::vector<std::string> live = LocalHosts();
  for (const std::string& h : live) {
    EXPECT_NE(h.rfind("127.", 0) == 0 && h != "127.0.0.1", true) << h;
    EXPECT_NE(h.rfind("fe80:", 0), 0u) << h;
  }
  ASSERT_GE(live.size(), 4u);
  EXPECT_EQ(live[live.size() - 1], "::1");
  EXPECT_EQ(live[live.size() - 2], "127.0.0.1");
}

TEST(Resolve, Paths) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Resolve("", "", true), (P{"/etc/zevra/zevra.crt", "/etc/zevra/zevra.key"}));
  EXPECT_EQ(Resolve("", "", false), (P{"", ""}));
  EXPECT_EQ(Resolve("/c.crt", "", true), (P{"/c.crt", ""}));
  EXPECT_EQ(Resolve("/c.crt", "/k.key", false), (P{"/c.crt", "/k.key"}));
}

TEST_F(SelfcertTest, Readable) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving directories to other groups needs root";
  const std::string etc = dir_ + "/etc-zevra";
  ASSERT_EQ(::mkdir(etc.c_str(), 0750), 0);
  ASSERT_EQ(::chown(etc.c_str(), 0, 0), 0);
  ::chmod(dir_.c_str(), 0755);
  const std::string key = etc + "/zevra.key";
  EXPECT_EQ(Readable(key, {123}).message(), etc + " is mode 750 and cannot be entered by group 123");
  EXPECT_EQ(Readable(key, {}).message(), etc + " is mode 750 and cannot be entered by any group");
  EXPECT_EQ(Readable(key, {5, 6}).message(), etc + " is mode 750 and cannot be entered by any of groups 5, 6");
  ASSERT_EQ(::chown(etc.c_str(), 0, 123), 0);
  ASSERT_EQ(::chmod(etc.c_str(), 02750), 0);
  EXPECT_TRUE(Readable(key, {123}).ok());
  EXPECT_TRUE(Readable(key, {7, 123}).ok());
}

}  // namespace
}  // namespace zevra::selfcert

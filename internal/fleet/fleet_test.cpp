/*
 * Exercises the fleet identity on real files, the code and label helpers on tables of inputs, and
 * the pairing proofs over real TLS connections. The identity tests go through LoadOrCreate: one
 * call fills a temporary directory, the test then removes, damages or replaces a file, and a
 * second call shows whether the identity is kept, remade or refused. The proof test makes two
 * identities, links them with connect, and passes the bytes exported at both ends through PairKey,
 * Proof and CheckProof. Steps that need root or the openssl program are skipped without them.
 */
#include "internal/fleet/fleet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/tls/tls.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::fleet {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A failed stat gives 0, which matches neither 0600 nor 0700, so a missing file fails the
// comparison.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Identity, ANewDirectoryGetsBothFilesAndTheSameFingerprintAgain) {
  testsupport::TempDir tmp("fleet-id");
  // Neither "a" nor "fleet" exists yet, so this also covers a directory that cannot be opened
  // counting as a missing identity.
  const std::string dir = tmp.File("a/fleet");
  Result<Identity> id = LoadOrCreate(dir);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/identity.crt"), 0600u);
  EXPECT_EQ(modeOf(dir + "/identity.key"), 0600u);
  EXPECT_EQ(id->Fingerprint.size(), 64u);
  EXPECT_EQ(id->Fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both files are there now, so the first load succeeds and nothing is created; a regenerated key
  // would change the fingerprint.
  Result<Identity> again = LoadOrCreate(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Fingerprint, id->Fingerprint);
}

TEST(Identity, ANewOneIsGivenToTheAccountNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  testsupport::TempDir tmp("fleet-id");
  // The uid is used twice: as the owner given to the new files, and as the owner demanded when
  // they are read back.
  ASSERT_TRUE(LoadOrCreate(tmp.Path(), 65534, 65534).ok());
  for (const char* name : {"identity.crt", "identity.key"}) {
    struct stat st;
    ASSERT_EQ(::stat(tmp.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

TEST(Identity, TheCertificateSaysWhatOpensslReads) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openssl";
  testsupport::TempDir tmp("fleet-id");
  Result<Identity> id = LoadOrCreate(tmp.Path());
  ASSERT_TRUE(id.ok());
  std::string text;
  ASSERT_EQ(testsupport::Sh("openssl x509 -noout -text -in " + tmp.File("identity.crt"), &text), 0) << text;
  EXPECT_THAT(text, HasSubstr("Subject: CN = zevra fleet identity"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = zevra fleet identity"));
  EXPECT_THAT(text, HasSubstr("Public Key Algorithm: ED25519"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ED25519"));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication, TLS Web Client Authentication"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("Digital Signature"));
  EXPECT_THAT(text, testing::Not(HasSubstr("Certificate Sign")));
  // tm_year counts from 1900. UTC matches the certificate's own date arithmetic; local time could
  // name another year around New Year.
  auto year_now = 1900 + [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm.tm_year;
  }();
  std::string end;
  ASSERT_EQ(testsupport::Sh("openssl x509 -noout -enddate -in " + tmp.File("identity.crt"), &end), 0);
  // Written in the generalised form from 2050 on: "notAfter=Dec 16 05:00:00 2126 GMT".
  EXPECT_THAT(end, HasSubstr(std::to_string(year_now + 100) + " GMT")) << end;
  std::string spki;
  // Derives the fingerprint independently, from the key file: the DER public key openssl writes is
  // the SubjectPublicKeyInfo that Fingerprint hashes. A match also shows that the key file belongs
  // to the certificate.
  ASSERT_EQ(testsupport::Sh("openssl pkey -in " + tmp.File("identity.key") +
                                " -pubout -outform DER | sha256sum | cut -c1-64",
                            &spki),
            0);
  EXPECT_EQ(spki, id->Fingerprint + "\n");
}

TEST(Identity, ADamagedCertificateIsAnErrorAndTouchesNothing) {
  testsupport::TempDir tmp("fleet-id");
  ASSERT_TRUE(LoadOrCreate(tmp.Path()).ok());
  // The PEM frame is intact and the file is small and ours, so reading it succeeds and the failure
  // comes from parsing the pair.
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(base::fs::WriteFileSync(tmp.File("identity.crt"), damaged, 0600).ok());
  // create writes the key before the certificate, so an unchanged key also rules out a replacement
  // that stopped halfway.
  Result<std::string> key_before = base::fs::ReadFile(tmp.File("identity.key"));
  Result<Identity> id = LoadOrCreate(tmp.Path());
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().message(), StartsWith("the identity in " + tmp.Path() + " cannot be read: "));
  EXPECT_EQ(*base::fs::ReadFile(tmp.File("identity.crt")), damaged);
  EXPECT_EQ(*base::fs::ReadFile(tmp.File("identity.key")), *key_before);
}

// Root reads the identity from a directory the API's account owns: what
// that account puts in place of either file is refused, never read, waited
// on or replaced, and the identity is an error the master only warns of.
TEST(Identity, WhatIsPutInPlaceOfAFileIsNeverRead) {
  // A complete, valid identity: where its files are planted, a refusal cannot be put down to
  // unreadable contents.
  testsupport::TempDir other("fleet-other");
  ASSERT_TRUE(LoadOrCreate(other.Path()).ok());
  struct Case {
    const char* name;
    std::function<void(const std::string& at, const char* file)> plant;
    bool as_root;
  };
  const Case cases[] = {
      {"a pipe", [](const std::string& at, const char*) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"a link to an endless device",
       [](const std::string& at, const char*) { ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0); }, false},
      {"a link to a file of another identity",
       [&](const std::string& at, const char* file) {
         ASSERT_EQ(::symlink(other.File(file).c_str(), at.c_str()), 0);
       },
       false},
      {"a file larger than any identity",
       [](const std::string& at, const char*) {
         // 1 << 20 is 1048576 bytes, sixteen times the 65536 that load allows.
         ASSERT_TRUE(base::fs::WriteFileSync(at, std::string(1 << 20, 'x'), 0600).ok());
       },
       false},
      // The account the identity is given to; the other identity's
      // files are root's.
      {"a second name of a file of root's",
       [&](const std::string& at, const char* file) { ASSERT_EQ(::link(other.File(file).c_str(), at.c_str()), 0); },
       true},
  };
  for (const Case& c : cases) {
    if (c.as_root && ::geteuid() != 0) continue;
    for (const char* file : {"identity.crt", "identity.key"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + file);
      testsupport::TempDir tmp("fleet-id");
      // A hard link is no symbolic link, so ownership has to give it away: the file is root's
      // while load expects 65534.
      const int uid = c.as_root ? 65534 : -1;
      ASSERT_TRUE(LoadOrCreate(tmp.Path(), uid, uid).ok());
      // The name must be free first, since mkfifo, symlink and link all fail on an existing one.
      ASSERT_EQ(::unlink(tmp.File(file).c_str()), 0);
      c.plant(tmp.File(file), file);
      struct stat before;
      ASSERT_EQ(::lstat(tmp.File(file).c_str(), &before), 0);
      Result<Identity> id = LoadOrCreate(tmp.Path(), uid, uid);
      ASSERT_FALSE(id.ok());
      // A parse error or a mismatched pair would fail too; asking for this cause shows that the
      // file itself was refused. It must survive the wrapping in both load and LoadOrCreate.
      EXPECT_TRUE(base::errors::Is(id.error(), base::fs::ErrUnsafePath)) << id.error().message();
      struct stat after;
      ASSERT_EQ(::lstat(tmp.File(file).c_str(), &after), 0);
      // A replacement is renamed over the old name and would bring another inode, so the same
      // number means the planted entry was left alone.
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

TEST(Identity, AMissingFileMakesANewIdentity) {
  for (const char* gone : {"identity.crt", "identity.key"}) {
    testsupport::TempDir tmp("fleet-id");
    Result<Identity> first = LoadOrCreate(tmp.Path());
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(::unlink(tmp.File(gone).c_str()), 0);
    Result<Identity> second = LoadOrCreate(tmp.Path());
    ASSERT_TRUE(second.ok()) << gone << ": " << second.error().message();
    // The surviving file is not reused: create generates a new key and overwrites both, even when
    // just the certificate was gone.
    EXPECT_NE(second->Fingerprint, first->Fingerprint) << gone;
    EXPECT_EQ(modeOf(tmp.File("identity.crt")), 0600u);
    EXPECT_EQ(modeOf(tmp.File("identity.key")), 0600u);
  }
}

TEST(Codes, TenThousandCodesUseOnlyTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 10000; ++i) {
    Result<std::string> code = NewCode();
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->size(), 10u);
    for (char c : *code) {
      ASSERT_NE(kCodeAlphabet.find(c), std::string_view::npos) << *code;
      seen.insert(c);
    }
  }
  // 100000 characters give each of the 26 letters about 3846 appearances, so one missing by chance
  // is practically impossible.
  EXPECT_EQ(seen.size(), kCodeAlphabet.size());
}

TEST(Codes, NormalizeAndFormat) {
  struct {
    std::string in, normal, shown;
  } cases[] = {
      {"r3tb h8nc4p", "R3TBH8NC4P", "R3TB-H8NC-4P"},
      {"  R3TB-H8NC-4P\t", "R3TBH8NC4P", "R3TB-H8NC-4P"},
      {"r3tb-h8nc-4pq", "R3TBH8NC4PQ", "R3TBH8NC4PQ"},
      {"ab\ncd", "AB\nCD", "AB\nCD"},
      {"", "", ""},
      {"é-ü", "ÉÜ", "ÉÜ"},
  };
  // Format normalises for itself, so both take the raw input. It groups exactly ten bytes: the
  // eleven-character row stays ungrouped. A newline is kept, because just spaces, tabs and "-" are
  // dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.normal) << c.in;
    EXPECT_EQ(Format(c.in), c.shown) << c.in;
  }
}

TEST(Codes, ShortForms) {
  EXPECT_EQ(Short("3fa9c2d41b0e77aa" + std::string(48, '0')), "3FA9-C2D4-1B0E-77AA");
  EXPECT_EQ(Short(""), "");
  // The hyphen is added before the fifth character, not after the fourth, so a short text gets no
  // trailing one.
  EXPECT_EQ(Short("abcdef"), "ABCD-EF");
  // The mDNS label and name: the machine's name and four of the fingerprint.
  EXPECT_EQ(InstanceLabel("Box", "3fa9c2d4"), "Box-3FA9");
  // Lower-casing covers the whole label, including the fingerprint part that Short had
  // upper-cased.
  EXPECT_EQ(LocalName("Box", "3fa9c2d4"), "box-3fa9.local");
  EXPECT_EQ(LocalName(MachineName("nas.home.arpa"), "0b1c"), "nas-0b1c.local");
}

// A label holds 63 bytes: a long name is cut, on a character's start, and
// the fingerprint part stays, so two machines of one name stay apart.
TEST(Codes, LongNamesKeepTheFingerprintPart) {
  const std::string fp_a = "3fa9c2d4", fp_b = "0b1c2d3e";
  struct {
    std::string name, kept;
  } cases[] = {
      {std::string(58, 'n'), std::string(58, 'n')},
      {std::string(59, 'n'), std::string(58, 'n')},
      {std::string(63, 'n'), std::string(58, 'n')},
      {std::string(57, 'n') + "\xc3\xa9", std::string(57, 'n')},
      {std::string(56, 'n') + "\xc3\xa9" + "xyz", std::string(56, 'n') + "\xc3\xa9"},
  };
  // "-3FA9" takes 5 bytes and leaves 58 for the name. With 57 n's and a two-byte character, byte
  // 58 is that character's second half, so the cut moves back to 57 and drops it whole; with 56
  // n's the character ends at 58 and stays.
  for (const auto& c : cases) {
    const std::string a = InstanceLabel(c.name, fp_a), b = InstanceLabel(c.name, fp_b);
    EXPECT_EQ(a, c.kept + "-3FA9") << c.name.size();
    EXPECT_EQ(b, c.kept + "-0B1C") << c.name.size();
    EXPECT_LE(a.size(), 63u);
    EXPECT_EQ(LocalName(c.name, fp_a), c.kept + "-3fa9.local") << c.name.size();
  }
}

// Both ends of one TLS 1.3 connection over loopback.
struct Link {
  base::http::Conn client, server;
};

// Here a is the client and b the server. Failures are recorded with EXPECT, because ASSERT needs a
// function returning void.
Link connect(const Identity& a, const Identity& b) {
  auto ln = base::http::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  // Port 0 lets the kernel pick a free port, so the real address has to be asked of the listener.
  auto dialled = base::http::Dial(base::context::Background(), "tcp", (*ln)->Address().address);
  auto far = accepted.get();
  EXPECT_TRUE(dialled.ok() && far.ok());
  (void)(*ln)->Close();
  auto scfg = std::make_shared<base::tls::ServerConfig>();
  scfg->certificates = {b.Cert};
  // Both certificates are self-signed, with no common authority to verify against: the server
  // takes any client certificate and the client skips verification.
  scfg->client_auth = base::tls::ClientAuth::kRequireAnyClientCert;
  scfg->min_version = base::tls::Version::kTLS13;
  auto ccfg = std::make_shared<base::tls::ClientConfig>();
  ccfg->server_name = kServerName;
  ccfg->insecure_skip_verify = true;
  ccfg->certificates = {a.Cert};
  ccfg->min_version = base::tls::Version::kTLS13;
  // The two handshakes wait for each other's messages, so the server's runs on another thread; run
  // in turn, the first would never finish.
  auto srv = std::async(std::launch::async, [&] { return base::tls::Server(base::context::Background(), *far, scfg); });
  auto cli = base::tls::Client(base::context::Background(), *dialled, ccfg);
  auto s = srv.get();
  EXPECT_TRUE(cli.ok() && s.ok());
  return {*cli, *s};
}

TEST(Proofs, BoundToTheRoleTheOrderAndTheConnection) {
  testsupport::TempDir tmp("fleet-id");
  Result<Identity> joiner = LoadOrCreate(tmp.File("j"));
  Result<Identity> host = LoadOrCreate(tmp.File("h"));
  ASSERT_TRUE(joiner.ok() && host.ok());
  Link one = connect(*joiner, *host);
  ASSERT_EQ(one.client.TLS()->version, base::tls::Version::kTLS13);
  Result<std::string> ej = Exporter(*one.client.TLS());
  Result<std::string> eh = Exporter(*one.server.TLS());
  ASSERT_TRUE(ej.ok() && eh.ok());
  ASSERT_EQ(ej->size(), 32u);
  EXPECT_EQ(*ej, *eh);

  const std::string code = "R3TB-H8NC-4P";
  const std::string jfp = joiner->Fingerprint, hfp = host->Fingerprint;
  std::string kj = PairKey(code, *ej);
  // The code is typed differently at each end; PairKey normalises both to R3TBH8NC4P, and the
  // equal exported bytes give the same salt.
  std::string kh = PairKey("r3tbh8nc4p", *eh);
  EXPECT_EQ(kj, kh);
  std::string proof = Proof(kj, kJoinerLabel, jfp, hfp);
  ASSERT_EQ(proof.size(), 32u);
  EXPECT_TRUE(CheckProof(kh, kJoinerLabel, jfp, hfp, proof));
  // From here one input changes at a time: the role, the order of the fingerprints, the proof's
  // length (31 and 33 bytes stop at the size check), and the code's last character.
  EXPECT_FALSE(CheckProof(kh, kHostLabel, jfp, hfp, proof));
  EXPECT_FALSE(CheckProof(kh, kJoinerLabel, hfp, jfp, proof));
  EXPECT_FALSE(CheckProof(kh, kJoinerLabel, jfp, hfp, proof.substr(0, 31)));
  EXPECT_FALSE(CheckProof(kh, kJoinerLabel, jfp, hfp, proof + "x"));
  EXPECT_FALSE(CheckProof(PairKey("R3TBH8NC4Q", *eh), kJoinerLabel, jfp, hfp, proof));

  // The same identities and code on a new connection: the exported bytes alone differ, and through
  // the salt they change the key, so a proof cannot be carried over.
  Link two = connect(*joiner, *host);
  Result<std::string> other = Exporter(*two.server.TLS());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *eh);
  EXPECT_FALSE(CheckProof(PairKey(code, *other), kJoinerLabel, jfp, hfp, proof));
}

}  // namespace
}  // namespace zevra::fleet

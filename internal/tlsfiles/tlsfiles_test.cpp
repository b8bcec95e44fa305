/*
 * Checks which certificate the loader hands out while its files are written, replaced, left half
 * changed or removed. Tests write pairs with rising modification times and move a fake clock, so
 * the 30 seconds between two looks pass at once. served asks the loader directly and turns the
 * answer into a word, while handshake goes through a real TLS handshake. The first look happens at
 * the first question, so files put in place before it need no clock step.
 */
#include "internal/tlsfiles/tlsfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/context/context.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/tls/tls.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::tlsfiles {
namespace {

namespace crypto = base::crypto;
namespace http = base::http;
namespace fsys = std::filesystem;
using base::time::kSecond;

// The parsed certificate is kept beside its PEM text so that served can compare it with what the
// loader returns.
struct Pair {
  crypto::Certificate cert;
  std::string cert_pem;
  std::string key_pem;
};

// Each call generates a new key, so the certificate of one pair does not match the key of another;
// the mismatch test depends on this. Validity is set from the system clock, not the fake one.
Pair makePair(const std::string& cn) {
  crypto::PrivateKey key = *crypto::GenerateP256();
  crypto::CertificateTemplate t;
  t.common_name = cn;
  t.dns_names = {cn};
  t.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  t.not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
  t.ext_key_usage = crypto::kServerAuth;
  crypto::Certificate cert = *crypto::CreateSelfSigned(t, key);
  return Pair{cert, cert.Pem(), *key.Pem()};
}

class LoaderTest : public ::testing::Test {
 protected:
  // Only the directories are made here, no certificate files. Every stays unset, so the loader
  // uses its 30 second default.
  void SetUp() override {
    fsys::create_directories(root_ / "acme");
    loader_.Cert = (root_ / "tls.crt").string();
    loader_.Key = (root_ / "tls.key").string();
    loader_.NamedDir = (root_ / "acme").string();
    loader_.Now = &clock_;
  }

  // Writes a file and gives it a modification time of its own, later than
  // any before it, so that a replacement is always newer.
  void put(const fsys::path& p, const std::string& text) {
    std::ofstream(p, std::ios::trunc) << text;
    // The access time is left alone and the modification time grows by a whole second per file:
    // 1700000001, then 1700000002. The loader reloads only on a strictly later time, so equal
    // stamps would hide a replacement.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++stamp_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  void putOwn(const Pair& p) {
    put(root_ / "tls.crt", p.cert_pem);
    put(root_ / "tls.key", p.key_pem);
  }
  void putNamed(const Pair& p, const std::string& name) {
    put(root_ / "acme" / "cert.pem", p.cert_pem);
    put(root_ / "acme" / "key.pem", p.key_pem);
    put(root_ / "acme" / "name", name);
  }

  // Which certificate a hello for server_name gets: "own", "named", "other"
  // or the failure.
  std::string served(const std::string& server_name) {
    base::tls::ClientHelloInfo hello;
    hello.server_name = server_name;
    auto c = loader_.GetCertificate(hello);
    if (!c.ok()) return c.error().message();
    // own_ and named_ are the test's pairs, not the loader's fields of the same names, so "newer"
    // can come from either slot.
    if (c->chain.at(0).Equal(own_.cert)) return "own";
    if (c->chain.at(0).Equal(named_.cert)) return "named";
    if (c->chain.at(0).Equal(newer_.cert)) return "newer";
    return "other";
  }

  testsupport::TempDir tmp_{"tlsfiles"};
  // Needs tmp_ to be constructed first, so the order of these two members matters.
  const fsys::path root_ = tmp_.Path();
  base::time::FakeClock clock_;
  Loader loader_;
  int stamp_ = 0;
  Pair own_ = makePair("zevra.local");
  Pair named_ = makePair("home.example.org");
  Pair newer_ = makePair("newer.example.org");
};

TEST_F(LoaderTest, ChoosesByServerName) {
  putOwn(own_);
  // The spaces and the newline are trimmed when the name is loaded, or the lengths would differ
  // and no host would match.
  putNamed(named_, "  home.example.org\n");
  EXPECT_EQ(served("home.example.org"), "named");
  EXPECT_EQ(served("HOME.Example.ORG"), "named");
  EXPECT_EQ(served("other.example.org"), "own");
  EXPECT_EQ(served(""), "own");
  EXPECT_EQ(loader_.Name(), "home.example.org");
}

TEST_F(LoaderTest, AnEmptyNameIsLoadedButNeverChosen) {
  putOwn(own_);
  // The name trims to "". Without the loader's check for an empty name, a hello with no server
  // name would match it.
  putNamed(named_, "\n");
  EXPECT_EQ(served(""), "own");
  EXPECT_EQ(loader_.Name(), "");
}

TEST_F(LoaderTest, MissingOwnFilesAreLookedForAtEveryHandshake) {
  EXPECT_EQ(served("x"), "the zevra's certificate could not be read");
  // The clock has not moved, yet the files are looked at again, because the gap between looks
  // applies only once an own pair is loaded.
  EXPECT_EQ(served("x"), "the zevra's certificate could not be read");
  putOwn(own_);
  EXPECT_EQ(served("x"), "own");  // no waiting: nothing was loaded yet
}

TEST_F(LoaderTest, AReplacementIsServedAfterTheNextLook) {
  putOwn(own_);
  EXPECT_EQ(served(""), "own");
  putOwn(newer_);
  // 29 s is below the 30 s gap. The skipped look does not restart the count, so one more second
  // reaches exactly 30, which is enough.
  clock_.Advance(29 * kSecond);
  EXPECT_EQ(served(""), "own");  // the files are not looked at yet
  clock_.Advance(1 * kSecond);
  EXPECT_EQ(served(""), "newer");
}

TEST_F(LoaderTest, AMismatchedReplacementLeavesTheOldPair) {
  putOwn(own_);
  putNamed(named_, "home.example.org");
  EXPECT_EQ(served("home.example.org"), "named");
  // The newer time makes the loader try the pair, but the failed load leaves its recorded time
  // unchanged, so the next look tries again.
  put(root_ / "tls.crt", newer_.cert_pem);  // its key not written yet
  put(root_ / "acme" / "cert.pem", newer_.cert_pem);
  clock_.Advance(30 * kSecond);
  EXPECT_EQ(served(""), "own");
  EXPECT_EQ(served("home.example.org"), "named");
  // The key arrives; the next look takes the pair.
  put(root_ / "tls.key", newer_.key_pem);
  clock_.Advance(30 * kSecond);
  EXPECT_EQ(served(""), "newer");
}

TEST_F(LoaderTest, RemovingTheNamedFiles) {
  putOwn(own_);
  putNamed(named_, "home.example.org");
  EXPECT_EQ(served("home.example.org"), "named");
  // Only "name" gone: the others still have times, the pair stays.
  fsys::remove(root_ / "acme" / "name");
  clock_.Advance(30 * kSecond);
  // The stamps were 3, 4 and 5, with "name" the newest. Without it the newest is 4, which is not
  // after 5, so nothing is reloaded.
  EXPECT_EQ(served("home.example.org"), "named");
  EXPECT_EQ(loader_.Name(), "home.example.org");
  // All three gone: out of service at the next look.
  fsys::remove(root_ / "acme" / "cert.pem");
  fsys::remove(root_ / "acme" / "key.pem");
  clock_.Advance(30 * kSecond);
  EXPECT_EQ(served("home.example.org"), "own");
  EXPECT_EQ(loader_.Name(), "");
}

TEST_F(LoaderTest, AnUnreadableNameKeepsThePairOutOfUse) {
  putOwn(own_);
  putNamed(named_, "home.example.org");
  fsys::remove(root_ / "acme" / "name");
  // The directory still has a modification time, so the loader tries the pair, but reading the
  // name fails and nothing is stored.
  fsys::create_directory(root_ / "acme" / "name");  // cannot be read as a file
  EXPECT_EQ(served("home.example.org"), "own");
  EXPECT_EQ(loader_.Name(), "");
}

// A real handshake against a server whose certificate callback is the
// loader's, over a socket pair.
std::string handshake(Loader& loader, const std::string& server_name) {
  auto pair = http::SocketPair();
  if (!pair.ok()) return pair.error().message();
  auto server_cfg = std::make_shared<base::tls::ServerConfig>();
  server_cfg->get_certificate = [&](const base::tls::ClientHelloInfo& h) { return loader.GetCertificate(h); };
  auto client_cfg = std::make_shared<base::tls::ClientConfig>();
  // The certificates are self-signed, and the test only asks which one was presented.
  client_cfg->insecure_skip_verify = true;
  client_cfg->server_name = server_name;
  // Both ends must exchange messages to finish the handshake, so the server end needs a thread of
  // its own.
  std::thread server([&] {
    auto c = base::tls::Server(base::context::Background(), pair->first, server_cfg);
    if (c.ok()) (void)c->Close();
  });
  auto c = base::tls::Client(base::context::Background(), pair->second, client_cfg);
  // Joined before any return below, since the thread uses this function's locals by reference.
  server.join();
  if (!c.ok()) return c.error().message();
  const base::tls::State* st = c->TLS();
  if (st == nullptr || st->peer_certificates.empty()) return "no certificate";
  return st->peer_certificates[0].SubjectCommonName();
}

TEST_F(LoaderTest, HandshakesServeTheReplacedCertificate) {
  putOwn(own_);
  putNamed(named_, "home.example.org");
  EXPECT_EQ(handshake(loader_, "zevra.local"), "zevra.local");
  EXPECT_EQ(handshake(loader_, "home.example.org"), "home.example.org");
  putOwn(newer_);
  // Still inside the 30 seconds, so the replaced files have not been looked at.
  EXPECT_EQ(handshake(loader_, "zevra.local"), "zevra.local");
  clock_.Advance(30 * kSecond);
  // The own certificate answers any name the named one does not serve, even when its own common
  // name differs.
  EXPECT_EQ(handshake(loader_, "zevra.local"), "newer.example.org");
}

}  // namespace
}  // namespace zevra::tlsfiles

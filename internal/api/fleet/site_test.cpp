// The download-site check against a site stand-in on loopback, its list
// signed by a key the test makes.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/json/value.h"
#include "internal/relsign/relsign.h"

namespace zevra::api {
namespace {

using testing::HasSubstr;

// The maker's site, as three files behind a plain HTTP server.
class Site {
 public:
  Site() {
    // Port 0 lets the system choose a free port, so tests do not collide over a fixed one. The url
    // is built from the port obtained.
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    // The closing slash makes baseURL do its trimming; without that the handler would be asked for
    // "/latest.json" after its own first slash is cut.
    url = "http://" + (*ln)->Address().address + "/";
    server_.handler = [this](http::ResponseWriter& w, http::Request& r) {
      // The handler runs on server threads while the test calls put and agents, so both containers
      // are touched only under the mutex.
      std::lock_guard<std::mutex> lock(mu_);
      agents_.push_back(r.header.Get("User-Agent"));
      auto it = files_.find(r.url.path.substr(1));
      if (it == files_.end()) {
        w.WriteHeader(404);
        return;
      }
      w.WriteHeader(200);
      (void)w.Write(it->second);
    };
    server_.error_log = base::log::Logger::Discard();
    // Started last, once the handler and log are set, because requests may be served from here on.
    serving_ = std::thread([this, l = *ln] { (void)server_.Serve(l); });
  }
  // Close makes Serve return; joining first would wait on a server nobody has stopped.
  ~Site() {
    (void)server_.Close();
    serving_.join();
  }
  void put(const std::string& name, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = body;
  }
  std::vector<std::string> agents() {
    std::lock_guard<std::mutex> lock(mu_);
    return agents_;
  }
  std::string url;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> agents_;
  http::Server server_;
  std::thread serving_;
};

// Makes the text of a signature file: the raw signature in Base64 with a newline, as a file on the
// site would end.
std::string sign(const base::crypto::PrivateKey& key, const std::string& text) {
  auto sig = base::crypto::Sign(key, text);
  EXPECT_TRUE(sig.ok());
  return base::crypto::Base64Encode(*sig) + "\n";
}

// Walks one machine through a refused list, a good fetch and the off switch in turn; each stage
// builds on the state the last one left.
TEST(DownloadSite, ASignedListIsFetchedAndAWrongSignatureRefused) {
  auto key = base::crypto::GenerateEd25519();
  ASSERT_TRUE(key.ok());
  auto other = base::crypto::GenerateEd25519();
  ASSERT_TRUE(other.ok());
  auto raw = key->Public().Raw();
  ASSERT_TRUE(raw.ok());
  auto trusted = relsign::Parse(base::crypto::Base64Encode(*raw));
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  // Comes before the machine, whose configuration takes the url, and so also outlives it.
  Site site;
  Machine m("alpha", false, true, [&](Config& c) {
    c.Version = "1.4.0";
    c.UpdateURL = site.url;
    c.ReleaseKey = *trusted;
  });
  m.admin();
  m.brokerStandin().result("core.upgrade.state", R"({"version":"1.4.0","pending":null})");
  m.brokerStandin().result("core.upgrade.stage", R"({"ok":true,"version":"1.5.0"})");
  const std::string archive(5000, 'a');
  const std::string name = "zevra-1.5.0-linux-" + buildArch() + ".tar.gz";
  // Size and checksum are those of the 5000-byte archive, and the key is this build's
  // architecture, so the only thing wrong at first is the signature.
  const std::string list = R"({"version":"1.5.0","files":{")" + buildArch() + R"(":{"file":")" + name +
                           R"(","size":5000,"sha256":")" + base::crypto::Sha256Hex(archive) + "\"}}}";
  site.put("latest.json", list);
  // A well-formed signature of the same text by another key, so the refusal comes from the key and
  // not from a broken file.
  site.put("latest.json.sig", sign(*other, list));
  site.put(name, archive);

  Answer refused = m.call("POST", "/api/upgrade/check", "{}");
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_THAT(refused.doc().at("problem").as_string(),
              HasSubstr("the download site's list of versions was refused: its signature is not zevra's: "));
  siteState st = readSite(m.server());
  EXPECT_FALSE(st.ok);
  EXPECT_FALSE(st.tried.IsZero());
  // The two sides of the wait after a failure: five hours is too early, six is due.
  EXPECT_FALSE(siteDue(m.server(), m.server().now().Add(5 * base::time::kHour)));
  EXPECT_TRUE(siteDue(m.server(), m.server().now().Add(6 * base::time::kHour)));

  // Only the signature changes, so the success that follows is owed to it alone.
  site.put("latest.json.sig", sign(*key, list));
  Answer got = m.call("POST", "/api/upgrade/check", "{}");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "{\"ok\":true,\"version\":\"1.5.0\",\"latest\":\"1.5.0\"}\n");
  EXPECT_EQ(m.brokerStandin().receivedOf("core.upgrade.stage")[0].Actor.User, "updates");
  EXPECT_TRUE(readFetched(m.server()).site);
  EXPECT_TRUE(readSite(m.server()).ok);
  EXPECT_EQ(readKept(m.server()).first.version, "1.5.0");
  EXPECT_EQ(site.agents().front(), "zevra/1.4.0");
  EXPECT_EQ(m.audits("core.upgrade.fetch").front().RemoteAddr, "the download site");

  // Switching the daily look off.
  EXPECT_EQ(m.call("POST", "/api/upgrade/site", "{}").code(), "bad_request");
  Answer off = m.call("POST", "/api/upgrade/site", R"({"on":false})");
  EXPECT_EQ(off.body, "{\"ok\":true,\"on\":false}\n");
  EXPECT_TRUE(readSite(m.server()).off);
  EXPECT_EQ(m.audits("core.upgrade.site").front().Detail, "does not look at the download site by itself");
  // 48 hours is well past the 24 after a good look, so only the off switch can keep this from
  // being due.
  EXPECT_FALSE(siteDue(m.server(), m.server().now().Add(48 * base::time::kHour)));
}

TEST(DownloadSite, WithoutAnAddressNothingIsAsked) {
  Machine m("alpha");
  m.admin();
  Answer a = m.call("POST", "/api/upgrade/check", "{}");
  EXPECT_EQ(a.doc().at("problem").as_string(), "this zevra has no download site to look at (update_url)");
  // Nothing was recorded by the refused look, yet the missing address is tested before the
  // never-tried case and holds the check back.
  EXPECT_FALSE(siteDue(m.server(), m.server().now()));
}

}  // namespace
}  // namespace zevra::api

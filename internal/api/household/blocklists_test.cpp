/*
 * Drives the household blocklist feature through its HTTP routes and checks what each step leaves
 * behind: the stored row, the files in the blocklist directory, the requests that reached a list
 * server on loopback, and the reload requests the broker received. The main fixture starts a
 * server with a fixed clock and signs in an administrator. Its list server answers from a status,
 * body and ETag that tests change under a mutex. Derived fixtures alter the configuration through
 * one virtual hook. Some tests call server methods directly, so that background work runs at a
 * chosen moment, and two plain tests check the due rule and the error sentences without a server.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/fixture_test.h"
#include "internal/api/household/household.h"
#include "internal/base/fs/syserr.h"
#include "internal/blocklist/blocklist.h"
#include "internal/testsupport/loopback_web.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

using base::time::kHour;
using base::time::kMinute;
using ::testing::ElementsAre;
using testsupport::LoopbackWeb;

// The fixture's servers take this as the current time, so pause ends and last tries can be given
// as exact distances from it.
const Time kNow = base::time::DateUTC(2026, 12, 14, 12, 0, 0);

// A file that cannot be opened reads as an empty string, so comparing with expected text also
// fails when the file is missing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the permission bits together with setuid, setgid and sticky, without the file type. A
// failed stat gives -1, which equals no real mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class BlocklistsTest : public ApiTest {
 protected:
  // The broker's reload answer is set before the server starts, and the account is created before
  // it signs in. The hook for derived fixtures runs last in the configuration, so it can undo what
  // is set here. It is called from SetUp and not from a constructor, where the override would not
  // be reached yet.
  void SetUp() override {
    ApiTest::SetUp();
    broker_->result("dns.blocklist.reload", R"({"ok":true,"names":2})");
    start(false, [this](Config& c) {
      c.Now = [] { return kNow; };
      c.BlocklistDir = dir_.File("blocklists");
      c.DefaultBlocklists = {{"ads-trackers", "Ads and trackers", lists_.URL("/hosts")},
                             {"multi-pro", "Multi", lists_.URL("/domains")}};
      // The list server is the test's own, on loopback.
      c.BlocklistReachAlso = {*base::net::Prefix::Parse("127.0.0.0/8")};
      tweak(c);
    });
    user("admin", "pw-admin-1");
    admin_ = signIn("admin", "pw-admin-1");
  }

  // What a fixture of its own changes in the configuration.
  virtual void tweak(Config&) {}

  // The list server: a 304 when the validator sent is the one it holds.
  std::mutex mu_;
  // This state is read on the list server's side while a test runs, so tests change it under mu_.
  // It is declared before lists_, whose handler uses it, and so outlives that server.
  int status_ = 200;
  // The names are deliberately out of order here: b.test comes first, while the written file has
  // a.test first.
  std::string body_ = "0.0.0.0 b.test\n0.0.0.0 a.test\n";
  std::string etag_ = "\"v1\"";
  LoopbackWeb lists_{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    // This comparison comes before status_ and body_ are looked at. While the client sends the
    // matching validator, a changed status or body goes unseen, so tests that change either for a
    // list already fetched also clear or replace etag_. An empty etag_ turns validators off: no
    // 304 and no ETag header.
    if (!etag_.empty() && r.header.Get("If-None-Match") == etag_) {
      w.WriteHeader(304);
      return;
    }
    if (!etag_.empty()) w.header().Set("ETag", etag_);
    w.WriteHeader(status_);
    (void)w.Write(body_);
  }};
  Browser admin_;

  std::string file(const std::string& name) { return dir_.File("blocklists/" + name); }

  Answer post(const std::string& path, const std::string& body) { return call("POST", path, body, &admin_); }

  // Adds a list through the API and returns the id the server chose. The name is encoded as JSON,
  // so quotes and control characters arrive intact; the URL is pasted in as it is and must need no
  // escaping. A refusal is recorded as a test failure without stopping the test, and an answer
  // that is not an object gives an empty id.
  std::string add(const std::string& name, const std::string& url) {
    Answer a = post("/api/blocklists", R"({"name":)" + *json::Marshal(name) + R"(,"url":")" + url + "\"}");
    EXPECT_EQ(a.status, 200) << a.body;
    json::Value d = a.doc();
    return d.is_object() ? std::string(d.at("id").as_string()) : "";
  }

  // Reads the row straight from the store, past the API. A missing row fails the test but yields a
  // default value, so the caller's remaining checks still run.
  store::Blocklist stored(const std::string& id) {
    auto b = store_->Blocklist(base::context::Background(), id);
    EXPECT_TRUE(b.ok()) << id;
    return b.ok() ? *b : store::Blocklist{};
  }

  // The id becomes the last part of the path, next to the bulk route /api/blocklists/refresh. A
  // list whose id was plain "refresh" would share that path.
  Answer action(const std::string& id, const std::string& body) { return post("/api/blocklists/" + id, body); }
};

TEST_F(BlocklistsTest, DefaultsAreOfferedOffAndNeverDownloaded) {
  server_->ensureDefaultBlocklists(base::context::Background());
  Answer a = call("GET", "/api/blocklists", "", &admin_);
  ASSERT_EQ(a.status, 200);
  json::Value d = a.doc();
  EXPECT_EQ(d.at("refresh_hours").as_int64(), 24);
  const json::Array& lists = d.at("lists").as_array();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(std::string(lists[0].at("id").as_string()), "ads-trackers");
  EXPECT_EQ(std::string(lists[1].at("id").as_string()), "multi-pro");
  for (const json::Value& l : lists) {
    EXPECT_FALSE(l.at("enabled").as_bool());
    // The zero time stands for a list that has not been tried yet.
    EXPECT_EQ(std::string(l.at("last_try").as_string()), "0001-01-01T00:00:00Z");
  }
  // The periodic refresh, the bulk route and the list's own action are each tried. All three pass
  // over lists that are off, so the request count stays at zero.
  server_->refreshDueBlocklists(base::context::Background());
  EXPECT_EQ(post("/api/blocklists/refresh", "").status, 200);
  EXPECT_EQ(action("ads-trackers", R"({"action":"refresh"})").status, 200);
  EXPECT_EQ(lists_.Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file("ads-trackers.conf")));

  // Once the table has any list, removed defaults are not offered again.
  EXPECT_EQ(action("multi-pro", R"({"action":"remove"})").status, 200);
  server_->ensureDefaultBlocklists(base::context::Background());
  // One of the two defaults was removed. The table is not empty, so the second offer adds nothing
  // and the count stays at 1 instead of returning to 2.
  EXPECT_EQ(store_->Blocklists(base::context::Background())->size(), 1u);
}

TEST_F(BlocklistsTest, AnAdministratorsListKeepsTheDefaultsAway) {
  add("Mine", lists_.URL("/mine"));
  server_->ensureDefaultBlocklists(base::context::Background());
  auto lists = store_->Blocklists(base::context::Background());
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ((*lists)[0].ID, "mine");
  // A list added by hand starts switched on, unlike the defaults, but adding it does not fetch it.
  EXPECT_TRUE((*lists)[0].Enabled);
  EXPECT_EQ(lists_.Count(), 0u);  // added, not yet downloaded
}

// Ids are the name in lower case with each run of other characters turned into one hyphen and none
// left at the end: "My  Ads & Trackers!" gives my-ads-trackers. Later names that reduce to the
// same id get -2, then -3.
TEST_F(BlocklistsTest, IdsFromNames) {
  const std::string url = lists_.URL("/l");
  EXPECT_EQ(add("My  Ads & Trackers!", url), "my-ads-trackers");
  EXPECT_EQ(add("My Ads & Trackers", url), "my-ads-trackers-2");
  EXPECT_EQ(add("my ads trackers", url), "my-ads-trackers-3");
  // Forty characters, 26 capitals and then a to n. The id is cut at 32: the 26 letters plus
  // abcdef.
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  EXPECT_EQ(add(forty, url), "abcdefghijklmnopqrstuvwxyzabcdef");
  const std::string again = add(forty, url);
  // The suffix counts towards the limit of 32, so the base is cut to 30 characters, the 26 letters
  // plus abcd, before -2 is added.
  EXPECT_EQ(again, "abcdefghijklmnopqrstuvwxyzabcd-2");
  EXPECT_EQ(again.size(), 32u);
  // No list is called this yet, but the id is kept free because its path would be that of the bulk
  // refresh, so even the first such list gets a suffix.
  EXPECT_EQ(add("Refresh", url), "refresh-2");
  // Every id handed out can be managed through its own route.
  for (const std::string id : {"my-ads-trackers-3", "abcdefghijklmnopqrstuvwxyzabcd-2", "refresh-2"}) {
    EXPECT_EQ(action(id, R"({"action":"enable","enabled":false})").status, 200) << id;
    EXPECT_FALSE(stored(id).Enabled) << id;
  }
  // Only the id is normalised. The name keeps its double space and punctuation as typed.
  EXPECT_EQ(stored("my-ads-trackers").Name, "My  Ads & Trackers!");
}

TEST_F(BlocklistsTest, AddRefusals) {
  struct Case {
    std::string body, message;
  };
  const std::vector<Case> cases = {
      {"not json", "Expected a name and a URL."},
      {R"([1,2])", "Expected a name and a URL."},
      {R"({"name":" \t","url":"https://x.test/"})", "The list needs a name."},
      {R"({"name":"A","url":"HTTPS://x.test/"})", "The URL must start with http:// or https://."},
      {R"({"name":"A","url":"ftp://x.test/"})", "The URL must start with http:// or https://."},
      {R"({"name":"!!! ---","url":"http://x.test/"})", "The name needs at least one letter or digit."},
      {R"({"name":"ÄÖÜ","url":"http://x.test/"})", "The name needs at least one letter or digit."},
      {R"({"name":"inj\naddress=/www.example.org/","url":"http://x.test/"})",
       "The name may not hold a line break or another control character."},
      {R"({"name":"A\rB","url":"http://x.test/"})", "The name may not hold a line break or another control character."},
      {R"({"name":"A\u007fB","url":"http://x.test/"})",
       "The name may not hold a line break or another control character."},
  };
  for (const Case& c : cases) {
    Answer a = post("/api/blocklists", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.code(), "bad_request") << c.body;
    EXPECT_EQ(a.errorField("message"), c.message) << c.body;
  }
  // None of the refused requests may leave a row behind.
  EXPECT_TRUE(store_->Blocklists(base::context::Background())->empty());
}

TEST_F(BlocklistsTest, ADownloadWritesTheFileAndReloads) {
  const std::string id = add("My list", lists_.URL("/l"));
  EXPECT_EQ(action(id, R"({"action":"refresh"})").status, 200);
  // The names were served in the order b, a; the file holds them sorted.
  EXPECT_EQ(readFile(file(id + ".conf")), blocklist::Render("My list", {"a.test", "b.test"}));
  EXPECT_EQ(modeOf(file(id + ".conf")), 0644);
  EXPECT_EQ(modeOf(dir_.File("blocklists")), 0755);
  // The list is written under this name first and then renamed to .conf. After a success nothing
  // may remain under it.
  EXPECT_FALSE(std::filesystem::exists(file(id + ".conf.new")));
  store::Blocklist b = stored(id);
  EXPECT_EQ(b.Names, 2);
  EXPECT_EQ(b.LastError, "");
  EXPECT_EQ(b.ETag, "\"v1\"");
  EXPECT_EQ(lists_.Seen().at(0).Get("User-Agent"), "zevra-blocklist/1");
  std::vector<broker::proto::Request> reloads = broker_->receivedOf("dns.blocklist.reload");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0].Args.view(), "{}");
  // The reload is sent in the server's own name, not that of the administrator whose request
  // caused it.
  broker::proto::Actor want;
  want.User = "zevra";
  want.RemoteAddr = "local";
  EXPECT_EQ(reloads[0].Actor, want);

  // Not modified: no file written, no reload, the times move.
  EXPECT_EQ(post("/api/blocklists/refresh", "").status, 200);
  // The second request carries the ETag stored from the first, which makes the list server answer
  // 304.
  EXPECT_EQ(lists_.Seen().at(1).Get("If-None-Match"), "\"v1\"");
  EXPECT_EQ(broker_->receivedOf("dns.blocklist.reload").size(), 1u);
  EXPECT_EQ(stored(id).Names, 2);
}

TEST_F(BlocklistsTest, AFailureKeepsTheLastGoodFile) {
  const std::string id = add("Kept", lists_.URL("/l"));
  (void)server_->fetchOne(base::context::Background(), id);
  const std::string before = readFile(file(id + ".conf"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Without this the stored validator would still match, and the answer would be a 304 instead
    // of the 404 wanted here.
    etag_.clear();
    status_ = 404;
  }
  (void)server_->fetchOne(base::context::Background(), id);
  EXPECT_EQ(stored(id).LastError, "HTTP 404");
  // The count goes on describing the file that is still in force, not the failed attempt.
  EXPECT_EQ(stored(id).Names, 2);
  EXPECT_EQ(readFile(file(id + ".conf")), before);
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = 200;
    body_ = "# nothing here\n";
  }
  (void)server_->fetchOne(base::context::Background(), id);
  // A 200 answer without a single domain counts as a failure, so an emptied list cannot replace a
  // working one.
  EXPECT_EQ(stored(id).LastError, "the download contained no domains");
  EXPECT_EQ(readFile(file(id + ".conf")), before);
  // The single reload belongs to the first, successful fetch; neither failure caused one.
  EXPECT_EQ(broker_->receivedOf("dns.blocklist.reload").size(), 1u);
}

TEST_F(BlocklistsTest, ARenameThatFailsLeavesNoTemporaryFile) {
  const std::string id = add("Blocked", lists_.URL("/l"));
  // A directory standing where the file should go makes the final rename fail after the download
  // and the write have succeeded. It also creates the blocklist directory itself.
  std::filesystem::create_directories(file(id + ".conf"));
  (void)server_->fetchOne(base::context::Background(), id);
  EXPECT_FALSE(std::filesystem::exists(file(id + ".conf.new")));
  EXPECT_THAT(stored(id).LastError, ::testing::StartsWith("the list downloaded, but could not be saved: rename "));
  EXPECT_TRUE(broker_->receivedOf("dns.blocklist.reload").empty());
}

TEST_F(BlocklistsTest, SwitchingOffRemovesBothFilesAndOnAgainDownloadsAfresh) {
  const std::string id = add("Toggle", lists_.URL("/l"));
  (void)server_->fetchOne(base::context::Background(), id);
  // A paused file would not normally sit beside the active one. It is planted so that a single
  // switch-off has both to remove.
  std::ofstream(file(id + ".conf.paused")) << "stale";
  ASSERT_EQ(action(id, R"({"action":"enable","enabled":false})").status, 200);
  EXPECT_FALSE(std::filesystem::exists(file(id + ".conf")));
  EXPECT_FALSE(std::filesystem::exists(file(id + ".conf.paused")));
  // One reload came from the download and one from switching off, since removing the file also
  // changes what is blocked.
  EXPECT_EQ(broker_->receivedOf("dns.blocklist.reload").size(), 2u);

  // The old validators describe a file that is gone; a 304 would leave the
  // list on with nothing in force.
  ASSERT_EQ(action(id, R"({"action":"enable","enabled":true})").status, 200);
  // The list server still holds the same ETag, so a request carrying the old validator would have
  // got a 304 and no names to write.
  EXPECT_FALSE(lists_.Seen().back().Has("If-None-Match"));
  EXPECT_TRUE(std::filesystem::exists(file(id + ".conf")));
  EXPECT_TRUE(stored(id).Enabled);

  // An off list is left alone by its refresh action and by the bulk one.
  ASSERT_EQ(action(id, R"({"action":"enable","enabled":false})").status, 200);
  // The count is taken while the list is off, so any request made by the three refreshes below
  // would show as a difference.
  const size_t asked = lists_.Count();
  EXPECT_EQ(action(id, R"({"action":"refresh"})").status, 200);
  EXPECT_EQ(post("/api/blocklists/refresh", "{}").status, 200);
  server_->refreshDueBlocklists(base::context::Background());
  EXPECT_EQ(lists_.Count(), asked);
  EXPECT_FALSE(std::filesystem::exists(file(id + ".conf")));

  ASSERT_EQ(action(id, R"({"action":"remove"})").status, 200);
  auto gone = store_->Blocklist(base::context::Background(), id);
  EXPECT_TRUE(base::errors::Is(gone.error(), store::ErrNoBlocklist));
}

// Switching a list on answers how its first download went: a list that
// cannot be fetched is on, but blocks nothing, and the household is told.
TEST_F(BlocklistsTest, SwitchingOnAListThatCannotBeDownloadedSaysWhy) {
  struct Case {
    int status;
    std::string body, reason;
  };
  // The 404 case sends a valid name in its body, which must not be used; the second case succeeds
  // as a request but holds no names.
  for (const Case& c : std::vector<Case>{{404, "a.test\n", "HTTP 404"},
                                         {200, "# nothing here\n", "the download contained no domains"}}) {
    SCOPED_TRACE(c.reason);
    const std::string id = add("Broken " + c.reason, lists_.URL("/l"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      etag_.clear();
      status_ = c.status;
      body_ = c.body;
    }
    // The list is already on from being added. Switching it on again still makes the download run,
    // and this answer reports how it went.
    Answer a = action(id, R"({"action":"enable","enabled":true})");
    EXPECT_EQ(a.status, 200);
    // The HTTP status stays 200 because the switch itself took effect; the failed download shows
    // only in ok and problem.
    EXPECT_EQ(a.body, R"({"ok":false,"problem":"The list is on, but it could not be downloaded: )" + c.reason +
                          R"(. It is tried again at the next refresh."})" "\n");
    EXPECT_TRUE(stored(id).Enabled);
    EXPECT_EQ(stored(id).LastError, c.reason);
    EXPECT_FALSE(std::filesystem::exists(file(id + ".conf")));
  }
}

// A line too long to be an entry is skipped, the entries after it read, and
// the skipped lines counted on the list.
TEST_F(BlocklistsTest, ALongLineIsSkippedAndCounted) {
  const std::string id = add("Long", lists_.URL("/l"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Five lines: three names, and between them one of 70000 and one of exactly 65536 characters.
    // Both long ones are already over the limit, so the result is 3 names and 2 skipped lines.
    body_ = "a.test\n" + std::string(70000, 'x') + "\nb.test\n" + std::string(65536, 'y') + "\nc.test\n";
  }
  Answer a = action(id, R"({"action":"enable","enabled":true})");
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(readFile(file(id + ".conf")), blocklist::Render("Long", {"a.test", "b.test", "c.test"}));
  EXPECT_EQ(stored(id).Names, 3);
  EXPECT_EQ(stored(id).SkippedLines, 2);
  EXPECT_THAT(call("GET", "/api/blocklists", "", &admin_).body, ::testing::HasSubstr(R"("names":3,"skipped_lines":2)"));
}

TEST_F(BlocklistsTest, DuringTheAdPauseTheDownloadIsHeldBack) {
  const std::string id = add("Paused", lists_.URL("/l"));
  // The end of the pause is stored as Unix seconds in text form. An hour past kNow means the pause
  // is running; further down it is set to kNow itself, which already counts as ended.
  ASSERT_TRUE(store_->HouseholdSet(base::context::Background(), "ads_until", std::to_string(kNow.Unix() + 3600)).ok());
  (void)server_->fetchOne(base::context::Background(), id);
  EXPECT_TRUE(std::filesystem::exists(file(id + ".conf.paused")));
  EXPECT_FALSE(std::filesystem::exists(file(id + ".conf")));
  EXPECT_EQ(modeOf(file(id + ".conf.paused")), 0644);
  // A pause that has ended puts the next download in force.
  ASSERT_TRUE(store_->HouseholdSet(base::context::Background(), "ads_until", std::to_string(kNow.Unix())).ok());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first download stored the validator "v1". A new one makes the list server send the body
    // again instead of a 304, so there is something to put in force.
    etag_ = "\"v2\"";
  }
  (void)server_->fetchOne(base::context::Background(), id);
  EXPECT_TRUE(std::filesystem::exists(file(id + ".conf")));
  // Switching off takes the paused file too.
  ASSERT_EQ(action(id, R"({"action":"enable","enabled":false})").status, 200);
  EXPECT_FALSE(std::filesystem::exists(file(id + ".conf.paused")));
  EXPECT_FALSE(std::filesystem::exists(file(id + ".conf")));
}

TEST_F(BlocklistsTest, ActionRefusals) {
  struct Case {
    std::string id, body, message;
  };
  // Ids may hold at most 32 characters, no capitals and no leading hyphen; 33 is the first length
  // refused. A missing or null enabled is refused and not read as false, so a malformed request
  // cannot switch a list off. No list called ads exists, so the body is checked before the list is
  // looked up.
  const std::vector<Case> cases = {
      {"Ads", R"({"action":"refresh"})", "That is not a list id."},
      {std::string(33, 'a'), R"({"action":"refresh"})", "That is not a list id."},
      {"-ads", R"({"action":"refresh"})", "That is not a list id."},
      {"ads", R"({"action":"enable"})", "enabled must be true or false."},
      {"ads", R"({"action":"enable","enabled":null})", "enabled must be true or false."},
      {"ads", R"({"action":"pause"})", "action must be remove, enable or refresh."},
      {"ads", "", "action must be remove, enable or refresh."},
      {"ads", "not json", "action must be remove, enable or refresh."},
  };
  for (const Case& c : cases) {
    Answer a = action(c.id, c.body);
    EXPECT_EQ(a.status, 400) << c.id << " " << c.body;
    EXPECT_EQ(a.errorField("message"), c.message) << c.id << " " << c.body;
  }
  // An id that names no list changes nothing and answers as usual.
  EXPECT_EQ(action("nothing", R"({"action":"enable","enabled":true})").status, 200);
  EXPECT_EQ(action("nothing", R"({"action":"remove"})").status, 200);
  EXPECT_EQ(lists_.Count(), 0u);
}

TEST_F(BlocklistsTest, TheRoutesNeedTheirPermissions) {
  // The empty set gives the account no permissions. It can sign in, but reading the lists,
  // refreshing them all and acting on one are each refused with 403.
  user("guest", "pw-guest-1", {});
  Browser g = signIn("guest", "pw-guest-1");
  EXPECT_EQ(call("GET", "/api/blocklists", "", &g).status, 403);
  EXPECT_EQ(call("POST", "/api/blocklists/refresh", "", &g).status, 403);
  EXPECT_EQ(call("POST", "/api/blocklists/ads", "{}", &g).status, 403);
}

TEST_F(BlocklistsTest, TheStartOffersTheDefaultsAndOpensTheOwnerTable) {
  std::filesystem::create_directories(dir_.File("owners"));
  {
    // The earlier state of the owner table must be on disk before the server opens it. The inner
    // block closes the stream, so the text is written out by then.
    std::ofstream f(dir_.File("owners/ip2asn.json"));
    f << R"({"ranges": 0, "last_error": "HTTP 503"})";
  }
  Config c;
  c.Store = store_.get();
  c.Logger = base::log::Logger::Discard();
  c.Now = [] { return kNow; };
  c.BlocklistDir = dir_.File("blocklists");
  c.OwnersDir = dir_.File("owners");
  c.OwnersURL = lists_.URL("/owners");
  c.DefaultBlocklists = {{"ads-trackers", "Ads and trackers", lists_.URL("/hosts")}};
  // A second server on the fixture's store, configured by hand. Its lists are therefore visible
  // through store_ and stored().
  Server own(std::move(c));
  auto [life, end] = base::context::WithCancel(base::context::Background());
  own.startHouseholdTasks(life);
  // What the housekeeping loop runs at its start.
  own.housekeeping().ensureDefaultBlocklists(life);
  own.housekeeping().refreshDueBlocklists(life);
  ASSERT_NE(own.owners(), nullptr);
  // The error comes from the planted file, which shows that the saved state was loaded at the
  // start.
  EXPECT_EQ(own.owners()->Now().LastError, "HTTP 503");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto lists = store_->Blocklists(base::context::Background());
    return lists.ok() && lists->size() == 1;
  }));
  EXPECT_FALSE(stored("ads-trackers").Enabled);
  // The tasks were started under this context, so it is cancelled before waiting for them to
  // finish.
  end();
  own.tasks().Wait();
  // Both the default list and the owner table point at this server, so zero covers the two of
  // them.
  EXPECT_EQ(lists_.Count(), 0u);
}

TEST_F(BlocklistsTest, TheHourlyRefreshRunsBesideItsCaller) {
  // The list server holds the answer until the test lets it go.
  auto [held, release] = base::context::WithCancel(base::context::Background());
  // The context serves as a gate: the handler blocks until release() is called. The capture makes
  // a copy by name, because a structured binding cannot be captured directly before C++20.
  LoopbackWeb slow([held = held](http::ResponseWriter& w, http::Request&) {
    held.Wait();
    (void)w.Write("slow.test\n");
  });
  const std::string id = add("Slow", slow.URL("/l"));
  // Starts the refresh as a background task and returns. If it fetched in place, this call would
  // never come back, as the gate opens only further down.
  server_->householdHousekeeping(base::context::Background());
  // Back here while the download waits: the loop's own ticks go on.
  ASSERT_TRUE(testsupport::WaitFor([&] { return slow.Count() == 1; }));
  // The download holds its list's lock, so no second writer of the list's
  // files can run meanwhile.
  std::shared_ptr<std::mutex> lock = server_->listLock(id);
  // The attempt is made from another thread than the one holding the mutex, so it simply fails and
  // does not block.
  EXPECT_FALSE(lock->try_lock());
  server_->householdHousekeeping(base::context::Background());  // still busy: stands down
  // The gate has to open before the wait below, because the running task cannot end until the list
  // server has answered.
  release();
  server_->tasks().Wait();
  // Still one request, so the second call started no download of its own.
  EXPECT_EQ(slow.Count(), 1u);
  EXPECT_EQ(readFile(file(id + ".conf")), blocklist::Render("Slow", {"slow.test"}));
  ASSERT_TRUE(lock->try_lock());
  // A successful try_lock leaves the mutex held by this thread, and it must be released before it
  // is used again or destroyed.
  lock->unlock();
}

// A list is due when it is on and was last tried 24 hours ago or more. At 23 h 59 min it is not
// yet due, at exactly 24 h it is, and one that is off stays out even after 48 h. The result keeps
// the order of the input.
TEST(BlocklistsDue, ADayAfterTheLastTry) {
  auto list = [](std::string id, bool on, Duration ago) {
    store::Blocklist b;
    b.ID = std::move(id);
    b.Enabled = on;
    // A zero duration leaves LastTry at its zero value, the mark of a list never tried, which is
    // due at once.
    if (ago != Duration()) b.LastTry = kNow.Add(-ago);
    return b;
  };
  std::vector<store::Blocklist> lists = {
      list("never", true, Duration()),         list("almost", true, 23 * kHour + 59 * kMinute),
      list("day", true, 24 * kHour),           list("off", false, 48 * kHour),
      list("long-ago", true, 30 * 24 * kHour),
  };
  EXPECT_THAT(blocklistsDue(lists, kNow), ElementsAre("never", "day", "long-ago"));
}

// Missing permission and a full disk get a sentence saying what to mend, the first naming the
// directory and not the temporary file. Any other error falls through to its own text, with
// operation and path.
TEST(StoreErr, SentencesForTheFailuresPeopleCanMend) {
  const std::string dir = "/var/db/zevra/blocklists";
  EXPECT_EQ(storeErr(dir, base::fs::PathError("open", dir + "/a.conf.new", EACCES)),
            "the list downloaded, but the zevra cannot write to /var/db/zevra/blocklists -- it should belong to "
            "the account zevra-api runs as");
  EXPECT_EQ(storeErr(dir, base::fs::PathError("write", dir + "/a.conf.new", ENOSPC)),
            "the list downloaded, but there is no room left on the disk");
  EXPECT_EQ(storeErr(dir, base::fs::PathError("rename", dir + "/a.conf.new", EISDIR)),
            "the list downloaded, but could not be saved: rename /var/db/zevra/blocklists/a.conf.new: is a directory");
}

// A list saved before names were checked, whose name holds a line break:
// its next download writes the name as one comment line, and the resolver
// blocks only what the list holds.
TEST_F(BlocklistsTest, AStoredNameWithALineBreakAddsNoLineToTheFile) {
  // Writing to the store directly gets round the name check of the add route, which would refuse
  // these control characters.
  ASSERT_TRUE(store_->AddBlocklist(base::context::Background(), "inj", "inj\naddress=/www.example.org/\r#",
                                   lists_.URL("/l"), false)
                  .ok());
  Answer on = action("inj", R"({"action":"enable","enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  const std::string text = readFile(file("inj.conf"));
  // The line feed and the carriage return are dropped, not replaced, so "inj" and "address" run
  // together behind the leading #. The expected text is spelled out here instead of built with
  // Render, which fixes the file format itself.
  EXPECT_EQ(text, "# injaddress=/www.example.org/# -- 2 names, written by the zevra\n"
                  "# Generated. Edits here are replaced when the list is fetched again.\n"
                  "address=/a.test/\n"
                  "address=/b.test/\n");
}

// Switching on a list whose server takes its time answers at once that it
// is being fetched; the download goes on and lands.
TEST_F(BlocklistsTest, SwitchingOnASlowListAnswersThatItIsBeingFetched) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // The handler uses mu, cv and go by reference, so they are declared before the server and
  // outlive it. Waiting with a condition means a go set before the handler gets here is not
  // missed.
  LoopbackWeb slow([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return go; });
    (void)w.Write("slow.test\n");
  });
  const std::string id = add("Slow", slow.URL("/l"));
  // This returns while go is still false, so the answer cannot have waited for the download to
  // finish.
  Answer on = action(id, R"({"action":"enable","enabled":true})");
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, R"({"ok":true,"note":"The list is on and being fetched; it blocks its names once the download )"
                     R"(is done."})"
                     "\n");
  // The download ends in the background, so the file and the stored count are each polled for.
  EXPECT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(file(id + ".conf")); }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return stored(id).Names == 1; }));
}

// A list's address may not lead to this machine: not by name, not by its
// loopback address, not by a redirect; nothing of this machine is asked.
class BlocklistsOnThisMachine : public BlocklistsTest {
  // The base fixture allows loopback so that its own list server can be reached. Clearing that
  // here, after it was set, restores the refusal under test.
  void tweak(Config& c) override { c.BlocklistReachAlso.clear(); }
};

TEST_F(BlocklistsOnThisMachine, AListsAddressNeverLeadsToThisMachine) {
  LoopbackWeb away([](http::ResponseWriter& w, http::Request& r) {
    http::Redirect(w, r, r.url.Query().Get("u"), 302);
  });
  for (const std::string& url : {lists_.URL("/l"), "http://localhost:" + lists_.URL("").substr(17) + "/l",
                                away.URL("/to?u=" + lists_.URL("/l"))}) {
    SCOPED_TRACE(url);
    const std::string id = add("Mine " + std::to_string(away.Count()) + url.substr(7, 4), url);
    Answer on = action(id, R"({"action":"enable","enabled":true})");
    ASSERT_EQ(on.status, 200) << on.body;
    // The message gives the address and not the name, so a URL with localhost is judged by what it
    // resolves to.
    EXPECT_NE(on.body.find("could not be downloaded: the address is not fetched: 127.0.0.1 is this machine itself"),
              std::string::npos)
        << on.body;
    EXPECT_EQ(on.body.find("a.test"), std::string::npos) << on.body;
  }
  EXPECT_EQ(lists_.Count(), 0u);
  EXPECT_EQ(away.Count(), 0u);
}

// The names of the lists that are on are bounded (here at 3): a list that
// would take them past it is switched off again with the figures, and once
// the bound is reached no other list is switched on.
class BlocklistsBounded : public BlocklistsTest {
  // Small enough that two copies of the fixture's two-name list go past it.
  void tweak(Config& c) override { c.BlocklistNameBudget = 3; }
};

TEST_F(BlocklistsBounded, SwitchingOnPastTheBoundIsRefusedWithTheFigures) {
  const std::string first = add("First", lists_.URL("/1"));
  ASSERT_EQ(action(first, R"({"action":"enable","enabled":true})").body, "{\"ok\":true}\n");
  const std::string second = add("Second", lists_.URL("/2"));
  Answer a = action(second, R"({"action":"enable","enabled":true})");
  // The names are summed per list, not counted once: both lists hold a.test and b.test, yet 2 + 2
  // = 4 is over 3. The size is known only after the download, so the list is fetched first and
  // then switched off, with no file left.
  EXPECT_EQ(a.body, R"({"ok":false,"problem":"The list was switched off again: the list has 2 names, and with the 2 )"
                    R"(names of the other lists that are on that is more than the 3 names this machine's memory holds )"
                    R"(well."})"
                    "\n");
  EXPECT_FALSE(stored(second).Enabled);
  EXPECT_FALSE(std::filesystem::exists(file(second + ".conf")));

  {
    std::lock_guard<std::mutex> lock(mu_);
    // Three names bring the first list exactly to the bound, which is still allowed. The ETag is
    // cleared so that the refresh gets this body and not a 304.
    body_ = "a.test\nb.test\nc.test\n";
    etag_.clear();
  }
  EXPECT_EQ(action(first, R"({"action":"refresh"})").status, 200);
  ASSERT_EQ(stored(first).Names, 3);
  const size_t asked = lists_.Count();
  a = action(second, R"({"action":"enable","enabled":true})");
  EXPECT_EQ(a.body, R"({"ok":false,"problem":"The list stays off: the lists that are on hold 3 names, as many as )"
                    R"(this machine's memory holds well (3)."})"
                    "\n");
  // With 3 of 3 names in use, the refusal comes before any download, unlike the first one, so the
  // list server sees no new request.
  EXPECT_EQ(lists_.Count(), asked);
  EXPECT_FALSE(stored(second).Enabled);
}

}  // namespace
}  // namespace zevra::api

// The upgrade page's routes on a server over a stand-in broker, and the
// spool writer's kept copy on its own.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gmock/gmock.h"
#include "internal/api/fixture_test.h"
#include "internal/api/releases.h"
#include "internal/base/fs/io.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;

// Checks the upgrade routes over HTTP and the spool's files on disk. One fixture starts a whole
// server and signs a browser in, then compares answers, forwarded arguments and the fetch record;
// the other builds a server without starting it and calls the spool functions directly. A spooled
// archive goes through open, write, finish and keep in that order, and the tests look at which
// files each outcome leaves. Files are read back whole, and a missing one reads as empty text, so
// a check for absence has to ask the file system instead.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UpgradeTest : public ApiTest {
 protected:
  void startUp() {
    user("kim", "kims-password");
    // The upgrade directory has to be in the config before the server starts; spool() and
    // fetched() build their paths from the same place.
    start(true, [this](Config& c) { c.UpgradeDir = dir_.File("upgrade"); });
    b_ = signIn("kim", "kims-password");
  }
  std::string spool(const std::string& name) { return dir_.File("upgrade/spool/" + name); }
  // Writes the record as an earlier fetch would have left it, making the directory first since no
  // upload has done so. The stream is a temporary, so the file is closed and complete before the
  // next request. No newline is added, which later shows whether the server rewrote it.
  void fetched(const std::string& json) {
    std::filesystem::create_directories(dir_.File("upgrade/spool"));
    std::ofstream(spool("fetched.json")) << json;
  }
  Browser b_;
};

TEST_F(UpgradeTest, TheStateGainsTheSiteViewAndNoPairedMachines) {
  broker_->result("core.upgrade.state", R"({"version":"1.179.0","pending":null,"staged":{"version":"1.180.0"}})");
  startUp();
  Answer a = call("GET", "/api/upgrade", "", &b_);
  // The keys come back sorted, with site added between the broker's own. There is no "zevras" key
  // at all, because the handler adds it only when there is something to list.
  ASSERT_EQ(a.status, 200) << a.body;
  // This build carries no release key, so the site is never looked at.
  EXPECT_EQ(a.body, R"({"pending":null,"site":{"address":false,"on":true,)"
                    R"("unavailable":"this build of zevra carries no signing key, so it fetches nothing by itself"},)"
                    R"("staged":{"version":"1.180.0"},"version":"1.179.0"})"
                    "\n");
  ASSERT_EQ(broker_->receivedOf("core.upgrade.state").size(), 1u);
  EXPECT_EQ(broker_->receivedOf("core.upgrade.state")[0].Args.text(), "{}");
  EXPECT_EQ(broker_->receivedOf("core.upgrade.state")[0].Actor.User, "kim");

  broker_->fail("core.upgrade.state", "EUNAVAIL", "the broker is not running");
  Answer failed = call("GET", "/api/upgrade", "", &b_);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.code(), "broker");
}

// A change the broker made and could not record is a failure that still
// carries what the change gave: the page can confirm or undo it.
TEST_F(UpgradeTest, AFailureWithTheChangesResultKeepsIt) {
  // A handler is needed because this reply carries a result and an error together. It copies the
  // request's ID so that the reply belongs to the call.
  broker_->on("core.upgrade.apply", [](const broker::proto::Request& q) {
    broker::proto::Response r;
    r.ID = q.ID;
    r.Result = json::Raw(R"({"ok":true,"deadline":"2026-01-01T00:10:00Z"})");
    r.Error = broker::proto::Error{"EFAILED", "the change was made, but the broker's audit log could not record it"};
    return r;
  });
  startUp();
  Answer a = call("POST", "/api/upgrade/apply", "", &b_);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.code(), "broker");
  // The error takes its usual shape and the change's result sits beside it, so the page still
  // learns the deadline.
  EXPECT_EQ(a.body, R"({"error":{"code":"broker","message":"EFAILED: the change was made, but the broker's audit log )"
                    R"(could not record it"},"result":{"deadline":"2026-01-01T00:10:00Z","ok":true}})"
                    "\n");
}

// apply takes the body only when its length is declared.
TEST_F(UpgradeTest, ApplySendsTheBodyOrTheEmptyObject) {
  broker_->result("core.upgrade.apply", R"({"ok":false,"problem":"the staged release is 1.2, not 1.1 -- reload the page"})");
  startUp();
  // An empty body has no length above zero, so the handler keeps its default of "{}".
  Answer bare = call("POST", "/api/upgrade/apply", "", &b_);
  EXPECT_EQ(bare.status, 200);
  Answer with = call("POST", "/api/upgrade/apply", R"({"version":"1.1","window_sec":120})", &b_);
  EXPECT_EQ(with.status, 200);
  // The decline arrives as a 200 with the broker's sentence in the body.
  EXPECT_THAT(with.body, HasSubstr("reload the page"));
  {
    // A body of unknown length goes out chunked.
    struct once : http::BodyReader {
      std::string left = R"({"version":"1.1"})";
      // Hands out at most len bytes and removes them from left, so the following call goes on from
      // there; once left is empty it reports the end. Without the erase the body would never
      // finish.
      Result<size_t> Read(char* buf, size_t len) override {
        if (left.empty()) return base::fs::ErrEOF;
        size_t n = std::min(len, left.size());
        left.copy(buf, n);
        left.erase(0, n);
        return n;
      }
    };
    auto req = http::NewRequest(base::context::Background(), "POST", "http://" + addr_ + "/api/upgrade/apply",
                                http::Body(std::make_shared<once>()));
    ASSERT_TRUE(req.ok());
    // This request is built by hand to get the chunked body, so it has to bring the session cookie
    // and the CSRF token itself.
    req->header.Set("Cookie", "zevra_session=" + b_.cookie);
    req->header.Set("X-CSRF-Token", b_.csrf);
    auto resp = web_.Do(*req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status_code, 200);
    (void)resp->body.ReadAll();
  }
  Answer list = call("POST", "/api/upgrade/apply", "[1]", &b_);
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(list.code(), "bad_request");
  auto sent = broker_->receivedOf("core.upgrade.apply");
  // Four requests but three calls: the array was refused before it could be forwarded.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Args.text(), "{}");
  EXPECT_EQ(sent[1].Args.text(), R"({"version":"1.1","window_sec":120})");
  // The chunked body named version 1.1, yet the broker got the empty object, because a body
  // without a declared length is never read.
  EXPECT_EQ(sent[2].Args.text(), "{}");
}

TEST_F(UpgradeTest, DiscardMarksAFetchedReleaseDeclinedUnlessItFailed) {
  broker_->result("core.upgrade.discard", R"({"ok":true})");
  startUp();
  fetched(R"({"version":"1.180.0","from":"attic","from_fp":"ab12","at":"2026-01-01T00:00:00.5Z"})");
  ASSERT_EQ(call("POST", "/api/upgrade/discard", "", &b_).status, 200);
  // The record is written again with declined at its end and everything else kept, down to the
  // half second in the time.
  EXPECT_EQ(slurp(spool("fetched.json")),
            R"({"version":"1.180.0","from":"attic","from_fp":"ab12","at":"2026-01-01T00:00:00.5Z","declined":true})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(spool("fetched.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No part file may stay behind next to the finished record.
  EXPECT_FALSE(std::filesystem::exists(spool("fetched.json.part")));

  const std::string failed = R"({"version":"1.181.0","at":"2026-01-01T00:00:00Z","problem":"the download broke off"})";
  fetched(failed);
  ASSERT_EQ(call("POST", "/api/upgrade/discard", "", &b_).status, 200);
  // Equal to the byte, without the newline that a rewrite adds, so a record with a problem wasn't
  // touched.
  EXPECT_EQ(slurp(spool("fetched.json")), failed);
  // Both discards reached the broker: the fetch record decides only the mark, not whether the
  // staged release is thrown away.
  EXPECT_EQ(broker_->countOf("core.upgrade.discard"), 2u);
}

// Every step that can leave an upgrade waiting for confirmation tells open
// pages to ask for the pending changes again, whatever the verb answered.
TEST_F(UpgradeTest, StepsAfterAnApplyAnnounceThePendingChanges) {
  // The scripts mix success, decline and failure, so the announcement is shown not to depend on
  // the outcome.
  broker_->result("core.upgrade.apply", R"({"ok":true})");
  broker_->result("core.upgrade.restart", R"({"ok":true,"in_seconds":1})");
  broker_->result("core.upgrade.confirm", R"({"ok":false,"problem":"nothing to confirm"})");
  broker_->fail("core.upgrade.revert", "EFAILED", "the installer is not running");
  broker_->result("core.upgrade.rollback", R"({"ok":true})");
  startUp();
  // Subscribed before the first step, so that no announcement can go out unheard.
  auto sub = hub_.Subscribe({"core.pending"});
  ASSERT_TRUE(sub.ok());
  for (const char* step : {"apply", "restart", "confirm", "revert", "rollback"}) {
    Answer a = call("POST", std::string("/api/upgrade/") + step, "", &b_);
    EXPECT_TRUE(a.status == 200 || a.status == 502) << step;
    // The wait is bounded: a step that announces nothing fails its check after ten seconds instead
    // of hanging the run.
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 10 * base::time::kSecond);
    std::optional<events::EventPtr> ev = (*sub)->Events().Recv(ctx);
    cancel();
    EXPECT_TRUE(ev.has_value()) << step;
  }
}

class SpoolTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return dir_.File("spool/" + name); }
  // Runs one archive through the whole sequence, with result standing for what the stage verb
  // answered. An ASSERT that fails here leaves only this helper, and the calling test goes on to
  // its own checks.
  void upload(const std::string& data, const std::string& result) {
    auto sp = openSpooled(makeServer());
    ASSERT_TRUE(sp.ok()) << sp.error().message();
    ASSERT_TRUE((*sp)->Write(data.data(), data.size()).ok());
    ASSERT_TRUE((*sp)->finish().ok());
    auto v = json::Parse(result);
    ASSERT_TRUE(v.ok());
    (*sp)->keep(*v, "");
  }
  // Builds the server on first use and returns the same one afterwards, so that successive uploads
  // in a test share one spool. It's never started, as the spool functions need no connection.
  Server& makeServer() {
    if (!server_) {
      Config cfg;
      cfg.UpgradeDir = dir_.Path();
      cfg.Logger = base::log::Logger::Discard();
      server_ = std::make_unique<Server>(std::move(cfg));
    }
    return *server_;
  }
  // Declared before server_ and so destroyed after it: the directory outlives the server that
  // points into it.
  testsupport::TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(SpoolTest, OnlyAStagedVersionIsKept) {
  upload("first release", R"({"ok":true,"version":"1.0.0"})");
  EXPECT_EQ(slurp(path("release.tar.gz")), "first release");
  EXPECT_EQ(slurp(path("incoming.tar.gz")), "first release");
  // The size is the 13 bytes of "first release", and the architecture is asked of the build so
  // that the test holds on each one.
  EXPECT_EQ(slurp(path("release.json")),
            R"({"version":"1.0.0","arch":")" + buildArch() + R"(","size":13,"sha256":")" +
                base::crypto::Sha256Hex("first release") + "\"}\n");
  // None of these counts as staged: a decline, a missing version, an empty one, and an ok that is
  // the string "true" instead of the boolean. The kept pair has to stay at 1.0.0 after each.
  for (const char* result : {R"({"ok":false,"problem":"broken"})", R"({"ok":true})", R"({"ok":true,"version":""})",
                             R"({"ok":"true","version":"2.0.0"})"}) {
    upload("second release", result);
    EXPECT_EQ(slurp(path("release.tar.gz")), "first release") << result;
    EXPECT_THAT(slurp(path("release.json")), HasSubstr(R"("version":"1.0.0")")) << result;
    EXPECT_FALSE(std::filesystem::exists(path("release.tar.gz.part"))) << result;
  }
}

// An archive that cannot take its place leaves the kept pair as it was,
// and no description of the new one.
TEST_F(SpoolTest, AKeptCopyThatCannotMoveLeavesTheEarlierPairAlone) {
  // A directory with something in it stands where the archive belongs, so renaming a file onto
  // that path fails.
  std::filesystem::create_directories(path("release.tar.gz/in-the-way"));
  std::ofstream(path("release.json")) << "earlier";
  upload("a release", R"({"ok":true,"version":"1.0.0"})");
  // The description must not change unless its archive did, or it would give the version and
  // checksum of a file that isn't there.
  EXPECT_EQ(slurp(path("release.json")), "earlier");
  EXPECT_FALSE(std::filesystem::exists(path("release.tar.gz.part")));
  EXPECT_FALSE(std::filesystem::exists(path("release.json.part")));
}

TEST_F(SpoolTest, AbortAndADroppedWriterLeaveNoPartFiles) {
  {
    // The writer is dropped at the end of this block without finish, and its part files have to go
    // with it.
    auto sp = openSpooled(makeServer());
    ASSERT_TRUE(sp.ok());
    ASSERT_TRUE((*sp)->Write("half", 4).ok());
    EXPECT_TRUE(std::filesystem::exists(path("incoming.tar.gz.part")));
    // Size and checksum follow the bytes written so far and can be read before finish.
    EXPECT_EQ((*sp)->size(), 4);
    EXPECT_EQ((*sp)->sum(), base::crypto::Sha256Hex("half"));
  }
  EXPECT_FALSE(std::filesystem::exists(path("incoming.tar.gz.part")));
  EXPECT_FALSE(std::filesystem::exists(path("release.tar.gz.part")));
  struct stat st {};
  // An empty name gives the spool directory itself, whose mode is checked here.
  ASSERT_EQ(::stat(path("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(SpoolTest, AnUnreadableFetchRecordReadsEmpty) {
  Server& s = makeServer();
  std::filesystem::create_directories(path(""));
  std::ofstream(fetchedPath(s)) << "{not json";
  // A record that can't be parsed is treated like one that isn't there: the version is empty,
  // which is what the handlers test for.
  EXPECT_TRUE(readFetched(s).version.empty());
  fetchedState st;
  st.version = "1.2.0";
  st.site = true;
  st.at = base::time::Unix(1767225600);
  // Writing goes over the broken file, so a bad record doesn't block the next one.
  writeFetched(s, st);
  EXPECT_EQ(readFetched(s).version, "1.2.0");
  EXPECT_TRUE(readFetched(s).site);
}

}  // namespace
}  // namespace zevra::api

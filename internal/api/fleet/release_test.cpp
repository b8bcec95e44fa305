// The release spool and releases passed between sharing machines.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/value.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

namespace json = base::json;
using testing::HasSubstr;

// A text that does not parse fails the test but does not stop it, and the value handed back is
// then whatever Unmarshal left in v.
json::Value parsed(const std::string& text) {
  json::Value v;
  EXPECT_TRUE(json::Unmarshal(text, v).ok()) << text;
  return v;
}

// A file that cannot be read comes back as "", the same as an empty one, so tests that care
// whether a file is there use exists instead.
std::string slurp(const std::string& path) {
  Result<std::string> text = base::fs::ReadFile(path);
  return text.ok() ? *text : "";
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes bytes through the spool and keeps them as the stage result says.
void spoolRelease(Server& s, const std::string& bytes, const std::string& result, const std::string& from = "") {
  // A failed ASSERT returns from this helper only. The calling test is marked failed but carries
  // on with its next line.
  Result<std::unique_ptr<spooled>> sp = openSpooled(s);
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  ASSERT_TRUE((*sp)->Write(bytes.data(), bytes.size()).ok());
  ASSERT_TRUE((*sp)->finish().ok());
  (*sp)->keep(parsed(result), from);
}

class Spool : public testing::Test {
 protected:
  Machine m{"alpha"};
  Server& s = m.server();
  std::string spool(const std::string& f) { return spoolDir(s) + "/" + f; }
  // Holds at most one element, the whole listing as one string, so only empty() says anything
  // about it; its size is not the number of part files.
  std::vector<std::string> parts() {
    std::string out;
    testsupport::Sh("ls " + spoolDir(s) + " | grep '\\.part$'", &out);
    return out.empty() ? std::vector<std::string>{} : std::vector<std::string>{out};
  }
};

// One kept release is followed from the spool to the kept pair: the same bytes under both names,
// the file modes, and a record whose size and checksum match the archive.
TEST_F(Spool, AKeptReleaseAndItsRecord) {
  const std::string bytes(100000, 'z');
  spoolRelease(s, bytes, R"({"ok":true,"version":"1.5.0","files":3})", "beta");
  EXPECT_EQ(slurp(spool("incoming.tar.gz")), bytes);
  EXPECT_EQ(slurp(keptPath(s)), bytes);
  EXPECT_TRUE(parts().empty());
  for (const std::string& f : {keptPath(s), keptMetaPath(s)}) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field. What is left must be
    // read and write for the owner and read for the group.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
  }
  auto [rec, usable] = readKept(s);
  ASSERT_TRUE(usable);
  EXPECT_EQ(rec.version, "1.5.0");
  EXPECT_EQ(rec.from, "beta");
  EXPECT_EQ(rec.size, 100000);
  EXPECT_EQ(rec.arch, buildArch());
  std::string sum;
  testsupport::Sh("sha256sum " + keptPath(s) + " | cut -d' ' -f1", &sum);
  // The sum is worked out by a tool outside the program, so the record is not checked against its
  // own arithmetic. The output of cut ends in a newline, which is added to the recorded sum.
  EXPECT_EQ(sum, rec.sha256 + "\n");

  // Stage results that take nothing leave the kept pair as it was.
  for (const char* result : {R"({"ok":false,"problem":"no"})", R"({"ok":true})", R"({"ok":"true","version":"2"})"}) {
    // The three results are a refusal, an ok without a version, and an ok that is the string
    // "true" and not a boolean. The old bytes and the old version must both survive each of them.
    spoolRelease(s, "other bytes", result);
    EXPECT_EQ(slurp(keptPath(s)), bytes) << result;
    EXPECT_EQ(readKept(s).first.version, "1.5.0");
    EXPECT_TRUE(parts().empty()) << result;
  }

  // A copy one byte short of its record is not usable.
  ASSERT_EQ(::truncate(keptPath(s).c_str(), 99999), 0);
  // The record still says 100000 bytes while the file now holds 99999, and that difference alone
  // has to make the pair unusable.
  EXPECT_FALSE(readKept(s).second);
}

// The record is written before the archive moves, so a record that cannot
// be written leaves the old archive under the old record.
TEST_F(Spool, ARecordThatCannotBeWrittenLeavesTheOldPairWhole) {
  spoolRelease(s, "old release", R"({"ok":true,"version":"1.4.0"})");
  // A directory under the name of the record's temporary file makes it impossible to open that
  // name for writing, even for root, whom file modes would not stop.
  ASSERT_EQ(::mkdir((keptMetaPath(s) + ".part").c_str(), 0700), 0);
  spoolRelease(s, "new release", R"({"ok":true,"version":"1.5.0"})");
  // Both texts are 11 bytes long, so the size below could not tell the old archive from the new
  // one; the bytes and the version do.
  EXPECT_EQ(slurp(keptPath(s)), "old release");
  auto [rec, usable] = readKept(s);
  EXPECT_TRUE(usable);
  EXPECT_EQ(rec.version, "1.4.0");
  EXPECT_EQ(rec.size, 11);
  EXPECT_FALSE(exists(keptPath(s) + ".part"));
}

TEST_F(Spool, AbortLeavesNoPartsAndFetchedReadsWhatItCan) {
  Result<std::unique_ptr<spooled>> sp = openSpooled(s);
  ASSERT_TRUE(sp.ok());
  ASSERT_TRUE((*sp)->Write("abc", 3).ok());
  // This is the well-known SHA-256 of "abc". The sum is asked for before finish, so it must cover
  // what has been written up to now.
  EXPECT_EQ((*sp)->sum(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  (*sp)->abort();
  EXPECT_TRUE(parts().empty());
  EXPECT_FALSE(exists(spool("incoming.tar.gz")));

  fetchedState st;
  st.version = "1.5.0";
  st.from = "beta";
  st.at = base::time::Unix(1700000000).UTC();
  writeFetched(s, st);
  // The fingerprint and the problem were left empty and do not appear in the written text.
  // 1700000000 seconds after the epoch is the time shown, in UTC.
  EXPECT_EQ(slurp(fetchedPath(s)), "{\"version\":\"1.5.0\",\"from\":\"beta\",\"at\":\"2023-11-14T22:13:20Z\"}\n");
  EXPECT_EQ(readFetched(s).from, "beta");
  // The stream is a temporary, closed at the end of this statement, so the bad text is in the file
  // before the next line reads it. A record that does not parse reads as an empty one, not as an
  // error.
  std::ofstream(fetchedPath(s)) << "{not json";
  EXPECT_EQ(readFetched(s).version, "");
}

// A go-between on loopback for connections to another address: what the
// far side sends passes only up to a number of bytes per connection, and
// the rest waits until it is let go.
class Throttle {
 public:
  Throttle(std::string to, size_t pass) : to_(std::move(to)), pass_(pass) {
    // Port 0 lets the system pick a free port, which address() then reports.
    Result<http::ListenerPtr> ln = http::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    ln_ = std::move(*ln);
    accepting_ = std::thread([this] {
      for (;;) {
        Result<http::Conn> near = ln_->Accept();
        // Closing the listener in the destructor makes Accept fail, and that is how this thread
        // ends.
        if (!near.ok()) return;
        Result<http::Conn> far = http::Dial(base::context::Background(), "tcp", to_);
        if (!far.ok()) {
          (void)near->Close();
          continue;
        }
        // The destructor walks conns_ and pumps_ without the lock, which works because it joins
        // this thread first.
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(*near);
        conns_.push_back(*far);
        // Each connection gets two pumps, one for each way. What the near side sends is never
        // held; only the far side's bytes are counted against the limit.
        pumps_.emplace_back([this, from = *near, into = *far]() mutable { pump(from, into, false); });
        pumps_.emplace_back([this, from = *far, into = *near]() mutable { pump(from, into, true); });
      }
    });
  }
  // The order matters: the listener closes so that accepting ends, then held pumps are let go,
  // then the connections close so that blocked reads return, and only then are the pumps joined.
  ~Throttle() {
    (void)ln_->Close();
    accepting_.join();
    // A pump waiting on cv_ would not notice its connections being closed, and joining it below
    // would hang.
    letGo();
    // No more are added once the accepting has ended.
    for (http::Conn& c : conns_) (void)c.Close();
    for (std::thread& t : pumps_) t.join();
  }
  std::string address() const { return ln_->Address().address; }
  // Some connection holds back what its far side sent.
  bool stalled() {
    std::lock_guard<std::mutex> lock(mu_);
    return stalled_;
  }
  void letGo() {
    {
      // The flag changes under the mutex, so a pump cannot find it false and then miss the notify
      // before it starts to wait. It is never set back, so all later bytes pass freely too.
      std::lock_guard<std::mutex> lock(mu_);
      free_ = true;
    }
    cv_.notify_all();
  }

 private:
  // The count is kept in a local, so each connection has its own limit. With a limit of 20000 and
  // full reads, the first 16384 bytes pass whole; the second read would make 32768, so 3616 of it
  // go on and 12768 wait for letGo.
  void pump(http::Conn from, http::Conn into, bool held) {
    char buf[16384];
    size_t passed = 0;
    for (;;) {
      Result<size_t> n = from.Read(buf, sizeof buf);
      // The end of either direction leads to both connections being closed below, which ends the
      // pump going the other way as well.
      if (!n.ok() || *n == 0) break;
      size_t now = *n;
      if (held && passed + now > pass_) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!free_) {
          const size_t part = pass_ > passed ? pass_ - passed : 0;
          // The lock is not held over the write, which may block; stalled() and the other pumps
          // need the same mutex meanwhile.
          lock.unlock();
          if (part > 0 && !into.Write(std::string_view(buf, part)).ok()) break;
          passed += part;
          lock.lock();
          // Set only after the allowed part has been written, so a test that sees the stall knows
          // those bytes have gone on.
          stalled_ = true;
          // If letGo came while the lock was dropped for the write, the condition already holds
          // and this returns at once.
          cv_.wait(lock, [this] { return free_; });
          lock.unlock();
          if (!into.Write(std::string_view(buf + part, now - part)).ok()) break;
          passed += now - part;
          continue;
        }
      }
      if (!into.Write(std::string_view(buf, now)).ok()) break;
      passed += now;
    }
    (void)into.Close();
    (void)from.Close();
  }

  const std::string to_;
  const size_t pass_;
  http::ListenerPtr ln_;
  std::thread accepting_;
  // Guards free_ and stalled_, and conns_ and pumps_ while connections are still being accepted.
  std::mutex mu_;
  std::condition_variable cv_;
  bool free_ = false;
  // Stays true once set, even after letGo, so it tells that a stall has happened and not that one
  // is still going on.
  bool stalled_ = false;
  std::vector<http::Conn> conns_;
  std::vector<std::thread> pumps_;
};

// beta runs 1.5.0 and keeps it; alpha runs 1.4.0 and shares accounts.
class Passing : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can take the pairing and
  // the sharing for granted.
  void SetUp() override {
    alpha.brokerStandin().result("core.upgrade.state", R"({"version":"1.4.0","pending":null})");
    alpha.brokerStandin().result("core.upgrade.stage", R"({"ok":true,"version":"1.5.0","files":2})");
    beta.brokerStandin().result("core.upgrade.state", R"({"version":"1.5.0","pending":null})");
    for (Machine* m : {&alpha, &beta}) m->admin();
    ASSERT_EQ(alpha.pair(beta, beta.code()).status, 200);
    // The code is made on beta for alpha's fingerprint, and alpha hands it back when it starts the
    // sharing, so both machines have a part in it.
    Answer code = beta.call("POST", "/api/fleet/code", R"({"share_with":")" + alpha.fp() + "\"}");
    Answer started = alpha.call("POST", "/api/fleet/peers/" + beta.fp() + "/share",
                                R"({"code":")" + std::string(code.doc().at("code").as_string()) +
                                    R"(","keep":{"account/ann":"here"}})");
    ASSERT_EQ(started.status, 200) << started.body;
    spoolRelease(beta.server(), release, R"({"ok":true,"version":"1.5.0"})");
  }
  // alpha reads beta's facts now, with the release in them.
  void readBeta() {
    std::shared_ptr<fleetState> f = alpha.server().fleetReady();
    // alpha has paired with beta alone, so the front of its peers is beta.
    alpha.server().readPeer(base::context::Background(), *f, alpha.peers().front());
  }

  // 70003 bytes, well over the 20000 the Throttle lets through, so a fetch by that way has to
  // stall. The different ending would show up a copy cut short.
  const std::string release = std::string(70000, 'r') + "end";
  Machine alpha{"alpha", false, true, [](Config& c) { c.Version = "1.4.0"; }};
  Machine beta{"beta", false, true, [](Config& c) { c.Version = "1.5.0"; }};
};

TEST_F(Passing, ANewerReleaseIsFetchedCheckedAndStaged) {
  readBeta();
  Facts facts;
  ASSERT_TRUE(json::Unmarshal(alpha.peers().front().Facts, facts).ok());
  ASSERT_TRUE(facts.release) << alpha.peers().front().Facts;
  EXPECT_EQ(facts.release->version, "1.5.0");

  // No fingerprint is named in the body, so alpha has to find the peer with the newer release by
  // itself.
  Answer got = alpha.call("POST", "/api/upgrade/from-zevra", "{}");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "{\"ok\":true,\"version\":\"1.5.0\",\"files\":2}\n");
  EXPECT_EQ(alpha.brokerStandin().countOf("core.upgrade.stage"), 1u);
  // The staging is done under the name fleet, although an administrator's call set it off.
  EXPECT_EQ(alpha.brokerStandin().receivedOf("core.upgrade.stage")[0].Actor.User, "fleet");
  Server& a = alpha.server();
  EXPECT_EQ(slurp(spoolDir(a) + "/incoming.tar.gz"), release);
  auto [kept, usable] = readKept(a);
  EXPECT_TRUE(usable);
  EXPECT_EQ(kept.from, "beta");
  fetchedState rec = readFetched(a);
  EXPECT_EQ(rec.version, "1.5.0");
  EXPECT_EQ(rec.from_fp, beta.fp());
  EXPECT_EQ(rec.problem, "");
  EXPECT_EQ(alpha.audits("core.upgrade.fetch").front().Detail,
            "from beta, staged to be installed when somebody here agrees");

  base::json::Object view = fromZevras(a, base::context::Background(), "1.5.0");
  // alpha still runs 1.4.0, so beta's release is listed as an offer beside the note of where the
  // staged one came from.
  EXPECT_EQ(*json::Marshal(json::Value(view)),
            R"({"staged_from":"beta","offer":{"version":"1.5.0","from":"beta","fingerprint":")" + beta.fp() +
                R"(","declined":false,"problem":""}})");
}

// alpha reaches beta through a go-between that holds back beta's release
// after its first bytes. An automatic fetch gives way to an upload and
// records nothing against the version; one the administrator asked for is
// waited for, and an upload says so at once.
TEST_F(Passing, AnUploadMakesAnAutomaticFetchGiveWay) {
  readBeta();
  Server& a = alpha.server();
  std::shared_ptr<fleetState> f = a.fleetReady();
  // Only the address changes in the stored peer. The go-between copies bytes as they come, so
  // alpha still meets beta's own identity at the far end.
  auto through = [&](Throttle& t) {
    store::Peer b = alpha.peers().front();
    b.Address = t.address();
    ASSERT_TRUE(alpha.st().PutPeer(base::context::Background(), b).ok());
    ASSERT_TRUE(alpha.st().SetPeerShare(base::context::Background(), b.Fingerprint, "accounts").ok());
  };
  {
    // The limit counts everything beta sends on a connection, handshake and answer heads included,
    // so not even 20000 bytes of the release can get through.
    Throttle slow(beta.address(), 20000);
    through(slow);
    Result<std::optional<json::Value>> got = std::optional<json::Value>();
    std::thread automatic([&] { got = lookForRelease(a, base::context::Background(), *f, "", false); });
    // The upload must arrive while the fetch is in the middle of the body; sent any sooner, it
    // might meet no fetch at all.
    ASSERT_TRUE(testsupport::WaitFor([&] { return slow.stalled(); }));
    Answer up = alpha.call("POST", "/api/upgrade/upload", "a release");
    EXPECT_EQ(up.status, 200) << up.body;
    // Nothing has called letGo, so the fetch can only have ended because the upload made it stop,
    // not because the bytes came through.
    automatic.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "it gave way to an upload");
    EXPECT_EQ(readFetched(a).version, "") << "nothing recorded against the version";
  }
  {
    Throttle slow(beta.address(), 20000);
    through(slow);
    Answer asked;
    // The same fetch, this time asked for through the API, which is what makes the upload below
    // lose and not win.
    std::thread fetching([&] { asked = alpha.call("POST", "/api/upgrade/from-zevra", "{}"); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return slow.stalled(); }));
    Answer busy = alpha.call("POST", "/api/upgrade/upload", "a release");
    EXPECT_EQ(busy.status, 409) << busy.body;
    EXPECT_THAT(busy.body, HasSubstr("a release is being fetched from beta"));
    // The refused upload must have left the fetch alone: once the bytes flow again it runs to its
    // end and stages the release.
    slow.letGo();
    fetching.join();
    EXPECT_EQ(asked.body, "{\"ok\":true,\"version\":\"1.5.0\",\"files\":2}\n");
  }
}

TEST_F(Passing, ACorruptedKeptCopyIsRefused) {
  readBeta();
  std::string bad = release;
  // The length stays the same and beta's record still describes the good bytes, so only the
  // checksum can give the change away.
  bad[10] = 'X';
  std::ofstream(keptPath(beta.server()), std::ios::trunc) << bad;
  Answer got = alpha.call("POST", "/api/upgrade/from-zevra", R"({"fingerprint":")" + beta.fp() + "\"}");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body,
            "{\"ok\":false,\"problem\":\"what arrived is not what it said it would send (its size or checksum "
            "differs)\"}\n");
  // The check comes before staging, so the broker is never handed the bad bytes.
  EXPECT_EQ(alpha.brokerStandin().countOf("core.upgrade.stage"), 0u);
  EXPECT_FALSE(exists(spoolDir(alpha.server()) + "/incoming.tar.gz"));
  EXPECT_FALSE(exists(spoolDir(alpha.server()) + "/incoming.tar.gz.part"));
  EXPECT_EQ(readFetched(alpha.server()).problem,
            "what arrived is not what it said it would send (its size or checksum differs)");

  // A named machine with nothing newer, and one that only sees.
  Answer none = alpha.call("POST", "/api/upgrade/from-zevra", R"({"fingerprint":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(none.doc().at("problem").as_string(), "that zevra has no newer release for this one");
  // Changed in beta's store, not alpha's: the side that gives the release decides by its own
  // record of what it shares.
  ASSERT_TRUE(beta.st().SetPeerShare(base::context::Background(), alpha.fp(), "see").ok());
  Answer refused = alpha.fleetCall(beta, "GET", "/fleet/v1/release");
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("\"not_sharing\""));
}

TEST_F(Passing, NothingIsOfferedWhileAnUpgradeAwaitsConfirmation) {
  beta.brokerStandin().result("core.upgrade.state",
                              R"({"version":"1.5.0","pending":{"version":"1.5.0","confirmed":false}})");
  Answer refused = alpha.fleetCall(beta, "GET", "/fleet/v1/release");
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr(R"({"error":{"code":"no_release","message":"This zevra has no release to pass on."}})"));
  // The pending entry is still there and only its confirmed flag has changed, so the flag decides
  // and not the presence of the entry.
  beta.brokerStandin().result("core.upgrade.state",
                              R"({"version":"1.5.0","pending":{"version":"1.5.0","confirmed":true}})");
  Answer served = alpha.fleetCall(beta, "GET", "/fleet/v1/release");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, release);
  // The body is the bare archive, so the version travels in a header.
  EXPECT_EQ(served.header.Get("X-Zevra-Release"), "1.5.0");
}

// Eleven peers announce a release to a machine on 1.3.0, and only three of them make an offer. The
// others fail on one point each: a version before 1.3.0, a size of nothing or one byte over 256
// MiB, a checksum of 63 characters, or text that is no acceptable version.
TEST(ReleaseOffers, OrderAndLimitsOfWhatPeersAnnounce) {
  Machine m("alpha", false, false, [](Config& c) { c.Version = "1.3.0"; });
  const std::string sum(64, 'a');
  struct {
    std::string name, version;
    int64_t size;
    std::string sha;
  } peers[] = {
      {"a-old", "1.4.0", 10, sum}, {"b-new", "1.5.0", 10, sum},  {"c-new", "1.5.0", 10, sum},
      {"d-rc", "1.3.0~rc1", 10, sum}, {"e-empty", "1.6.0", 0, sum}, {"f-huge", "1.6.0", 268435457, sum},
      {"g-short", "1.6.0", 10, std::string(63, 'a')},
      // What is not a version is no offer, however it sorts.
      {"h-line", "1.7.0\nfleet: passed release 9 on to x", 10, sum}, {"i-escape", "1.7.0\x1b[2J", 10, sum},
      {"j-word", "latest", 10, sum}, {"k-long", "1." + std::string(70, '9'), 10, sum},
  };
  int i = 0;
  for (const auto& p : peers) {
    store::Peer rec;
    // The last character differs for every peer, which keeps the fingerprints apart in the store.
    rec.Fingerprint = std::string(63, 'b') + static_cast<char>('0' + i++);
    rec.Name = p.name;
    rec.Cert = "x";
    rec.Address = "127.0.0.1:1";
    rec.PairedAt = base::time::Unix(1);
    ASSERT_TRUE(m.st().PutPeer(base::context::Background(), rec).ok());
    ASSERT_TRUE(m.st().SetPeerShare(base::context::Background(), rec.Fingerprint, "accounts").ok());
    Facts f;
    f.name = p.name;
    f.release = FactRelease{p.version, buildArch(), p.size, p.sha};
    // Stored with the present time, so these facts count as fresh, unlike the stale ones in the
    // release look test.
    ASSERT_TRUE(m.st().PeerSeen(base::context::Background(), rec.Fingerprint, p.name, "", *json::Marshal(f),
                                m.server().now()).ok());
  }
  std::vector<std::string> order;
  for (const releaseOffer& o : releaseOffers(m.server(), base::context::Background(), *m.server().fleetReady(), false)) {
    order.push_back(o.peer.Name);
  }
  // The newest version comes first. The two peers with 1.5.0 were added in the order of both their
  // names and their fingerprints, so this does not show which of these settles a tie.
  EXPECT_EQ(order, (std::vector<std::string>{"b-new", "c-new", "a-old"}));
}

// A fetch whose peer sends its answer's head and a little of the body, then
// nothing more, ends once a window passes with less than the floor moved,
// and leaves no parts in the spool.
TEST_F(Spool, AFetchThatMovesTooLittleIsGivenUp) {
  Result<http::ListenerPtr> ln = http::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // Kept outside the thread so that the connection can stay open after the thread ends. A closed
  // one would end the fetch as a broken body and not as a slow one.
  http::Conn served;
  std::thread peer([&] {
    Result<http::Conn> c = (*ln)->Accept();
    if (!c.ok()) return;
    served = *c;
    char buf[4096];
    (void)served.Read(buf, sizeof buf);
    (void)served.Write(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n") + std::string(100, 'r'));
  });
  Result<http::Conn> raw = http::Dial(base::context::Background(), "tcp", (*ln)->Address().address);
  ASSERT_TRUE(raw.ok());
  fleetConn conn{*raw, {}};
  Result<std::unique_ptr<spooled>> sp = openSpooled(s);
  ASSERT_TRUE(sp.ok());
  // Bounded, so that a fetch that is never given up fails here rather
  // than hangs.
  base::context::Scoped within(base::context::WithTimeout(base::context::Background(), 120 * base::time::kSecond));
  // The 1 MiB limit is above the 100000 bytes announced, so it cannot be what stops the fetch.
  // Head and body together come to 143 bytes, far below the 1024 wanted in each second.
  Result<fetched> got = fleetFetch(within, conn, "/fleet/v1/release", **sp, 1 << 20,
                                   movingFloor{1024, base::time::kSecond});
  peer.join();
  (void)served.Close();
  (void)(*ln)->Close();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "it sent less than 1 KiB in 1 seconds, so the fetch was given up");
  (*sp)->abort();
  EXPECT_TRUE(parts().empty());
}

// An upload never clears the wait before a peer's failed version is
// fetched again; the record of one fetched whole it replaces.
TEST(ReleaseUpload, KeepsTheHoldOffOfAFailedVersion) {
  struct {
    std::string problem;
    bool kept;
  } cases[] = {{"it sent less than 4 KiB in 60 seconds, so the fetch was given up", true}, {"", false}};
  for (const auto& c : cases) {
    // A new machine for each case, so that the record of the first cannot reach the second.
    Machine m("alpha", false, true, [](Config& cfg) { cfg.Version = "1.4.0"; });
    m.admin();
    m.brokerStandin().result("core.upgrade.stage", R"({"ok":true,"version":"1.6.0"})");
    fetchedState st;
    st.version = "1.5.0";
    st.from = "beta";
    st.from_fp = std::string(64, 'b');
    st.at = m.server().now().UTC();
    st.problem = c.problem;
    // No spool has been opened on this machine yet, so the directory is made here before the
    // record is written into it.
    std::filesystem::create_directories(spoolDir(m.server()));
    writeFetched(m.server(), st);
    // writeFetched reports nothing, so the record is read back first; otherwise one that was never
    // written would look like one the upload had cleared.
    ASSERT_EQ(readFetched(m.server()).version, "1.5.0");
    Answer up = m.call("POST", "/api/upgrade/upload", "a release");
    ASSERT_EQ(up.status, 200) << up.body;
    fetchedState after = readFetched(m.server());
    EXPECT_EQ(after.version, c.kept ? "1.5.0" : "") << c.problem;
    EXPECT_EQ(after.problem, c.kept ? c.problem : "") << c.problem;
  }
}

// A sharing peer of the test's own, whose fleet endpoint answers every
// facts read with the text given. The release look asks it (its stored
// facts are stale) and keeps what a facts read would: cleaned, bounded,
// and no offer of a version that is not one.
TEST(ReleaseLook, APeersFactsAreCleanedAndBoundedAsAFactsReadsAre) {
  Machine m("alpha", false, false, [](Config& c) { c.Version = "1.3.0"; });
  testsupport::TempDir dir("peer");
  Result<fleet::Identity> id = fleet::LoadOrCreate(dir.File("id"));
  ASSERT_TRUE(id.ok());
  std::string answer;
  // Guards answer, which the test changes between cases while the handler reads it on the server's
  // side.
  std::mutex mu;
  http::Server peer;
  auto cfg = std::make_shared<base::tls::ServerConfig>();
  cfg->certificates = {id->Cert};
  // The caller has to show a certificate, but it need not come from a known authority.
  cfg->client_auth = base::tls::ClientAuth::kRequireAnyClientCert;
  cfg->min_version = base::tls::Version::kTLS13;
  cfg->next_protos = {"http/1.1"};
  peer.tls = cfg;
  peer.error_log = base::log::Logger::Discard();
  peer.handler = [&](http::ResponseWriter& w, http::Request&) {
    std::lock_guard<std::mutex> lock(mu);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(answer);
  };
  Result<http::ListenerPtr> ln = http::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string addr = (*ln)->Address().address;
  std::thread serving([&, l = *ln] { (void)peer.ServeTLS(l); });
  store::Peer rec;
  // The stored fingerprint and certificate are those the endpoint serves with, so alpha finds the
  // peer it has on record.
  rec.Fingerprint = id->Fingerprint;
  rec.Cert = id->Leaf.Der();
  rec.Name = "racer";
  rec.Address = addr;
  rec.PairedAt = base::time::Unix(1);
  ASSERT_TRUE(m.st().PutPeer(base::context::Background(), rec).ok());
  ASSERT_TRUE(m.st().SetPeerShare(base::context::Background(), rec.Fingerprint, "accounts").ok());

  // The padding sets the size of the facts, and the status title carries an escape sequence in
  // every case, so cleaning is put to the test even where the version is good.
  auto facts = [&](const std::string& name, const std::string& version, size_t padding) {
    Facts f;
    f.name = name;
    f.fingerprint = id->Fingerprint;
    f.version = "1.6.0";
    f.status = FactStatus{"bad", "Broken\x1b[31m", {std::string(padding, 'p')}};
    f.release = FactRelease{version, buildArch(), 10, std::string(64, 'a')};
    return *json::Marshal(f);
  };
  // Being stored and being offered are judged apart: facts with a bad version are still kept,
  // cleaned, while facts over the bound are dropped whole and the old ones stay.
  struct {
    std::string name;
    std::string answer;
    bool stored;     // the facts were kept
    bool offered;    // a release is offered
  } cases[] = {
      {"clean", facts("racer", "1.6.0", 10), true, true},
      {"over the bound", facts("racer", "1.6.0", 70 * 1024), false, false},
      {"a line in the version", facts("racer\nfleet: forged", "1.6.0\nfleet: passed release 9 on to x", 10), true,
       false},
      {"an escape in the version", facts("racer", "1.6.0\x1b[2J", 10), true, false},
  };
  std::shared_ptr<fleetState> f = m.server().fleetReady();
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      answer = c.answer;
    }
    // Stale stored facts, so that the look asks.
    ASSERT_TRUE(m.st().PeerSeen(base::context::Background(), rec.Fingerprint, "racer", "", "{}",
                                base::time::Unix(1000)).ok());
    std::vector<releaseOffer> offers = releaseOffers(m.server(), base::context::Background(), *f, true);
    EXPECT_EQ(offers.size(), c.offered ? 1u : 0u) << c.name;
    const std::string kept = m.peers().front().Facts;
    if (!c.stored) {
      // Compared inside EXPECT_TRUE, so a failure prints the number of bytes and not some 70 KiB
      // of padding.
      EXPECT_TRUE(kept == "{}") << c.name << ": " << kept.size() << " bytes kept";
      continue;
    }
    Facts got;
    ASSERT_TRUE(json::Unmarshal(kept, got).ok()) << c.name;
    EXPECT_LE(kept.size(), kMostFacts) << c.name;
    for (const std::string& text : {got.name, got.status.title, got.release ? got.release->version : ""}) {
      // Cleaning a text a second time must change nothing, which shows that the stored one was
      // already clean and within its length.
      EXPECT_EQ(text, cleanText(text, kPeerText)) << c.name;
      EXPECT_EQ(text.find_first_of("\n\x1b"), std::string::npos) << c.name;
    }
  }
  (void)peer.Close();
  // Closing the server makes ServeTLS return, and the thread must be joined before the locals it
  // refers to go away.
  serving.join();
}

}  // namespace
}  // namespace zevra::api

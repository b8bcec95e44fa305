// Home card streams served to machines that see this one.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fleet/fleet.h"
#include "internal/api/fleet/machine_test.h"
#include "internal/base/json/value.h"
#include "internal/base/sync/sync.h"
#include "internal/testsupport/wait.h"

namespace zevra::api {
namespace {

namespace json = base::json;
using testing::HasSubstr;

// One card stream as the asking machine reads it, line by line on a task.
class CardStream {
 public:
  // Sends the request and takes the status before the reader starts. far, when given, asks on
  // behalf of another machine. If the request fails, status stays 0 and no reader runs.
  CardStream(const Machine& from, const Machine& to, const std::string& far = "") {
    client_.tls = fleetClientTLS(from.id(), "");
    client_.disable_keep_alives = true;
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    cancel_ = cancel;
    auto req = http::NewRequest(ctx, "GET", "https://" + to.address() + "/fleet/v1/cards", http::Body());
    EXPECT_TRUE(req.ok());
    if (!far.empty()) req->header.Set("X-Fleet-For", far);
    auto resp = client_.Do(*req);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
    if (!resp.ok()) return;
    status = resp->status_code;
    resp_ = *resp;
    reader_ = std::thread([this] {
      std::string pending;
      char buf[4096];
      for (;;) {
        Result<size_t> n = resp_.body.Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        pending.append(buf, *n);
        // A read may bring several lines or part of one. From "{}" with its newline and then "{",
        // the first goes out and "{" waits for the next read.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          lines_.TrySend(pending.substr(0, nl));
        }
      }
      // Text with no closing newline is passed on too, so a plain refusal can be read with next().
      if (!pending.empty()) lines_.TrySend(pending);
      lines_.Close();
    });
  }
  ~CardStream() {
    // The request's end stops the reader's read; then the body can close.
    cancel_();
    // There is no thread to join when the request failed. A running one must be joined here, as
    // destroying a joinable thread ends the program.
    if (reader_.joinable()) reader_.join();
    (void)resp_.body.Close();
  }
  // The next line; none once the stream has ended.
  std::optional<std::string> next() {
    // Real time, not the fake clock: a stalled stream gives none after 20 s instead of hanging the
    // test.
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), 20 * base::time::kSecond);
    std::optional<std::string> line = lines_.Recv(ctx);
    cancel();
    return line;
  }
  std::optional<std::string> tryNext() { return lines_.TryRecv(); }

  int status = 0;

 private:
  http::Client client_;
  base::context::CancelFunc cancel_;
  http::Response resp_;
  std::thread reader_;
  // Room for 1024 lines, as the reader uses TrySend and does not wait for the test to take them.
  base::sync::Channel<std::string> lines_{1024};
};

// Only alpha, which serves the stream, runs on the fake clock, so the test decides when heartbeats
// fall due.
TEST(CardStreams, CatalogueHeartbeatsAndTheEnd) {
  base::time::FakeClock clock;
  Machine alpha("alpha", false, false, [&](Config& c) { c.Clock = &clock; });
  Machine beta("beta");
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);

  CardStream stream(beta, alpha);
  ASSERT_EQ(stream.status, 200);
  std::optional<std::string> first = stream.next();
  ASSERT_TRUE(first);
  json::Value v;
  ASSERT_TRUE(json::Unmarshal(*first, v).ok()) << *first;
  std::vector<std::string> keys;
  for (const json::Value& e : v.at("catalog").as_array()) keys.push_back(std::string(e.at("key").as_string()));
  EXPECT_THAT(keys, testing::Contains("core/health"));
  EXPECT_THAT(keys, testing::Not(testing::Contains("core/changes"))) << "an audit card";
  EXPECT_THAT(keys, testing::Not(testing::Contains("core/activity")));

  // Heartbeats come on the stream's own ticker.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // Advanced on each try, because the stream sets its due time when it gets there and a single
    // jump of 15 s could come too early. Lines that carry cards are passed over until a bare {}
    // comes.
    clock.Advance(base::time::kSecond);
    std::optional<std::string> line = stream.tryNext();
    return line && *line == "{}";
  }));

  // Unpairing ends the stream at once.
  ASSERT_EQ(alpha.call("DELETE", "/api/fleet/peers/" + beta.fp()).status, 200);
  // Polled under the lock until no entry is left in serving.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::optional<std::string> line = stream.tryNext();
    std::shared_ptr<fleetState> f = alpha.server().fleetReady();
    std::lock_guard<std::mutex> lock(f->peerHome.mu);
    return f->peerHome.serving.empty();
  }));
}

// Unpairing ends what is served to the machine before it is told: here
// the telling reaches a listener that never answers, and what alpha serves
// beta is looked at once the telling has connected.
TEST(CardStreams, UnpairingEndsTheStreamBeforeThePeerIsTold) {
  Machine alpha("alpha"), beta("beta");
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
  CardStream stream(beta, alpha);
  ASSERT_EQ(stream.status, 200);
  ASSERT_TRUE(stream.next());

  Result<http::ListenerPtr> silent = http::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  store::Peer b = alpha.peers().front();
  // Alpha's record of beta now points at the silent listener, so the telling goes there and not to
  // the real beta.
  b.Address = (*silent)->Address().address;
  ASSERT_TRUE(alpha.st().PutPeer(base::context::Background(), b).ok());
  // On its own thread, since the call stays busy with the telling while this test looks at the
  // streams.
  std::thread unpairing([&] {
    Answer gone = alpha.call("DELETE", "/api/fleet/peers/" + beta.fp());
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_FALSE(gone.doc().at("told").as_bool());
  });
  // Returns once alpha has connected, which fixes the moment at which serving must already be
  // empty.
  Result<http::Conn> telling = (*silent)->Accept();
  ASSERT_TRUE(telling.ok());
  {
    std::shared_ptr<fleetState> f = alpha.server().fleetReady();
    std::lock_guard<std::mutex> lock(f->peerHome.mu);
    EXPECT_TRUE(f->peerHome.serving.empty()) << "still served while it is being told";
  }
  (void)telling->Close();
  // With the connection closed the telling fails, so the call can finish and answer with told as
  // false.
  unpairing.join();
  (void)(*silent)->Close();
}

TEST(CardStreams, OnePerAskerAndAtMost32Relayed) {
  Machine alpha("alpha"), beta("beta");
  alpha.admin();
  beta.admin();
  ASSERT_EQ(beta.pair(alpha, alpha.code()).status, 200);
  std::vector<std::unique_ptr<CardStream>> relayed;
  for (int i = 0; i < 32; ++i) {
    char far[65];
    // 64 hex digits and the terminator fill the 65 bytes. Counting from 1 to 32 gives each stream
    // its own key, so none replaces another.
    std::snprintf(far, sizeof far, "%064x", i + 1);
    relayed.push_back(std::make_unique<CardStream>(beta, alpha, far));
    ASSERT_EQ(relayed.back()->status, 200);
    // Waiting for the first line shows that the stream is being served, not merely accepted.
    ASSERT_TRUE(relayed.back()->next());
  }
  // The 33rd relayed stream, under a key not used above, so it meets the limit rather than taking
  // over a stream.
  CardStream over(beta, alpha, std::string(64, 'e'));
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.next().value_or(""), "too many");
  CardStream own(beta, alpha);
  EXPECT_EQ(own.status, 200) << "a stream for itself is not counted";
  ASSERT_TRUE(own.next());

  // A second stream under the same key ends the first.
  CardStream again(beta, alpha);
  ASSERT_TRUE(again.next());
  // Lines sent before the takeover may still be queued, so they are read off until the stream
  // ends.
  for (;;) {
    std::optional<std::string> line = own.next();
    if (!line) break;
  }
  std::shared_ptr<fleetState> f = alpha.server().fleetReady();
  std::lock_guard<std::mutex> lock(f->peerHome.mu);
  // 32 relayed streams and one of beta's own. It would be 32 if the replaced stream had removed
  // its successor's entry on the way out.
  EXPECT_EQ(f->peerHome.serving.size(), 33u);
}

}  // namespace
}  // namespace zevra::api

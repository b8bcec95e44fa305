#include "internal/broker/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker {
namespace {

namespace net = base::net;
using base::time::kMinute;
using base::time::kSecond;

// A broker stand-in on a Unix socket: every request frame gets the answer
// the test's handler makes. It counts connections accepted and ended by
// the client, and can be restarted as the real broker is.
class FakeBroker {
 public:
  using Handler = std::function<std::optional<proto::Response>(const proto::Request&)>;

  explicit FakeBroker(std::string path) : path_(std::move(path)) { start(); }
  ~FakeBroker() { stop(); }

  void setHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  int accepted() const { return accepted_.load(); }
  int endedByPeer() const { return ended_.load(); }

  // Closes the listener and every connection, then listens afresh.
  void restart() {
    stop();
    start();
  }

  // Waits until n connections have been accepted. A client's dial
  // succeeds from the listen queue, before the accept here has returned,
  // so a call that failed says nothing about the count yet.
  bool waitAccepted(int n) {
    return testsupport::WaitFor([&] { return accepted_.load() >= n; });
  }

  // Waits until n connections have been ended by the client.
  bool waitEnded(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_.load() >= n; });
  }

  void stop() {
    if (!accept_.joinable()) return;
    (void)ln_.Close();
    accept_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (net::Conn* c : conns_) (void)c->Close();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  void start() {
    auto ln = net::Listen("unix", path_);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    ln_ = std::move(*ln);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_.Accept();
        if (!c.ok()) return;
        ++accepted_;
        workers_.emplace_back([this, conn = std::move(*c)]() mutable { serve(conn); });
      }
    });
  }

  void serve(net::Conn& conn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(&conn);
    }
    for (;;) {
      proto::Request req;
      base::errors::Error err = proto::ReadFrame(conn, req);
      if (!err.ok()) {
        if (errors::Is(err, base::fs::ErrEOF)) ++ended_;
        break;
      }
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        h = handler_;
      }
      std::optional<proto::Response> resp = h(req);
      if (!resp) break;
      if (!proto::WriteFrame(conn, *resp).ok()) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    conns_.remove(&conn);
    cv_.notify_all();
  }

  const std::string path_;
  net::Listener ln_;
  std::thread accept_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<net::Conn*> conns_;
  Handler handler_ = [](const proto::Request& req) {
    proto::Response r;
    r.ID = req.ID;
    r.OK = true;
    r.Result = json::Raw(R"({"pong":true,"actor":")" + req.Actor.User + R"("})");
    return std::optional<proto::Response>(r);
  };
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
};

// The plainest answer: done, with no result.
std::optional<proto::Response> done(const proto::Request& q) {
  proto::Response r;
  r.ID = q.ID;
  r.OK = true;
  return r;
}

// Holds every request it gets until the test lets go, or until `together`
// of them have arrived; then answers each as done.
class HeldAnswers {
 public:
  explicit HeldAnswers(int together = std::numeric_limits<int>::max()) : together_(together) {}

  FakeBroker::Handler handler() {
    return [this](const proto::Request& q) {
      std::unique_lock<std::mutex> lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || held_ >= together_; });
      return done(q);
    };
  }
  // Waits until n requests have arrived.
  bool heldAt(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= n; });
  }
  // Lets the held requests and every later one through, or (false) holds
  // the later ones again.
  void letGo(bool go = true) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = go;
    cv_.notify_all();
  }

 private:
  const int together_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    path_ = dir_ + "/broker.sock";
    broker_ = std::make_unique<FakeBroker>(path_);
    client_ = NewClient(path_, Duration(), ClientOptions{&clock_});
  }
  void TearDown() override {
    client_.reset();
    broker_.reset();
  }

  errors::Error ping(const Context& ctx = base::context::Background()) {
    return client_->Call(ctx, "core.ping", std::nullopt, nullptr, actor_);
  }

  base::time::FakeClock clock_;
  proto::Actor actor_{"admin", 1, "", "", "req-1"};
  testsupport::TempDir tmp_{"broker-client"};
  std::string dir_;
  std::string path_;
  std::unique_ptr<FakeBroker> broker_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, CallSendsTheRequestAndDecodesTheResult) {
  proto::Request seen;
  broker_->setHandler([&](const proto::Request& req) {
    seen = req;
    proto::Response r;
    r.ID = req.ID;
    r.OK = true;
    r.Result = json::Raw(R"({"echo":)" + (req.Args.empty() ? "null" : req.Args.text()) + "}");
    return std::optional<proto::Response>(r);
  });
  struct Args {
    std::string note = "hi";
    void JsonFields(json::Fields& f) { f("note", note); }
  };
  std::map<std::string, json::Value> out;
  ASSERT_TRUE(client_->Call(base::context::Background(), "core.ping", Args{}, &out, actor_).ok());
  EXPECT_EQ(seen.Verb, "core.ping");
  EXPECT_EQ(seen.Args.text(), R"({"note":"hi"})");
  EXPECT_EQ(seen.Actor, actor_);
  EXPECT_EQ(seen.ID.size(), 16u);
  EXPECT_EQ(seen.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(json::Value(out.at("echo")).as_object().at("note").as_string(), "hi");

  // No arguments: the request has no `args` at all.
  json::Raw raw;
  ASSERT_TRUE(client_->Call(base::context::Background(), "core.ping", std::nullopt, &raw, actor_).ok());
  EXPECT_TRUE(seen.Args.empty());
  const std::string first_id = seen.ID;
  ASSERT_TRUE(client_->CallRaw(base::context::Background(), "core.ping", json::Raw("null"), nullptr, actor_).ok());
  EXPECT_EQ(seen.Args.text(), "null");
  EXPECT_NE(seen.ID, first_id);
}

TEST_F(ClientTest, Answers) {
  struct Case {
    const char* name;
    std::function<proto::Response(const proto::Request&)> answer;
    const char* want;  // "" for no failure
  };
  const Case cases[] = {
      {"ok without result",
       [](const proto::Request& q) {
         proto::Response r;
         r.ID = q.ID;
         r.OK = true;
         return r;
       },
       ""},
      {"broker error kept",
       [](const proto::Request& q) {
         proto::Response r;
         r.ID = q.ID;
         r.Error = proto::Error{"EDENIED", "verb x is not available to module net"};
         return r;
       },
       "EDENIED: verb x is not available to module net"},
      {"failure without detail",
       [](const proto::Request& q) {
         proto::Response r;
         r.ID = q.ID;
         return r;
       },
       "EFAILED: broker reported failure with no detail"},
      {"another request's answer",
       [](const proto::Request&) {
         proto::Response r;
         r.ID = "0000000000000000";
         r.OK = true;
         return r;
       },
       "EINTERNAL: broker response id mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker_->setHandler([&](const proto::Request& q) { return std::optional<proto::Response>(c.answer(q)); });
    std::map<std::string, json::Value> out{{"kept", json::Value(1)}};
    errors::Error err = client_->Call(base::context::Background(), "core.ping", std::nullopt, &out, actor_);
    EXPECT_EQ(!err.ok() ? err.message() : "", c.want);
    EXPECT_EQ(out.size(), 1u);  // the target is left alone
    if (!err.ok()) {
      ASSERT_NE(errors::AsOuter<proto::Error>(err), nullptr);
    }
    EXPECT_FALSE(IsUnavailable(err));
  }
}

// A change the broker made but could not record comes back as a failure
// with the change's result beside it, which the caller still needs.
TEST_F(ClientTest, AFailureWithAResultLeavesTheResult) {
  broker_->setHandler([](const proto::Request& q) {
    proto::Response r;
    r.ID = q.ID;
    r.Result = json::Raw(R"({"token":"t0k"})");
    r.Error = proto::Error{"EFAILED", "the change was made, but the broker's audit log could not record it: full"};
    return std::optional<proto::Response>(r);
  });
  json::Raw out;
  errors::Error err = client_->CallRaw(base::context::Background(), "fw.ruleset.commit", json::Raw(), &out, actor_);
  EXPECT_EQ(err.message(), "EFAILED: the change was made, but the broker's audit log could not record it: full");
  EXPECT_EQ(out.text(), R"({"token":"t0k"})");
}

TEST_F(ClientTest, MissingSocketIsUnavailableAtOnce) {
  broker_.reset();
  errors::Error err = ping();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(IsUnavailable(err));
  EXPECT_TRUE(IsUnavailable(base::format::Errorf("health: %w", err)));
  EXPECT_EQ(err.message().rfind("EUNAVAIL: broker unreachable: ", 0), 0u) << err.message();
}

TEST_F(ClientTest, RetriesOnceAfterTheBrokerRestarted) {
  ASSERT_TRUE(ping().ok());
  ASSERT_EQ(broker_->accepted(), 1);
  broker_->restart();
  ASSERT_TRUE(ping().ok());
  EXPECT_EQ(broker_->accepted(), 2);
  ASSERT_TRUE(ping().ok());
  EXPECT_EQ(broker_->accepted(), 2);  // the fresh connection was pooled
}

TEST_F(ClientTest, RestartEmptiesThePool) {
  // Two connections in the pool.
  HeldAnswers two(2);
  broker_->setHandler(two.handler());
  std::thread a([&] { EXPECT_TRUE(ping().ok()); });
  std::thread b([&] { EXPECT_TRUE(ping().ok()); });
  a.join();
  b.join();
  ASSERT_EQ(broker_->accepted(), 2);
  broker_->restart();
  broker_->setHandler(done);
  // The first stale connection fails, the other one is dropped with it,
  // and the retry dials; the next calls use that one connection.
  ASSERT_TRUE(ping().ok());
  ASSERT_TRUE(ping().ok());
  EXPECT_EQ(broker_->accepted(), 3);
}

TEST_F(ClientTest, ADroppedFreshConnectionIsNotRetried) {
  broker_->setHandler([](const proto::Request&) { return std::optional<proto::Response>(); });
  errors::Error err = ping();
  EXPECT_TRUE(IsUnavailable(err));
  EXPECT_EQ(err.message().rfind("EUNAVAIL: broker read failed: ", 0), 0u) << err.message();
  EXPECT_EQ(broker_->accepted(), 1);
}

// A broker that read the request and closed without answering may have
// done it: a changing call is not sent again, and says so; one that changes
// nothing is. The connection is a pooled one, where a close under an idle
// connection once counted as a restart.
TEST_F(ClientTest, AnAnswerLostAfterTheRequestWasReadIsNotSentAgainUnlessItChangesNothing) {
  struct Case {
    const char* name;
    const char* verb;
    bool mark;
    bool sent_again;
  };
  const Case cases[] = {
      {"a changing call", "fw.confirm", false, false},
      {"a call marked as changing nothing", "fw.state", true, true},
      {"a ping", "core.ping", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = NewClient(path_, Duration(), ClientOptions{&clock_});
    broker_->setHandler(done);
    ASSERT_TRUE(ping().ok());  // a connection in the pool
    std::atomic<int> seen{0};
    broker_->setHandler([&](const proto::Request& q) -> std::optional<proto::Response> {
      if (q.Verb != c.verb) return done(q);
      if (++seen == 1) return std::nullopt;  // read, and closed unanswered
      return done(q);
    });
    Context ctx = c.mark ? ChangesNothing(base::context::Background()) : base::context::Background();
    errors::Error err = client_->CallRaw(ctx, c.verb, json::Raw(), nullptr, actor_);
    if (c.sent_again) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(seen.load(), 2);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_TRUE(IsUnavailable(err));
      EXPECT_EQ(err.message().rfind("EUNAVAIL: the broker may have done it: fw.confirm was sent", 0), 0u)
          << err.message();
      EXPECT_EQ(seen.load(), 1);
    }
  }
}

// A pooled connection the broker closed while it was idle is found hung up
// before anything is written on it: a changing call goes on a fresh one,
// once, and is answered.
TEST_F(ClientTest, APooledConnectionClosedWhileIdleIsNotWrittenTo) {
  ASSERT_TRUE(ping().ok());
  ASSERT_EQ(broker_->accepted(), 1);
  std::atomic<int> seen{0};
  broker_->setHandler([&](const proto::Request& q) {
    ++seen;
    return done(q);
  });
  broker_->restart();
  errors::Error err = client_->CallRaw(base::context::Background(), "fw.confirm", json::Raw(), nullptr, actor_);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(broker_->accepted(), 2);
}

TEST_F(ClientTest, DeadlineMessageNamesTheLimit) {
  std::atomic<bool> release{false};
  broker_->setHandler([&](const proto::Request& q) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done(q);
  });
  struct Case {
    Duration with_timeout;  // zero: none
    const char* limit;
  };
  const Case cases[] = {{Duration(), "30s"}, {10 * kMinute, "10m0s"}, {5 * kSecond, "5s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The context's own deadline ends the wait; the message names the
    // limit the call had. The deadline leaves a loaded machine ample time
    // to dial and write, so that it is the read that it cuts short.
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), kSecond);
    Context call_ctx = c.with_timeout > Duration() ? broker::WithTimeout(ctx, c.with_timeout) : ctx;
    errors::Error err = ping(call_ctx);
    cancel();
    EXPECT_EQ(err.message(), std::string("EUNAVAIL: the broker did not answer core.ping within ") + c.limit +
                                 "; it may still be doing it");
  }
  // Timed-out calls are never retried: three calls, three connections.
  EXPECT_TRUE(broker_->waitAccepted(3));
  EXPECT_EQ(broker_->accepted(), 3);
  release = true;
  broker_.reset();  // the handler uses this test's locals
}

// A limit shorter than the client's own ends the call by itself, with no
// deadline of the context's to help it.
TEST_F(ClientTest, AShorterLimitEndsTheCall) {
  std::atomic<bool> release{false};
  broker_->setHandler([&](const proto::Request& q) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done(q);
  });
  errors::Error err = ping(broker::WithTimeout(base::context::Background(), kSecond));
  EXPECT_EQ(err.message(), "EUNAVAIL: the broker did not answer core.ping within 1s; it may still be doing it");
  release = true;
  broker_.reset();  // the handler uses this test's locals
}

// A call runs to its answer whatever becomes of its context, unless the
// context was marked for giving up: then its end ends the wait, and
// neither that call nor a later one on the marked context reaches the
// broker again.
TEST_F(ClientTest, OnlyACallMarkedForItIsGivenUpWhenItsContextEnds) {
  HeldAnswers held;
  broker_->setHandler(held.handler());
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "not marked");
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    // The call's own deadline, a context made from the marked one, is not
    // what gives it up: the marked one's end is.
    auto [call_ctx, stop] = base::context::WithTimeout(marked ? GiveUpWhenDone(ctx) : ctx, 10 * kMinute);
    std::promise<errors::Error> done;
    auto fut = done.get_future();
    std::thread t([&, call_ctx = call_ctx] { done.set_value(ping(call_ctx)); });
    EXPECT_TRUE(held.heldAt(marked ? 2 : 1));
    cancel();
    if (marked) {
      if (fut.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        errors::Error err = fut.get();
        EXPECT_TRUE(IsUnavailable(err)) << err.message();
        EXPECT_EQ(err.message(), "EUNAVAIL: the call of core.ping was given up: context canceled");
      } else {
        ADD_FAILURE() << "the call still waits for the broker";
      }
      // The broker's late answer finds the connection gone, and a call
      // on the ended context is given up before it is sent.
      const int before = broker_->accepted();
      EXPECT_EQ(ping(call_ctx).message(), "EUNAVAIL: the call of core.ping was given up: context canceled");
      EXPECT_EQ(broker_->accepted(), before);
      held.letGo();
      t.join();
    } else {
      // Still waiting for the broker, whose answer it then gets.
      EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      held.letGo();
      EXPECT_TRUE(fut.get().ok());
      t.join();
      held.letGo(false);
    }
    stop();
  }
  broker_.reset();  // the handler uses this test's locals
}

TEST_F(ClientTest, PoolKeepsAtMostFour) {
  HeldAnswers five(5);
  broker_->setHandler(five.handler());
  std::vector<std::thread> calls;
  for (int i = 0; i < 5; ++i) calls.emplace_back([&] { EXPECT_TRUE(ping().ok()); });
  for (auto& t : calls) t.join();
  EXPECT_EQ(broker_->accepted(), 5);
  ASSERT_TRUE(broker_->waitEnded(1));
  EXPECT_EQ(broker_->endedByPeer(), 1);

  // Four calls at once find four pooled connections.
  five.letGo();
  calls.clear();
  for (int i = 0; i < 4; ++i) calls.emplace_back([&] { EXPECT_TRUE(ping().ok()); });
  for (auto& t : calls) t.join();
  EXPECT_EQ(broker_->accepted(), 5);
}

TEST_F(ClientTest, OldPooledConnectionsAreReplaced) {
  ASSERT_TRUE(ping().ok());
  clock_.Advance(proto::kIdleLimit / 2 - kSecond);
  ASSERT_TRUE(ping().ok());
  EXPECT_EQ(broker_->accepted(), 1);
  clock_.Advance(proto::kIdleLimit / 2);
  ASSERT_TRUE(ping().ok());
  EXPECT_EQ(broker_->accepted(), 2);
  EXPECT_TRUE(broker_->waitEnded(1));
}

TEST_F(ClientTest, CallsAfterCloseStillWorkButAreNotPooled) {
  ASSERT_TRUE(ping().ok());
  ASSERT_TRUE(client_->Close().ok());
  ASSERT_TRUE(broker_->waitEnded(1));
  ASSERT_TRUE(ping().ok());
  EXPECT_EQ(broker_->accepted(), 2);
  EXPECT_TRUE(broker_->waitEnded(2));
}

TEST_F(ClientTest, PingDecodesTheMap) {
  auto r = client_->Ping(base::context::Background(), proto::Actor{"(allowance)", 0, "", "", ""});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->at("pong"), json::Value(true));
  EXPECT_EQ(r->at("actor").as_string(), "(allowance)");
}

}  // namespace
}  // namespace zevra::broker

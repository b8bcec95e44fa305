// Arbitrary bytes as what a relay answers the machine, over the TLS the
// client speaks to it: the first byte picks the exchange (the list of
// joined machines, a join, a leave, a dial to another machine, or the
// control connection the machine keeps), the rest is what the relay sends
// on it after the machine's first line. On the control connection every
// announcement is answered with a data connection, and a ping with a
// pong. Nothing may crash or hang; an exchange the relay refused or cut
// short fails; the control connection, once the relay's bytes end, is
// made again, and the client stops when asked.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/selfsigned.h"
#include "internal/base/context/context.h"
#include "internal/base/http/conn.h"
#include "internal/base/json/json.h"
#include "internal/base/tls/tls.h"
#include "internal/relay/relay.h"

namespace {

namespace relay = zevra::relay;
namespace http = zevra::base::http;
namespace tls = zevra::base::tls;
namespace context = zevra::base::context;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

const tls::Certificate& RelayCert() {
  static const tls::Certificate cert = zevra::fuzz::SelfSigned("relay.test");
  return cert;
}

const tls::Certificate& Identity() {
  static const tls::Certificate cert = zevra::fuzz::SelfSigned("home.test");
  return cert;
}

// The relay's side: one thread for each connection the client dials. The
// first control connection (or the one exchange asked for) gets the
// input's bytes; a later control connection ends the run; a data
// connection is closed after its first line.
class FakeRelay {
 public:
  FakeRelay(std::string said, context::CancelFunc stop) : said_(std::move(said)), stop_(std::move(stop)) {}
  ~FakeRelay() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : threads_) t.join();
  }

  // Called once the connection that got the input has ended; nothing once
  // cleared, and never after it is cleared.
  void OnEnd(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(end_mu_);
    ended_ = std::move(fn);
  }

  zevra::base::errors::Result<http::Conn> Dial() {
    auto pair = http::SocketPair();
    if (!pair.ok()) Fail("socket pair", pair.error().message());
    auto [client, relay_end] = *pair;
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, c = relay_end]() mutable { serve(c); });
    return client;
  }

 private:
  void serve(http::Conn raw) {
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->certificates = {RelayCert()};
    cfg->next_protos = {std::string(relay::kProtocol)};
    cfg->min_version = tls::Version::kTLS13;
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 10 * zevra::base::time::kSecond);
    auto t = tls::Server(ctx, raw, cfg);
    cancel();
    if (!t.ok()) return;
    relay::lineConn c(*t);
    auto hello_line = c.ReadLine();
    relay::Hello hello;
    if (!hello_line.ok() || !zevra::base::json::Unmarshal(*hello_line, hello).ok()) {
      (void)c.conn().Close();
      return;
    }
    if (hello.op == "data") {
      (void)c.conn().Close();
      return;
    }
    if (served_.exchange(true)) {
      // The client is back for more: enough.
      stop_();
      (void)c.conn().Close();
      return;
    }
    (void)c.conn().Write(said_);
    (void)c.conn().CloseWrite();
    // What the client says until it goes (pongs, blocks) is read and let go.
    char buf[4096];
    for (;;) {
      auto n = c.conn().Read(buf, sizeof buf);
      if (!n.ok()) break;
    }
    (void)c.conn().Close();
    std::lock_guard<std::mutex> lock(end_mu_);
    if (ended_) ended_();
  }

  const std::string said_;
  const context::CancelFunc stop_;
  std::mutex end_mu_;  // guards ended_
  std::function<void()> ended_;
  std::atomic<bool> served_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned what = data[0] % 5;
  const std::string said(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto [ctx, stop] = context::WithCancel(context::Background());
  auto fake = std::make_unique<FakeRelay>(said, stop);
  {
    relay::Client client;
    client.Relay = "relay.test";
    client.Identity = Identity();
    client.Roots = {RelayCert().chain[0]};
    client.Dial = [&fake](const context::Context& c, std::string_view,
                          std::string_view) -> zevra::base::errors::Result<http::Conn> {
      if (c.Done()) return c.Err();
      return fake->Dial();
    };
    switch (what) {
      case 0: {
        auto peers = client.Zevras(ctx);
        if (peers.ok() && said.find('\n') == std::string::npos) Fail("a list without its line end taken", said);
        break;
      }
      case 1: {
        auto err = client.Join(ctx, "abcd-2345", "home.example.net");
        if (err.ok() && said.find('\n') == std::string::npos) Fail("a join without its line end taken", said);
        break;
      }
      case 2:
        (void)client.Leave(ctx);
        break;
      case 3: {
        auto c = client.DialZevra(ctx, "Other.Example.Net.");
        if (c.ok()) {
          // What came behind the reply line is the stream's.
          char buf[4096];
          for (;;) {
            auto n = c->Read(buf, sizeof buf);
            if (!n.ok()) break;
          }
          (void)c->Close();
        }
        break;
      }
      default: {
        // The client would wait before it connects again: it is told to
        // at once.
        fake->OnEnd([&client] { client.Kick(); });
        client.Run(
            ctx, [] { return std::string("home.example.net"); }, [] { return true; },
            // Called from the client's own tasks, which may outlive Run.
            [](const relay::Conn& c) {
              http::Conn conn = c.conn;
              (void)conn.Close();
            });
        if (!ctx.Done()) Fail("the control connection ended before it was asked to", said);
        const relay::Status st = client.status();
        if (st.Connected) Fail("a client that stopped says it is connected", said);
        break;
      }
    }
    stop();
    fake->OnEnd({});
  }
  fake.reset();
  return 0;
}

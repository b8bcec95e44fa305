// The client against a small stand-in daemon on a Unix socket, which
// answers each connection as the test says and records what it read.
#include "internal/installer/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/net/net.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::installer {
namespace {

namespace net = base::net;
using base::context::Background;
using base::time::kMillisecond;
using base::time::kSecond;

// Serves one connection at a time with the given handler.
class StandinDaemon {
 public:
  using Handler = std::function<void(net::Conn&)>;
  // The socket is listening before the thread starts, so a client can connect as soon as the
  // constructor returns. A failure throws, which fails the test at once.
  explicit StandinDaemon(Handler h) : handler_(std::move(h)) {
    auto ln = net::ListenUnix(dir_.File("installer.sock"), 0600);
    if (!ln.ok()) throw std::runtime_error(ln.error().message());
    ln_ = std::move(*ln);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_.Accept();
        if (!c.ok()) return;
        // The connection lasts as long as the handler: when it returns, c goes out of scope and
        // the client sees the close.
        handler_(*c);
      }
    });
  }
  ~StandinDaemon() {
    (void)ln_.Close();
    // Closing the listener first is what ends the Accept loop; without it the join would wait
    // forever. A handler still running must also return by itself before the join can finish.
    thread_.join();
  }
  std::string path() const { return dir_.File("installer.sock"); }

 private:
  // Declared first, so the folder exists before the constructor body listens in it and is removed
  // only after the listener is gone.
  testsupport::TempDir dir_{"zevra-installer-client"};
  Handler handler_;
  net::Listener ln_;
  std::thread thread_;
};

// The request line the stand-in read.
std::string readRequest(net::Conn& c) {
  std::string got;
  char ch;
  // Reads one byte at a time so nothing after the newline is taken: a handler's later Read then
  // waits for the client's end. If the client closes early, the part read so far is returned.
  while (got.empty() || got.back() != '\n') {
    auto n = c.Read(&ch, 1);
    if (!n.ok() || *n == 0) break;
    got += ch;
  }
  return got;
}

// A failed write is ignored because some tests have the client leave in the middle of a line; what
// counts is what the client returns.
void send(net::Conn& c, const std::string& line) { (void)c.Write(line + "\n"); }

TEST(Client, ProgressInOrderThenTheOutput) {
  std::mutex mu;
  std::string request;
  StandinDaemon d([&](net::Conn& c) {
    send(c, R"({"ready":true})");
    std::string r = readRequest(c);
    {
      std::lock_guard lock(mu);
      request = r;
    }
    send(c, R"({"progress":"Reading lists"})");
    // An empty progress text and the bare {} below must both be skipped: five lines before the
    // final one, three reported.
    send(c, R"({"progress":""})");
    send(c, R"({"progress":"Downloading, 42%"})");
    send(c, R"({})");
    send(c, R"({"progress":"Installing curl"})");
    send(c, R"({"done":true,"out":"all done"})");
  });
  Client client(d.path());
  std::vector<std::string> seen;
  auto [out, err] = client.Apt(Background(), AptRequest{.Kind = "update"},
                               [&](const std::string& line) { seen.push_back(line); });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "all done");
  EXPECT_EQ(seen, (std::vector<std::string>{"Reading lists", "Downloading, 42%", "Installing curl"}));
  std::lock_guard lock(mu);
  // The whole line is compared, so it also shows that unset fields of the request are left out.
  EXPECT_EQ(request, "{\"op\":\"apt\",\"apt\":{\"kind\":\"update\"}}\n");
}

TEST(Client, ErrorsOfTheExchange) {
  testsupport::TempDir dir;
  // No socket file exists at this path, so the dial itself fails.
  Client nobody(dir.File("none.sock"));
  auto [out, err] = nobody.Configure(Background());
  EXPECT_TRUE(base::errors::Is(err, ErrUnreachable));
  EXPECT_EQ(out, ErrUnreachable.message());
  auto [meta, problem] = nobody.OpenBundle(Background(), "nas", {"wsdd2"});
  EXPECT_EQ(problem, ErrUnreachable.message());
  EXPECT_EQ(meta, Meta{});

  struct row {
    const char* name;
    std::vector<std::string> lines;  // empty: close without a word
    std::string want;
  };
  const std::string stopped = "the installer stopped answering before the job finished";
  // Rows that fail at the first line want ErrNotStarted, later ones the stopped, unreadable or job
  // error. The overlong row is valid JSON after 5000 spaces, 5014 bytes in all, so only the 4096
  // limit of kMaxReadyLine can refuse it.
  const std::vector<row> rows = {
      {"refused", {}, ErrNotStarted.message()},
      {"not ready", {R"({"ready":false})"}, ErrNotStarted.message()},
      {"ready is not JSON", {"ready"}, ErrNotStarted.message()},
      {"ready line too long", {std::string(5000, ' ') + R"({"ready":true})"}, ErrNotStarted.message()},
      {"ends before done", {R"({"ready":true})", R"({"progress":"x"})"}, stopped},
      {"not JSON", {R"({"ready":true})", "{"}, "the installer's answer could not be read"},
      {"failed job", {R"({"ready":true})", R"({"done":true,"out":"o","error":"E: no"})"}, "E: no"},
  };
  for (const row& r : rows) {
    // As the daemon does: the first line, then the request, then the rest.
    StandinDaemon d([&](net::Conn& c) {
      // Running out of lines closes the connection. With no lines at all the request is never
      // read, and the client gets ErrNotStarted whether its write or its read is what fails.
      for (size_t i = 0; i < r.lines.size(); ++i) {
        send(c, r.lines[i]);
        if (i == 0) readRequest(c);
      }
    });
    Client client(d.path());
    auto [o, e] = client.Configure(Background());
    EXPECT_EQ(e.message(), r.want) << r.name;
  }
}

TEST(Client, RefusalEndsAtOnceNotAfterTheReadyWait) {
  StandinDaemon d([](net::Conn&) {});
  Client client(d.path());
  // A ready wait no test could sit out: an answer means the close was seen.
  client.ReadyWait = 3600 * kSecond;
  auto [out, err] = client.Configure(Background());
  EXPECT_TRUE(base::errors::Is(err, ErrNotStarted)) << err.message();
}

TEST(Client, NoReadyLineWithinTheWait) {
  std::atomic<bool> release{false};
  // Holds the connection open without a word, so neither a close nor a line can end the call, only
  // the 100 ms wait.
  StandinDaemon d([&](net::Conn&) { testsupport::WaitFor([&] { return release.load(); }); });
  Client client(d.path());
  client.ReadyWait = 100 * kMillisecond;
  auto [out, err] = client.Configure(Background());
  release = true;
  EXPECT_TRUE(base::errors::Is(err, ErrNotStarted)) << err.message();
}

// Neither method takes a context, so BundleLimit alone ends these calls: the deadline shuts the
// socket down, the blocked read fails, and the context's error is reported in place of ErrStopped.
TEST(Client, BundleCheckAndCleanUpEndOnTheirOwnLimit) {
  std::atomic<int> ended{0};
  StandinDaemon d([&](net::Conn& c) {
    send(c, R"({"ready":true})");
    readRequest(c);
    char buf[16];
    auto n = c.Read(buf, sizeof buf);  // never answers; the client gives up
    if (!n.ok() || *n == 0) ++ended;
  });
  Client client(d.path());
  client.BundleLimit = 100 * kMillisecond;
  EXPECT_EQ(client.CheckBundle(), "context deadline exceeded");
  client.CleanBundle();
  // CleanBundle returns nothing, so its end is seen from the daemon's side: one ended connection
  // for each of the two calls.
  EXPECT_TRUE(testsupport::WaitFor([&] { return ended.load() == 2; }));
}

TEST(Client, ReplyLineOfSixteenMiBAndOneMore) {
  // {"done":true,"out":"xxx..."} padded to the size the row asks for.
  auto finalLine = [](size_t size) {
    const std::string head = R"({"done":true,"out":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // The limit counts the line without its newline: 16777216 bytes pass, and 16777217 make readLine
  // fail, which call reports as ErrStopped.
  for (size_t size : {kMaxReplyLine, kMaxReplyLine + 1}) {
    StandinDaemon d([&](net::Conn& c) {
      send(c, R"({"ready":true})");
      readRequest(c);
      send(c, finalLine(size));
    });
    Client client(d.path());
    auto [out, err] = client.Configure(Background());
    if (size == kMaxReplyLine) {
      EXPECT_TRUE(err.ok()) << err.message();
      // The JSON around the text takes 22 bytes, 20 before it and 2 after, so 16777194 of the
      // 16777216 are output.
      EXPECT_EQ(out.size(), size - 22);
    } else {
      EXPECT_EQ(err.message(), "the installer stopped answering before the job finished");
    }
  }
}

TEST(Client, CancelledCallerGetsItsContextsErrorAndTheDaemonSeesTheEnd) {
  std::atomic<bool> ended{false};
  std::atomic<bool> working{false};
  StandinDaemon d([&](net::Conn& c) {
    send(c, R"({"ready":true})");
    readRequest(c);
    send(c, R"({"progress":"Installing curl"})");
    // Set only once the request is read and progress sent, so the cancel lands in the middle of
    // the job and not during the dial or the ready wait.
    working = true;
    char buf[16];
    auto n = c.Read(buf, sizeof buf);  // the job runs until the client goes
    ended = !n.ok() || *n == 0;
  });
  Client client(d.path());
  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    testsupport::WaitFor([&] { return working.load(); });
    cancel();
  });
  auto [out, err] = client.Apt(ctx, AptRequest{.Kind = "install", .Packages = {"curl"}}, nullptr);
  canceller.join();
  // The read fails because of the shutdown, yet the caller must see its own cancellation and not
  // ErrStopped.
  EXPECT_TRUE(base::errors::Is(err, base::context::ErrCanceled)) << err.message();
  // Polled, since the handler's thread may notice the end only after Apt has returned.
  EXPECT_TRUE(testsupport::WaitFor([&] { return ended.load(); }));
}

TEST(Client, ResultsOfTheOtherOperations) {
  StandinDaemon d([](net::Conn& c) {
    send(c, R"({"ready":true})");
    std::string r = readRequest(c);
    // Each client call opens its own connection, so this handler runs once per call and picks the
    // reply by the op found in the request line; the OS call falls to the last branch.
    if (r.find("bundle.open") != std::string::npos) {
      send(c,
           R"({"done":true,"meta":{"format":1,"module":"nas","packages":["wsdd2"],"suite":"bookworm","components":["main"],"arch":"amd64"},"problem":"p"})");
    } else if (r.find("bundle.check") != std::string::npos) {
      send(c, R"({"done":true,"problem":"too old"})");
    } else if (r.find("upgrade") != std::string::npos) {
      send(c, R"({"done":true,"result":{"ok":true,"version":"1.2"}})");
    } else {
      send(c, R"({"done":true,"out":"x","os":{"restart":{"needed":true}}})");
    }
  });
  Client client(d.path());
  auto [meta, problem] = client.OpenBundle(Background(), "nas", {"wsdd2"});
  EXPECT_EQ(meta.Module, "nas");
  EXPECT_EQ(problem, "p");
  EXPECT_EQ(client.CheckBundle(), "too old");
  auto [result, uerr] = client.Upgrade(Background(), "confirm", "alice", base::json::Raw());
  EXPECT_TRUE(uerr.ok());
  // Both members of the result object, ok and version, come through.
  EXPECT_EQ(result.size(), 2u);
  auto [os, out, oerr] = client.OS(Background(), "check", nullptr);
  EXPECT_TRUE(os.Restart.Needed);
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace zevra::installer

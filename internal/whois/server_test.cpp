#include "internal/whois/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace zevra::whois {
namespace {

namespace errors = base::errors;
namespace net = base::net;

// Serves the master's end of a fresh pair on a thread; the test writes to
// and reads from the child's end.
class Served {
 public:
  Served() {
    auto pair = net::SocketPair();
    EXPECT_TRUE(pair.ok());
    child_ = std::move(pair->first);
    child_.SetReadTimeout(30 * base::time::kSecond);
    thread_ = std::thread([this, m = std::make_shared<net::Conn>(std::move(pair->second))] {
      ServeConn(std::move(*m), [this](int32_t pid) -> std::pair<std::string, bool> {
        ++asked_;
        if (pid == 4100) return {"api", true};
        if (pid == 4200) return {"mod-dns", true};
        return {"", false};
      });
    });
  }
  ~Served() {
    (void)child_.Close();
    thread_.join();
  }
  void Send(const std::string& text) { ASSERT_TRUE(child_.Write(text).ok()); }
  // Everything the master writes until it closes its end (a close with
  // unread input resets the connection instead of ending it).
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      errors::Result<size_t> n = child_.Read(buf, sizeof buf);
      if (!n.ok()) {
        EXPECT_FALSE(errors::Is(n.error(), net::ErrTimeout)) << "the master never closed its end";
        return out;
      }
      out.append(buf, *n);
    }
  }
  int asked() const { return asked_; }
  net::Conn& child() { return child_; }

 private:
  net::Conn child_;
  std::atomic<int> asked_{0};
  std::thread thread_;
};

TEST(ServeConn, AnswersEachLineInOrder) {
  Served s;
  // Three at once, one with a carriage return, one with a member the
  // master does not know, then the end of the child's side.
  s.Send("{\"pid\":4100}\n{\"pid\":4200,\"why\":\"x\"}\r\n{\"pid\":77}\n{}\n{\"pid\":0}\n{\"pid\":-5}\n");
  (void)s.child().CloseWrite();
  EXPECT_EQ(s.ReadToEnd(),
            "{\"child\":\"api\"}\n{\"child\":\"mod-dns\"}\n{\"child\":\"\"}\n{\"child\":\"\"}\n"
            "{\"child\":\"\"}\n{\"child\":\"\"}\n");
  // 0, -5 and the missing pid are nobody's without asking.
  EXPECT_EQ(s.asked(), 3);
}

TEST(ServeConn, EndsWithoutAnAnswerOnALineItCannotRead) {
  for (const std::string line : {"garbage\n", "\n", "{\"pid\":\"4100\"}\n", "{\"pid\":4294967296}\n",
                                 "{\"pid\":2147483648}\n", "[4100]\n", "{\"pid\":4100.5}\n", "4100\n"}) {
    SCOPED_TRACE(line);
    Served s;
    s.Send(line + "{\"pid\":4100}\n");
    EXPECT_EQ(s.ReadToEnd(), "");
  }
}

TEST(ServeConn, LineLimit) {
  // 64 KiB with the newline is the most a line may hold.
  const std::string padding = "{\"pid\":4100,\"pad\":\"";
  const std::string at_limit = padding + std::string(64 * 1024 - padding.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(at_limit.size(), 64u * 1024);
  {
    Served s;
    std::thread writer([&] { s.Send(at_limit); });
    char buf[64];
    errors::Result<size_t> n = s.child().Read(buf, sizeof buf);
    writer.join();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "{\"child\":\"api\"}\n");
  }
  {
    Served s;
    std::thread writer([&] { (void)s.child().Write("{\"pid\":4100,\"pad\":\"x" + at_limit.substr(padding.size())); });
    EXPECT_EQ(s.ReadToEnd(), "");
    writer.join();
  }
}

}  // namespace
}  // namespace zevra::whois

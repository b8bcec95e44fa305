#include "internal/base/http/conn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "gtest/gtest.h"

extern char** environ;

namespace zevra::base::http {
namespace {

// A program started while our sockets are open, which outlives them.
class Bystander {
 public:
  Bystander() {
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "exec sleep 60";
    char* argv[] = {sh, c, cmd, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  }
  ~Bystander() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
};

// Our sockets stay ours: a child started while they are open does not keep
// a closed listener listening or a closed connection connected.
TEST(Conn, ClosedSocketsAreNotKeptOpenByAChild) {
  Result<ListenerPtr> ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  const std::string addr = (*ln)->Address().address;
  Result<Conn> client = Dial(context::Background(), "tcp", addr);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Result<Conn> served = (*ln)->Accept();
  ASSERT_TRUE(served.ok()) << served.error().message();

  Bystander child;
  ASSERT_TRUE((*ln)->Close().ok());
  ASSERT_TRUE(served->Close().ok());

  // The peer of the closed connection reads its end, not a stall.
  client->SetReadDeadline(SteadyTime::clock::now() + std::chrono::seconds(20));
  char b;
  Result<size_t> n = client->Read(&b, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrEOF)) << n.error().message();

  // Nothing listens any more.
  Result<Conn> again = Dial(context::Background(), "tcp", addr);
  EXPECT_FALSE(again.ok());
}

}  // namespace
}  // namespace zevra::base::http

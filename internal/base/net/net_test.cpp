#include "internal/base/net/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "internal/base/fs/syserr.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::base::net {
namespace {

using namespace std::chrono_literals;

// Only a hang fails a wait this long; nothing is measured.
constexpr auto kHang = 30s;

// A call that never returns would leave its thread blocked for good, so
// the test program ends at once instead of hanging.
template <class T>
bool finished(std::future<T>& f) {
  if (f.wait_for(kHang) == std::future_status::ready) return true;
  std::fprintf(stderr, "a blocked call did not return\n");
  std::abort();
}

std::string readSome(Conn& c) {
  char buf[256];
  Result<size_t> n = c.Read(buf, sizeof buf);
  if (!n.ok()) return "error: " + n.error().message();
  return std::string(buf, *n);
}

// A Read of c on another thread, most likely blocked by the time this
// returns; the tests' outcome is the same if it is not yet.
std::future<Result<size_t>> blockedRead(Conn& c) {
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  auto read = std::async(std::launch::async, [&c, started] {
    started->set_value();
    char buf[8];
    return c.Read(buf, sizeof buf);
  });
  running.wait();
  std::this_thread::sleep_for(20ms);
  return read;
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }
  void TearDown() override { ASSERT_FALSE(tmp_.Remove()); }

  std::pair<Conn, Conn> pair() {
    Result<std::pair<Conn, Conn>> p = SocketPair();
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  }

  testsupport::TempDir tmp_{"zevra-net"};
  std::string dir_;
};

TEST_F(NetTest, TcpRoundTripAndEndOfStream) {
  Result<Listener> l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  const std::string addr = l->Address().String();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");  // the port taken is shown
  EXPECT_EQ(l->network(), "tcp");

  Result<Conn> client = Dial("tcp", addr, 10 * time::kSecond);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Result<Conn> server = l->Accept();
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(client->RemoteAddr().String(), addr);
  EXPECT_EQ(server->LocalAddr().String(), addr);
  EXPECT_EQ(server->RemoteAddr().String(), client->LocalAddr().String());

  ASSERT_TRUE(client->Write("hello").ok());
  EXPECT_EQ(readSome(*server), "hello");
  ASSERT_TRUE(client->CloseWrite().ok());
  // The peer ended the stream: ErrEOF itself, not wrapped, as Go's io.EOF.
  char buf[8];
  Result<size_t> n = server->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrEOF));
  EXPECT_EQ(n.error().message(), "EOF");
  // Half closed: the other direction still works.
  ASSERT_TRUE(server->Write("bye").ok());
  EXPECT_EQ(readSome(*client), "bye");

  // Calls on a connection closed here fail as closed, not as EOF.
  ASSERT_TRUE(server->Close().ok());
  n = server->Read(buf, sizeof buf);
  EXPECT_TRUE(errors::Is(n.error(), ErrClosed));
  EXPECT_FALSE(errors::Is(n.error(), ErrEOF));
  EXPECT_EQ(n.error().message(), "read tcp " + addr + "->" + client->LocalAddr().String() +
                                     ": use of closed network connection");
  EXPECT_TRUE(errors::Is(server->Close(), ErrClosed));
  EXPECT_EQ(server->fd(), -1);
}

// TryRead takes what is there and never waits: nothing yet, bytes, the end
// of the stream and a connection closed here are four different answers.
TEST_F(NetTest, TryReadNeverWaits) {
  auto [a, b] = pair();
  char buf[8];
  a.SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));  // deadlines do not apply
  Result<size_t> n = a.TryRead(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(b.Write("hi").ok());
  n = a.TryRead(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hi");
  ASSERT_TRUE(b.CloseWrite().ok());
  n = a.TryRead(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrEOF));
  ASSERT_TRUE(a.Close().ok());
  EXPECT_TRUE(errors::Is(a.TryRead(buf, sizeof buf).error(), ErrClosed));
}

TEST_F(NetTest, Ipv6Loopback) {
  Result<Listener> l = Listen("tcp6", "[::1]:0");
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().message();
  const std::string addr = l->Address().String();
  EXPECT_EQ(addr.rfind("[::1]:", 0), 0u) << addr;
  Result<Conn> c = Dial("tcp", addr);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->RemoteAddr().String(), addr);
}

TEST_F(NetTest, ListenAndDialFailures) {
  Result<Listener> l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string addr = l->Address().String();
  Result<Listener> again = Listen("tcp", addr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(fs::ErrnoOf(again.error()), EADDRINUSE);

  EXPECT_EQ(Listen("udp", ":53").error().message(), "listen udp :53: unknown network udp");
  EXPECT_EQ(Listen("tcp", "127.0.0.1:70000").error().message(),
            "listen tcp 127.0.0.1:70000: address 70000: invalid port");
  EXPECT_EQ(Dial("tcp", "127.0.0.1").error().message(),
            "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");

  ASSERT_TRUE(l->Close().ok());
  Result<Conn> refused = Dial("tcp", addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(fs::ErrnoOf(refused.error()), ECONNREFUSED);

  Result<Conn> missing = Dial("unix", dir_ + "/none.sock");
  EXPECT_TRUE(fs::IsNotExist(missing.error())) << missing.error().message();
}

// A datagram dial keeps each Write one datagram, and fails as a stream
// dial does when nothing is bound at the path.
TEST_F(NetTest, UnixDatagramDial) {
  const std::string path = dir_ + "/log.sock";
  Result<Conn> missing = Dial("unixgram", path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(fs::IsNotExist(missing.error())) << missing.error().message();

  int rx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  Result<Conn> c = Dial("unixgram", path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->network(), "unixgram");
  EXPECT_EQ(c->RemoteAddr().address, path);
  ASSERT_TRUE(c->Write("first").ok());
  ASSERT_TRUE(c->Write("second").ok());
  char buf[64];
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(rx, buf, sizeof buf, 0))), "first");
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(rx, buf, sizeof buf, 0))), "second");
  ::close(rx);
  // The reader is gone: the next datagram has nowhere to go.
  EXPECT_FALSE(c->Write("third").ok());
}

// A listener whose accept queue is full: the kernel drops further
// connection requests, so a dial to it waits until its own limit.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    for (int i = 0; i < 16; ++i) {
      Result<Conn> c = Dial("tcp", addr_, 200 * time::kMillisecond);
      if (!c.ok()) {
        full_ = errors::Is(c.error(), ErrTimeout);
        return;
      }
      queued_.push_back(std::move(*c));
    }
  }
  ~FullListener() { ::close(fd_); }
  // Empty when this kernel would not let the queue fill.
  std::string addr() const { return full_ ? addr_ : ""; }

 private:
  int fd_ = -1;
  std::string addr_;
  bool full_ = false;
  std::vector<Conn> queued_;
};

TEST_F(NetTest, DialTimeout) {
  FullListener full;
  if (full.addr().empty()) GTEST_SKIP() << "this kernel accepted every connection request";
  Error err = Dial("tcp", full.addr(), 50 * time::kMillisecond).error();
  EXPECT_TRUE(errors::Is(err, ErrTimeout)) << err.message();
  EXPECT_EQ(err.message(), "dial tcp " + full.addr() + ": i/o timeout");
}

TEST_F(NetTest, DialEndsWithItsContext) {
  FullListener full;
  if (full.addr().empty()) GTEST_SKIP() << "this kernel accepted every connection request";
  {
    auto [ctx_, cancel] = context::WithCancel(context::Background());
    const context::Context ctx = ctx_;  // a plain variable: lambdas may not take bindings
    auto dial = std::async(std::launch::async, [&] { return DialContext(ctx, "tcp", full.addr()); });
    std::this_thread::sleep_for(20ms);
    cancel();
    ASSERT_TRUE(finished(dial));
    Error err = dial.get().error();
    EXPECT_TRUE(errors::Is(err, context::ErrCanceled)) << err.message();
    EXPECT_EQ(err.message(), "dial tcp " + full.addr() + ": context canceled");
  }
  {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 30 * time::kMillisecond);
    Error err = DialContext(ctx, "tcp", full.addr()).error();
    cancel();
    EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded)) << err.message();
  }
  {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel();
    EXPECT_TRUE(errors::Is(DialContext(ctx, "tcp", full.addr()).error(), context::ErrCanceled));
  }
}

TEST_F(NetTest, ConnOutlivesItsDialContext) {
  Result<Listener> l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  Result<Conn> c = DialContext(ctx, "tcp", l->Address().String());
  ASSERT_TRUE(c.ok()) << c.error().message();
  cancel();
  Result<Conn> s = l->Accept();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->Write("still here").ok());
  EXPECT_EQ(readSome(*c), "still here");
}

TEST_F(NetTest, ReadDeadlineFiresOnBlockedRead) {
  auto conns = pair();
  Conn& a = conns.first;
  Conn& b = conns.second;
  a.SetReadTimeout(50 * time::kMillisecond);
  char buf[8];
  auto read = std::async(std::launch::async, [&] { return a.Read(buf, sizeof buf); });
  ASSERT_TRUE(finished(read));
  Result<size_t> n = read.get();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrTimeout)) << n.error().message();
  EXPECT_FALSE(errors::Is(n.error(), ErrEOF));
  EXPECT_FALSE(errors::Is(n.error(), ErrClosed));
  EXPECT_EQ(n.error().message(), "read unix: i/o timeout");

  // The deadline stays until changed: data waiting does not help.
  ASSERT_TRUE(b.Write("x").ok());
  EXPECT_TRUE(errors::Is(a.Read(buf, sizeof buf).error(), ErrTimeout));
  // Cleared, the connection goes on where it was.
  a.SetReadDeadline(SteadyTime());
  EXPECT_EQ(readSome(a), "x");
}

TEST_F(NetTest, DeadlineSetWhileBlocked) {
  auto conns = pair();
  Conn& a = conns.first;
  // conns.second stays open: the peer that never writes
  auto read = blockedRead(a);
  a.SetReadDeadline(std::chrono::steady_clock::now());
  ASSERT_TRUE(finished(read));
  EXPECT_TRUE(errors::Is(read.get().error(), ErrTimeout));
}

TEST_F(NetTest, WriteDeadlineWhenPeerDoesNotRead) {
  auto conns = pair();
  Conn& a = conns.first;
  // conns.second stays open and never reads.
  a.SetWriteTimeout(100 * time::kMillisecond);
  const std::string chunk(1 << 16, 'w');
  Error err;
  for (int i = 0; i < 1000 && err.ok(); ++i) err = a.Write(chunk).error();
  ASSERT_FALSE(err.ok()) << "the socket buffer never filled";
  EXPECT_TRUE(errors::Is(err, ErrTimeout)) << err.message();
  EXPECT_EQ(err.message(), "write unix: i/o timeout");
}

TEST_F(NetTest, CloseWakesBlockedRead) {
  auto conns = pair();
  Conn& a = conns.first;
  Conn& b = conns.second;
  auto read = blockedRead(a);
  ASSERT_TRUE(a.Close().ok());
  ASSERT_TRUE(finished(read));
  Error err = read.get().error();
  EXPECT_TRUE(errors::Is(err, ErrClosed)) << err.message();
  // The peer sees the end of the stream.
  char c;
  EXPECT_TRUE(errors::Is(b.Read(&c, 1).error(), ErrEOF));
}

// ReadWhenReady only waits before its first read: what it gives is what
// Read gives.
TEST_F(NetTest, ReadWhenReadyReadsAsReadDoes) {
  auto conns = pair();
  Conn& a = conns.first;
  Conn& b = conns.second;
  char buf[16];
  auto text = [&buf](const Result<size_t>& n) {
    return n.ok() ? std::string(buf, *n) : "error: " + n.error().message();
  };

  // Bytes already there.
  ASSERT_TRUE(b.Write("here").ok());
  EXPECT_EQ(text(a.ReadWhenReady(buf, sizeof buf)), "here");

  // Bytes that come while it waits.
  auto later = std::async(std::launch::async, [&] { return a.ReadWhenReady(buf, sizeof buf); });
  ASSERT_TRUE(b.Write("later").ok());
  ASSERT_TRUE(finished(later));
  EXPECT_EQ(text(later.get()), "later");

  // A deadline set while it waits, and one that has passed before.
  auto waiting = std::async(std::launch::async, [&] { return a.ReadWhenReady(buf, sizeof buf); });
  a.SetReadDeadline(std::chrono::steady_clock::now());
  ASSERT_TRUE(finished(waiting));
  EXPECT_EQ(text(waiting.get()), "error: read unix: i/o timeout");
  ASSERT_TRUE(b.Write("x").ok());
  EXPECT_TRUE(errors::Is(a.ReadWhenReady(buf, sizeof buf).error(), ErrTimeout));
  a.SetReadDeadline(SteadyTime());
  EXPECT_EQ(text(a.ReadWhenReady(buf, sizeof buf)), "x");

  // The end of the stream.
  ASSERT_TRUE(b.Close().ok());
  EXPECT_TRUE(errors::Is(a.ReadWhenReady(buf, sizeof buf).error(), ErrEOF));

  // A Close while it waits.
  auto other = pair();
  auto closed = std::async(std::launch::async, [&] { return other.first.ReadWhenReady(buf, sizeof buf); });
  ASSERT_TRUE(other.first.Close().ok());
  ASSERT_TRUE(finished(closed));
  EXPECT_TRUE(errors::Is(closed.get().error(), ErrClosed));
}

TEST_F(NetTest, PeerGoneFailsWriteWithoutSignal) {
  auto conns = pair();
  Conn& a = conns.first;
  Conn& b = conns.second;
  ASSERT_TRUE(b.Close().ok());
  Error err = a.Write("x").error();
  EXPECT_EQ(fs::ErrnoOf(err), EPIPE) << err.message();
}

TEST_F(NetTest, UnixListenerAcceptCloseAndSocketFile) {
  const std::string path = dir_ + "/broker.sock";
  mode_t old = ::umask(0);
  Result<Listener> l = ListenUnix(path, 0660);
  ::umask(old);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->Address().String(), path);
  EXPECT_EQ(l->network(), "unix");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A second listener on the same path is refused, and leaves the file.
  Result<Listener> again = ListenUnix(path, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen unix " + path + ": bind: address already in use");

  Result<Conn> c = Dial("unix", path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  Result<Conn> s = l->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(c->RemoteAddr().String(), path);
  EXPECT_EQ(s->LocalAddr().String(), path);
  EXPECT_EQ(s->RemoteAddr().String(), "");  // the client has no name

  // The credentials the kernel recorded are this process's.
  for (Conn* conn : {&*s, &*c}) {
    Result<PeerCred> pc = conn->PeerCredentials();
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    EXPECT_EQ(pc->pid, ::getpid());
    EXPECT_EQ(pc->uid, ::geteuid());
    EXPECT_EQ(pc->gid, ::getegid());
  }

  // Close wakes a blocked Accept and removes the socket file.
  auto accept = std::async(std::launch::async, [&] { return l->Accept(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(l->Close().ok());
  ASSERT_TRUE(finished(accept));
  Error err = accept.get().error();
  EXPECT_TRUE(errors::Is(err, ErrClosed)) << err.message();
  EXPECT_EQ(err.message(), "accept unix " + path + ": use of closed network connection");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(NetTest, ListenerLeavesAnotherSocketAtItsPath) {
  const std::string path = dir_ + "/m.sock";
  Result<Listener> first = Listen("unix", path);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Result<Listener> second = Listen("unix", path);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(first->Close().ok());
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);  // the second one's file stays
  EXPECT_TRUE(Dial("unix", path).ok());
}

TEST_F(NetTest, AcceptDeadline) {
  Result<Listener> l = Listen("unix", "@zevra-net-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(l.ok()) << l.error().message();
  l->SetDeadline(std::chrono::steady_clock::now() + 30ms);
  Error err = l->Accept().error();
  EXPECT_TRUE(errors::Is(err, ErrTimeout)) << err.message();
  // An abstract name works for dialling too, and leaves no file.
  l->SetDeadline(SteadyTime());
  EXPECT_TRUE(Dial("unix", l->Address().String()).ok());
}

TEST_F(NetTest, PeerCredentialsOnlyForUnix) {
  auto conns = pair();
  Conn& a = conns.first;
  // conns.second is the peer whose credentials are read.
  Result<PeerCred> pc = a.PeerCredentials();
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(pc->pid, ::getpid());

  Result<Listener> l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Result<Conn> c = Dial("tcp", l->Address().String());
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->PeerCredentials().ok());
}

// Descriptors as a parent hands them down: the real kinds a wrong number
// may turn out to be.
class FromFdTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    file_ = ::open((dir_ + "/file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file_, 0);
    bound_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    closed_ = ::dup(file_);
    ::close(closed_);
  }
  void TearDown() override {
    for (int fd : {pipe_[0], pipe_[1], file_, bound_, udp_, pair_[0], pair_[1]}) ::close(fd);
    NetTest::TearDown();
  }
  int pipe_[2] = {-1, -1};
  int file_ = -1, bound_ = -1, udp_ = -1, closed_ = -1;
  int pair_[2] = {-1, -1};
};

TEST_F(FromFdTest, ListenerRefusesWhatIsNotAListeningStreamSocket) {
  struct Case {
    const char* what;
    int fd;
    std::string why;
  };
  const Case cases[] = {
      {"pipe", pipe_[0], "socket operation on non-socket"},
      {"regular file", file_, "socket operation on non-socket"},
      {"bound socket that does not listen", bound_, "not a listening socket"},
      {"connected socket", pair_[0], "not a listening socket"},
      {"datagram socket", udp_, "not a stream socket"},
      {"closed number", closed_, "not open"},
  };
  for (const auto& c : cases) {
    Result<Listener> l = ListenerFromFd(c.fd);
    ASSERT_FALSE(l.ok()) << c.what;
    EXPECT_EQ(l.error().message(), "descriptor " + std::to_string(c.fd) + ": " + c.why) << c.what;
  }
  // Refusing leaves the caller's descriptor as it was.
  EXPECT_EQ(::fcntl(bound_, F_GETFD), FD_CLOEXEC);
}

TEST_F(FromFdTest, ListenerFromInheritedDescriptor) {
  ASSERT_EQ(::listen(bound_, 8), 0);
  Result<Listener> l = ListenerFromFd(bound_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_NE(l->fd(), bound_);  // a duplicate: the inherited number stays the caller's to close
  ::close(bound_);
  bound_ = -1;
  EXPECT_EQ(l->network(), "tcp");
  Result<Conn> c = Dial("tcp", l->Address().String());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(l->Accept().ok());

  const std::string path = dir_ + "/inherited.sock";
  Result<Listener> orig = Listen("unix", path);
  ASSERT_TRUE(orig.ok());
  Result<Listener> unix_l = ListenerFromFd(orig->fd());
  ASSERT_TRUE(unix_l.ok()) << unix_l.error().message();
  EXPECT_EQ(unix_l->network(), "unix");
  EXPECT_EQ(unix_l->Address().String(), path);
  // Closing a listener made from a descriptor leaves the socket file.
  ASSERT_TRUE(unix_l->Close().ok());
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

TEST_F(FromFdTest, ConnRefusesWhatIsNotAUnixConnection) {
  Result<Listener> tcp = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  Result<Conn> tcp_conn = Dial("tcp", tcp->Address().String());
  ASSERT_TRUE(tcp_conn.ok());
  const int closed = ::dup(file_);  // a number free at the time of the call
  ::close(closed);
  struct Case {
    const char* what;
    int fd;
    std::string why;
  };
  const Case cases[] = {
      {"pipe", pipe_[1], "socket operation on non-socket"},
      {"regular file", file_, "socket operation on non-socket"},
      {"listening socket", tcp->fd(), "a listening socket, not a connection"},
      {"datagram socket", udp_, "not a stream socket"},
      {"tcp connection", tcp_conn->fd(), "not a unix socket"},
      {"closed number", closed, "not open"},
  };
  for (const auto& c : cases) {
    Result<Conn> conn = UnixConnFromFd(c.fd);
    ASSERT_FALSE(conn.ok()) << c.what;
    EXPECT_EQ(conn.error().message(), "descriptor " + std::to_string(c.fd) + ": " + c.why) << c.what;
  }
  // Any stream connection will do without the Unix check.
  EXPECT_TRUE(ConnFromFd(tcp_conn->fd()).ok());
}

TEST_F(FromFdTest, ConnFromInheritedSocketPair) {
  Result<Conn> c = UnixConnFromFd(pair_[0]);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ::close(pair_[0]);
  pair_[0] = -1;
  ASSERT_EQ(::write(pair_[1], "ping", 4), 4);
  EXPECT_EQ(readSome(*c), "ping");
  Result<PeerCred> pc = c->PeerCredentials();
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(pc->pid, ::getpid());
}

}  // namespace
}  // namespace zevra::base::net

/*
 * Exercises the hand-over inside one process by putting real sockets at the low descriptor numbers
 * and setting the variable that names them. The fixture clears that number range before a test and
 * closes it afterwards, since the descriptor table and the environment are shared by all tests in
 * the process. Success is judged from outside the returned objects too: by whether a number is
 * still open, whether a path still accepts connections and how many descriptors exist.
 */
#include "internal/inherit/inherit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/testsupport/tempdir.h"

namespace zevra::inherit {
namespace {

// The last number the fixture clears and closes again; a test that places a socket higher than
// this would leave it open for the next one.
constexpr int kLastFd = 9;

// The count includes the descriptor opendir itself uses. That extra one is there on each call, so
// the difference between two counts is still exact.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// F_GETFD changes nothing and fails on a number that is not open, which makes it a plain probe.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Plays the master: puts sockets at the numbers a child would inherit.
class InheritTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test runner may leave descriptors of its own open from 3 up (ctest
    // does); they are moved out of the way, not closed, as this process
    // might still use them.
    for (int fd = 3; fd <= kLastFd; ++fd) {
      if (!isOpen(fd)) continue;
      // F_DUPFD_CLOEXEC picks the lowest free number from 64 up, well clear of the range the tests
      // use. If the copy or the close fails the test is skipped, because its sockets could not be
      // placed reliably.
      if (::fcntl(fd, F_DUPFD_CLOEXEC, 64) < 0 || ::close(fd) != 0) {
        GTEST_SKIP() << "descriptor " << fd << " is in use by the test runner and cannot be moved";
      }
    }
  }
  void TearDown() override {
    ::unsetenv("ZEVRA_LISTEN_FDS");
    // Numbers the test already gave up make close fail, which is ignored here.
    for (int fd = 3; fd <= kLastFd; ++fd) ::close(fd);
    ASSERT_FALSE(tmp_.Remove());
  }

  // Moves fd to the number target, replacing whatever was open there, and takes ownership of fd.
  static void placeAt(int target, int fd) {
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The kernel hands out the lowest free number, so fd may be the target already. dup2 would
    // then do nothing and the close after it would destroy the socket.
    if (fd == target) return;
    ASSERT_EQ(::dup2(fd, target), target);
    ::close(fd);
  }
  // A Unix listener at a path in the test's directory.
  void listenerAt(int target, const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = dir_ + "/" + name;
    // The structure starts zeroed and at most its size less one is copied, so the path stays
    // terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    placeAt(target, fd);
  }
  // One end of a socket pair; the other end is returned.
  int pairAt(int target) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    placeAt(target, sv[0]);
    return sv[1];
  }
  // Connecting to a Unix listener succeeds from its backlog, with no accept needed. Once the last
  // descriptor of the listener is closed it fails, even though the socket file is still in the
  // directory.
  bool canConnect(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = dir_ + "/" + name;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }
  static void setNames(const char* v) { ::setenv("ZEVRA_LISTEN_FDS", v, 1); }

  testsupport::TempDir tmp_{"zevra-inherit"};
  // Must stay below tmp_: members are initialised in the order they are declared, and this one
  // reads the other.
  const std::string dir_ = tmp_.Path();
};

TEST(Names, ReadFromTheEnvironment) {
  const struct {
    const char* value;  // nullptr: unset
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"broker, whois", {"broker", "whois"}},
      {" api-0 ,redirect-0,", {"api-0", "redirect-0", ""}},
      {"a,,b", {"a", "", "b"}},
  };
  // Unset and empty both mean no names, whereas a trailing comma adds one last empty name.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ZEVRA_LISTEN_FDS", c.value, 1);
    } else {
      ::unsetenv("ZEVRA_LISTEN_FDS");
    }
    EXPECT_EQ(Names(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ZEVRA_LISTEN_FDS");
}

TEST_F(InheritTest, ListenerAndConnByPosition) {
  listenerAt(3, "broker.sock");
  int master_end = pairAt(4);
  setNames("broker, whois");

  // Each inherited number is closed once taken; the socket lives on under
  // another number.
  auto ln = Listener("broker");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  EXPECT_FALSE(isOpen(3));
  auto conn = Conn("whois");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_FALSE(isOpen(4));
  EXPECT_EQ(conn->network(), "unix");

  // Reaching the listener by its path shows that the socket taken is the one bound before, not a
  // new one.
  EXPECT_TRUE(canConnect("broker.sock"));
  ASSERT_TRUE(conn->Write("{\"pid\":1}\n").ok());
  char buf[16] = {};
  // The message is ten bytes long: nine for the JSON object and one for the newline.
  EXPECT_EQ(::read(master_end, buf, sizeof buf), 10);
  ::close(master_end);
}

TEST_F(InheritTest, EmptyItemsKeepPositionsAndTheFirstOfTwoNamesWins) {
  int unused = pairAt(3);
  ::close(unused);
  int master_end = pairAt(5);
  setNames("broker,,whois");
  // "whois" is at index 2, so it is looked for at 3 + 2 = 5. Were the empty item dropped, the
  // lookup would go to 4.
  ASSERT_TRUE(Conn("whois").ok());
  ::close(master_end);

  listenerAt(6, "first.sock");
  placeAt(7, ::open("/dev/null", O_RDONLY));
  ::close(3);
  placeAt(3, ::dup(6));
  ::close(6);
  // Both items match, and index 0 leads to descriptor 3, where a copy of the listener has just
  // been put.
  setNames("sock,sock");
  auto ln = Listener("sock");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
}

TEST_F(InheritTest, TakingTwiceFails) {
  listenerAt(3, "broker.sock");
  int master_end = pairAt(4);
  setNames("broker,whois");
  ASSERT_TRUE(Listener("broker").ok());
  // The name is still in the variable, so the lookup succeeds again and gives 3; the failure comes
  // from that number being closed.
  auto again = Listener("broker");
  ASSERT_FALSE(again.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(again.error().message().rfind("inherit: descriptor 3 (broker) is not a listening socket: ", 0), 0u)
      << again.error().message();

  ASSERT_TRUE(Conn("whois").ok());
  auto conn_again = Conn("whois");
  ASSERT_FALSE(conn_again.ok());
  EXPECT_EQ(conn_again.error().message().rfind("inherit: descriptor 4 (whois) is not a socket: ", 0), 0u)
      << conn_again.error().message();
  ::close(master_end);
}

TEST_F(InheritTest, WrongKindsOfDescriptor) {
  // A TCP connection on loopback where a Unix socket is expected.
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks a free one; getsockname reads it back for the
  // client to connect to.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int accepted = ::accept(srv, nullptr, nullptr);
  ::close(srv);
  placeAt(3, cli);
  placeAt(4, ::open("/dev/null", O_RDONLY));
  setNames("whois,file");

  // Counted before the call to catch a connection that is refused for its kind but left open.
  const int before = openFds();
  auto conn = Conn("whois");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "inherit: descriptor 3 (whois) is not a unix socket");
  EXPECT_EQ(openFds(), before - 1);  // the inherited number, and nothing else

  auto ln = Listener("file");
  ASSERT_FALSE(ln.ok());
  EXPECT_EQ(ln.error().message().rfind("inherit: descriptor 4 (file) is not a listening socket: ", 0), 0u)
      << ln.error().message();
  ::close(accepted);

  // A negative number is refused before a socket is built or a close is tried, hence the different
  // message.
  auto negative = ListenerAt(-1, "x");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message(), "inherit: descriptor -1 is not open");
}

TEST_F(InheritTest, MissingNames) {
  ::unsetenv("ZEVRA_LISTEN_FDS");
  auto ln = Listener("broker");
  ASSERT_FALSE(ln.ok());
  EXPECT_EQ(ln.error().message(), "inherit: no descriptor named \"broker\" was passed (got [])");

  setNames("api-0, ,redirect-0");
  auto conn = Conn("whois");
  ASSERT_FALSE(conn.ok());
  // The middle item trims to an empty name, which the list still prints between its two
  // separators, giving two spaces.
  EXPECT_EQ(conn.error().message(), "inherit: no descriptor named \"whois\" was passed (got [api-0  redirect-0])");
}

TEST_F(InheritTest, AllTakesEveryListenerOrNone) {
  ::unsetenv("ZEVRA_LISTEN_FDS");
  // No names is a success with an empty list, so a program started by hand can tell it from a
  // failed hand-over.
  auto none = All();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  listenerAt(3, "api-0.sock");
  listenerAt(4, "redirect-0.sock");
  setNames("api-0,redirect-0");
  auto both = All();
  ASSERT_TRUE(both.ok()) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  both->clear();

  listenerAt(3, "a.sock");
  int master_end = pairAt(4);
  listenerAt(5, "c.sock");
  setNames("a,whois,c");
  // Position 0 is taken successfully before position 1 turns out to be a connected socket, so
  // there is a listener to give back.
  auto bad = All();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("inherit: descriptor 4 (whois) is not a listening socket: ", 0), 0u)
      << bad.error().message();
  EXPECT_FALSE(canConnect("a.sock"));  // taken, then closed again
  ::close(master_end);
}

}  // namespace
}  // namespace zevra::inherit

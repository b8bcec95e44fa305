/*
 * Exercises entry parsing, the name lookups and the choice of identification against the real
 * account database, temporary files and a real descriptor. The parsing and lookup tests rely on
 * root having uid and gid 0 and on the kNoUser account being absent. The WhoIsTest cases share
 * process-wide state, namely descriptor 4 and ZEVRA_LISTEN_FDS, so they cannot run side by side in
 * one process. Each of them arranges that state before it calls whoIs, and TearDown clears it.
 */
#include "internal/broker/server/callers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testsupport/tempdir.h"
#include "internal/whois/testsupport/testsupport.h"

namespace zevra::broker::server {
namespace {

// Must name no account on the machine: the skipped entry and the unknown "core" user both depend
// on the lookup finding nothing.
constexpr const char* kNoUser = "zevra-no-such-user";

TEST(ParseCallers, Entries) {
  testsupport::TempDir tmp("zevra-callers");
  const std::string dir = tmp.Path();
  const std::string odd = dir + "/mod:helper";  // a program whose path holds a colon
  std::ofstream(odd) << "#!/bin/sh\n";

  // Four entries make three callers: the third has no account and lands in skipped, so "vpn"
  // follows at index 2. Uid 1001 needs no account, because a number is not looked up.
  auto got = parseCallers({"1001:core", "root:net:/bin/sh", std::string(kNoUser) + ":net", "0:vpn:" + odd});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->callers.size(), 3u);
  EXPECT_EQ(got->callers[0].UID, 1001u);  // a number is taken as it is
  EXPECT_EQ(got->callers[0].Module, "core");
  EXPECT_EQ(got->callers[0].Exec, "");
  EXPECT_EQ(got->callers[1].UID, 0u);
  EXPECT_EQ(got->callers[1].Module, "net");
  EXPECT_EQ(got->callers[1].Exec, "/bin/sh");
  EXPECT_EQ(got->callers[2].Module, "vpn");
  EXPECT_EQ(got->callers[2].Exec, odd);
  EXPECT_EQ(got->skipped, std::vector<std::string>{"module net cannot reach the broker: no such user \"" +
                                                  std::string(kNoUser) + "\": user: unknown user " + kNoUser});
  ASSERT_FALSE(tmp.Remove());
}

// Messages are compared whole, so a change of wording in parseCallers or in the errors it wraps
// shows up here. In the last case the first entry is good, which shows that one bad entry fails
// the entire list.
TEST(ParseCallers, Failures) {
  const struct {
    std::vector<std::string> entries;
    std::string want;
  } cases[] = {
      {{}, "broker_callers is empty; nobody would be able to reach the broker"},
      {{"zevra"}, "broker_callers: \"zevra\" should look like \"user:module\""},
      {{"zevra:"}, "broker_callers: \"zevra:\" should look like \"user:module\""},
      {{":core"}, "broker_callers: \":core\" should look like \"user:module\""},
      {{"root::/bin/sh"}, "broker_callers: \"root::/bin/sh\" names no module"},
      {{std::string(kNoUser) + ":core"},
       "no such user \"" + std::string(kNoUser) + "\": user: unknown user " + kNoUser},
      {{"1001:core", "root:net:/nonexistent/zevra-mod-net"},
       "broker_callers: \"root:net:/nonexistent/zevra-mod-net\" names a binary that is not there: "
       "stat /nonexistent/zevra-mod-net: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = parseCallers(c.entries);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Lookups, UsersAndGroups) {
  // 4294967295 is UINT32_MAX, the largest text still read as a uid. One more falls out of range
  // and is searched for as an account name, hence the "unknown user" message below.
  EXPECT_EQ(lookupUID("4294967295").value(), 4294967295u);
  EXPECT_EQ(lookupUID("root").value(), 0u);
  auto too_big = lookupUID("4294967296");  // not a uid, so a name
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "no such user \"4294967296\": user: unknown user 4294967296");

  // A sign is accepted for groups but not for users, so "-1" comes back as a number without a
  // lookup.
  EXPECT_EQ(lookupGID("-1").value(), -1);
  EXPECT_EQ(lookupGID("27").value(), 27);
  EXPECT_EQ(lookupGID("root").value(), 0);
  auto missing = lookupGID("zevra-no-such-group");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "no such group \"zevra-no-such-group\": group: unknown group zevra-no-such-group");
}

TEST(Lookups, GroupOfModule) {
  // getpwnam returns static storage that a later getpwnam or getpwuid may overwrite. groupOfModule
  // uses getpwuid_r with its own buffer, so daemon can still be read after the call.
  struct passwd* daemon = ::getpwnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no account daemon on this machine";
  // Two callers share "net" with different uids, so taking the later one would give root's group
  // instead of daemon's.
  const std::vector<Caller> callers = {{0, "core", ""}, {daemon->pw_uid, "net", ""}, {0, "net", ""},
                                       {4000000000u, "dns", ""}};
  EXPECT_EQ(groupOfModule(callers, "net"), daemon->pw_gid);  // the first caller of the module
  EXPECT_EQ(groupOfModule(callers, "dns"), 0u);              // no such account
  EXPECT_EQ(groupOfModule(callers, "vpn"), 0u);              // no such caller
}

// whoIs looks at descriptor 4 when ZEVRA_LISTEN_FDS is "broker,whois".
class WhoIsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // F_GETFD succeeds only on an open descriptor. The tests put their own file at 4 with dup2,
    // which would silently close whatever the runner had there.
    if (::fcntl(4, F_GETFD) >= 0) GTEST_SKIP() << "descriptor 4 is already in use by the test runner";
  }
  void TearDown() override {
    ::unsetenv("ZEVRA_LISTEN_FDS");
    ::close(4);
  }
  base::log::Logger logger() {
    // The sink holds a pointer to the fixture, so a logger made here must not outlive the test.
    return base::log::Logger("brokerd: ", [this](std::string_view line) { lines_ += std::string(line); });
  }
  std::string lines_;
};

TEST_F(WhoIsTest, NoMasterToAsk) {
  ::setenv("ZEVRA_LISTEN_FDS", "broker", 1);
  // Descriptor 4 is left closed: without "whois" among the names, whoIs returns before it asks for
  // a connection.
  EXPECT_EQ(whoIs(logger()), nullptr);
  EXPECT_NE(lines_.find("brokerd: callers: identified by their binaries (no master to ask)\n"), std::string::npos)
      << lines_;
}

TEST_F(WhoIsTest, UnusableLine) {
  // /dev/null is an open descriptor but no socket, so the name is found and the failure comes from
  // taking the connection.
  ASSERT_EQ(::dup2(::open("/dev/null", O_RDONLY), 4), 4);
  ::setenv("ZEVRA_LISTEN_FDS", "broker,whois", 1);
  EXPECT_EQ(whoIs(logger()), nullptr);
  EXPECT_NE(lines_.find("brokerd: WARNING: callers: the master's line is not usable (inherit: descriptor 4 (whois) "
                        "is not a socket: "),
            std::string::npos)
      << lines_;
  // The warning is matched in two parts, leaving out the system's error text between them.
  EXPECT_NE(lines_.find("; identified by their binaries\n"), std::string::npos) << lines_;
}

TEST_F(WhoIsTest, AsksTheMaster) {
  // Hold 4 before the stand-in's task starts: a descriptor it opens for
  // itself must not land there and be replaced by the copy below.
  const int hold = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(hold, 4), 4);
  // If open already returned 4, dup2 did nothing and hold is the descriptor to keep; closing it
  // would free the number again.
  if (hold != 4) ::close(hold);
  whois::testsupport::Master master([](int32_t pid) -> std::pair<std::string, bool> {
    if (pid == 4242) return {"api", true};
    return {"", false};
  });
  base::net::Conn child = master.Child();
  // A copy at 4, as the master hands it down; child stays open until the
  // end, since closing a connection shuts its socket down for every copy.
  ASSERT_EQ(::dup2(child.fd(), 4), 4);
  ::setenv("ZEVRA_LISTEN_FDS", "broker,whois", 1);

  WhoIsFunc who = whoIs(logger());
  ASSERT_NE(who, nullptr);
  EXPECT_NE(lines_.find("brokerd: callers: identified by the master\n"), std::string::npos) << lines_;
  EXPECT_EQ(who(4242).value(), "api");
  EXPECT_EQ(who(1).value(), "");
}

}  // namespace
}  // namespace zevra::broker::server

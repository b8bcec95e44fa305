/*
 * Checks splitting and joining of host and port texts against tables of inputs. Accepted texts are
 * split, compared part by part and, where the form allows it, joined back to the input. Refused
 * texts must give the exact message, address included.
 */
#include "internal/base/net/addr.h"

#include <gtest/gtest.h>

namespace zevra::base::net {
namespace {

TEST(SplitHostPort, AsGo) {
  struct Case {
    std::string in, host, port;
  };
  const Case good[] = {
      {"localhost:http", "localhost", "http"},
      {"localhost:80", "localhost", "80"},
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {"[localhost%lo0]:0", "localhost%lo0", "0"},
      {":0", "", "0"},
      {"[]:0", "", "0"},
      {"[::1]:", "::1", ""},
      {"localhost:", "localhost", ""},
      {":", "", ""},
  };
  for (const auto& c : good) {
    Result<HostPort> hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.ok()) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    // Joining gives the text back, brackets and all.
    if (c.in != "[]:0" && c.in != "[localhost%lo0]:0") {
      // The two inputs left out have brackets around a host without a colon, which joining does
      // not put back: "[]:0" would come out as ":0".
      EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
    }
  }
  struct Bad {
    std::string in, why;
  };
  // The reason depends on which check fails first. "[foo]:[bar]baz" gets past the colon check,
  // since its last colon, at 5, directly follows the first ']', and fails on the second '['.
  // "[foo]:[bar]:baz" has its last colon at 11 and fails earlier, on the colons.
  const Bad bad[] = {
      {"example.org", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"localhost%lo0", "missing port in address"},
      {"::1", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
      {"[::1:80", "missing ']' in address"},
  };
  for (const auto& c : bad) {
    Result<HostPort> hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.ok()) << c.in;
    EXPECT_EQ(hp.error().message(), "address " + c.in + ": " + c.why);
  }
  // An empty text has no address to quote, so the message is the bare reason.
  EXPECT_EQ(SplitHostPort("").error().message(), "missing port in address");
}

TEST(JoinHostPort, BracketsOnlyWithColon) {
  EXPECT_EQ(JoinHostPort("", "0"), ":0");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
  EXPECT_EQ(JoinHostPort("router.lan", "https"), "router.lan:https");
}

}  // namespace
}  // namespace zevra::base::net

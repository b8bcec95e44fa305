/*
 * Pins down how a dotted grant is compared with a dotted permission, first through the free
 * functions and then through a set built from a list of grants. Match takes whatever strings it is
 * given and compares them segment by segment, while Valid tells which grants are well formed. The
 * set tests cover the difference between a null and an empty set, and the copying of the list on
 * its way in and out.
 */
#include "internal/rbac/rbac.h"

#include <gtest/gtest.h>

namespace zevra::rbac {
namespace {

// "*" stands for one segment and a last "**" for one or more, so "core.**" covers
// "core.audit.read" but not "core" itself. An empty permission is matched by nothing here, not
// even by "**".
TEST(Match, Table) {
  struct {
    const char* grant;
    const char* perm;
    bool want;
  } cases[] = {
      {"**", "core", true},
      {"**", "core.audit.read", true},
      {"**", "", false},
      {"", "core", false},
      {"core.**", "core.audit", true},
      {"core.**", "core.audit.read", true},
      {"core.**", "core", false},
      {"core.*", "core.audit", true},
      {"core.*", "core", false},
      {"core.*", "core.audit.read", false},
      {"*", "sys", true},
      {"*", "sys.access", false},
      {"core.*.read", "core.audit.read", true},
      {"core.*.read", "core.audit.write", false},
      {"a.**.b", "a.x.b", false},  // "**" that is not last never matches
      {"core.audit.read", "core.audit", false},
      {"core.audit.read", "core.audit.read.x", false},
      {"core.audit.read", "core.audit.read", true},
      {"core.audit.read", "Core.audit.read", false},  // case-sensitive
      {"core.audit.read", "core.audit.rea", false},   // same length matters
      {"a..b", "a..b", true},                         // empty segments compare literally
      {"a.*.b", "a..b", true},                        // "*" covers an empty segment
      {"***", "***", true},                           // three asterisks are a literal
      {"***", "x", false},
      {"**", "a.", true},  // a final empty segment is a segment
      {"a.**", "a.", true},
      {"a.*", "a.", true},
      {"a.b", "a.b.", false},
      {"a.b.", "a.b", false},
      {"a.", "a.", true},
      {".a", ".a", true},
      {"*", ".", false},
      {"*.*", ".", true},
      {"**.**", "a.b", false},
      {"a.*.*", "a.b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.grant, c.perm), c.want) << c.grant << " vs " << c.perm;
  }
}

// Valid is stricter than Match: "a..b" matches itself above, yet is refused here for its empty
// segment.
TEST(Valid, Table) {
  struct {
    const char* grant;
    bool want;
  } cases[] = {
      {"**", true},   {"core.**", true}, {"*.read", true}, {"core.*.x", true}, {"core.audit.read", true},
      {"***", true},  {"", false},       {"core.", false}, {".core", false},   {"a..b", false},
      {"a.**.b", false}, {"**.a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.grant), c.want) << c.grant;
}

TEST(Set, NullGrantsNothing) {
  Set s;
  EXPECT_TRUE(s.IsNull());
  EXPECT_FALSE(s.Can("core.system.read"));
  EXPECT_TRUE(s.Grants().empty());
}

TEST(Set, BuiltInRoleShapes) {
  Set admin = New({"**"});
  Set op = New({"core.system.read", "core.module.read", "core.event.subscribe", "core.broker.ping"});
  EXPECT_TRUE(admin.Can("sys.access"));
  EXPECT_TRUE(admin.Can("core.log.sensitive"));
  EXPECT_TRUE(op.Can("core.broker.ping"));
  EXPECT_FALSE(op.Can("core.audit.read"));
  // A set made from an empty list grants nothing, like a null one, but IsNull still tells the two
  // apart.
  EXPECT_FALSE(New({}).Can("core"));
  EXPECT_FALSE(New({}).IsNull());
}

TEST(Set, OwnsItsList) {
  std::vector<std::string> grants = {"core.audit.read"};
  Set s = New(grants);
  // Changing the caller's list, and later the returned one, must not widen what the set grants.
  grants[0] = "**";
  grants.push_back("sys.*");
  EXPECT_FALSE(s.Can("sys.access"));

  std::vector<std::string> out = s.Grants();
  out[0] = "**";
  EXPECT_FALSE(s.Can("sys.access"));
  EXPECT_EQ(s.Grants(), std::vector<std::string>{"core.audit.read"});
}

}  // namespace
}  // namespace zevra::rbac

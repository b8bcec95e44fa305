/*
 * Drives the cards route through the registered router with scripted broker answers. Each test
 * sets what "nas.state" and "nas.sessions" return, asks for cards by id and searches the body for
 * the expected text. Between them they cover the wording for disks and what is left to show as
 * first the sessions and then the state fail.
 */
#include "internal/nasmod/nasmod.h"

#include <gtest/gtest.h>

#include "internal/moduleframe/routes_test.h"

namespace zevra::nasmod {
namespace {

class Cards : public ::testing::Test, public moduleframe::RoutesFixture {
 protected:
  void SetUp() override { Routes(router, env); }
  std::string card(const std::string& ids) {
    testsupport::Recorder w = get("/cards?ids=" + ids, "nas.access");
    EXPECT_EQ(w.status, 200);
    return w.body;
  }
};

TEST_F(Cards, DisksTellWhatTheStateSays) {
  struct Case {
    std::string mount, says;
  };
  // Each mount is a fragment spliced into one JSON object after the name and sizes. The first row
  // has both 3 errors and 2 uncorrectable, and expects the scrub's text, so that outranks the
  // error count; with uncorrectable at 0 the error count is told instead.
  for (const Case& c : std::vector<Case>{
           {R"("mounted":true,"mirror":true,"errors":3,"scrub":{"uncorrectable":2})",
            "the check of Store found 2 damaged copies it could not repair"},
           {R"("mounted":true,"mirror":true,"missing":1,"op":"degraded")", "a disk of the mirror Store is missing"},
           {R"("mounted":true,"mirror":true,"errors":3)", "Store's disks have had 3 read or write errors"},
           {R"("mounted":true,"errors":1,"scrub":{"uncorrectable":0})", "Store's disk has had 1 read or write error"},
           {R"("mounted":false)", "Store is not plugged in"},
       }) {
    broker.result("nas.state", R"({"mounts":[{"name":"Store","bytes":1000,"free":500,)" + c.mount + "}]}");
    const std::string disks = card("disks");
    EXPECT_NE(disks.find(c.says), std::string::npos) << c.mount << ": " << disks;
  }
}

TEST_F(Cards, SharesCountWhatIsSharedWhenTheSessionsFail) {
  broker.result("nas.state", R"({"mounts":[],"shares":[{"name":"Photos"},{"name":"Music"}]})");
  broker.result("nas.sessions",
                R"({"sessions":[{"user":"ann","machine":"pc","shares":["Photos"],"since":"2026-01-01T10:00:00Z"}]})");
  EXPECT_NE(card("shares").find(R"("detail":"on pc · Photos")"), std::string::npos) << card("shares");
  // Only the sessions fail from here on; the state still answers, so shares stays 2 while people
  // drops to 0.
  broker.fail("nas.sessions", "EFAILED", "smbstatus failed");
  const std::string shares = card("shares");
  EXPECT_NE(shares.find(R"("facts":{"people":0,"shares":2})"), std::string::npos) << shares;
  EXPECT_NE(shares.find("Nobody is using the shares now"), std::string::npos) << shares;

  broker.fail("nas.state", "EFAILED", "no disks");
  EXPECT_NE(card("disks,shares").find("the disks are not reporting"), std::string::npos);
  EXPECT_NE(card("disks,shares").find("the shares are not reporting"), std::string::npos);
}

}  // namespace
}  // namespace zevra::nasmod

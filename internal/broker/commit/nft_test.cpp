// The whole promise with the real firewall tool: a ruleset committed with
// the check "nft -c -f" and the load "nft -f" (or with the one load of the
// candidate, "nft -f" of its own path), left unconfirmed, is replaced by
// the previous ruleset when its window ends. Everything runs
// inside a network namespace made for the test; nothing is ever loaded
// into the machine's own network stack.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/broker/commit/commit.h"
#include "internal/broker/commit/fixture_test.h"
#include "internal/testsupport/netns.h"

namespace zevra::broker::commit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kBefore[] = R"(flush ruleset
table inet zevra_test {
	chain input {
		type filter hook input priority filter; policy accept;
		tcp dport 22 accept comment "before"
	}
}
)";

const char kAfter[] = R"(flush ruleset
table inet zevra_test {
	chain input {
		type filter hook input priority filter; policy drop;
		tcp dport 8443 accept comment "after"
	}
}
)";

class NftTest : public CommitFixture {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<testsupport::NetNamespace>("zevra-commit-");
    if (!ns_->ok()) GTEST_SKIP() << ns_->Why();
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    // The tool as the manager runs it, bound to the test's namespace.
    nft_ = fam_.Script("nft-in-namespace");
    std::ofstream(nft_) << "#!/bin/sh\nexec ip netns exec " << ns_->Name() << " nft \"$@\"\n";
    ::chmod(nft_.c_str(), 0755);
  }

  std::string Ruleset() {
    std::string out;
    EXPECT_EQ(ns_->Exec("nft list ruleset", &out), 0) << out;
    return out;
  }

  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::string nft_;
};

TEST_F(NftTest, UnconfirmedRulesetIsReplacedByThePreviousOne) {
  // Checked apart and then loaded, or loaded once from the candidate's
  // own path: nft takes a file whole or not at all.
  for (bool candidate_load : {false, true}) {
    SCOPED_TRACE(candidate_load ? "the candidate loaded" : "checked, then loaded");
    Forget();
    SetLive(kBefore);
    std::string out;
    ASSERT_EQ(ns_->Exec("nft -f " + fam_.Live(), &out), 0) << out;

    CommitConfig cfg = Config();
    cfg.CheckCmd = {nft_, "-c", "-f"};
    if (candidate_load) cfg.LoadCandidateCmd = {nft_, "-f"};
    cfg.ApplyCmd = {nft_, "-f", fam_.Live()};
    cfg.RecoverCmd = cfg.ApplyCmd;
    mgr_ = Make(std::move(cfg));

    // A ruleset nft refuses never reaches the namespace.
    Result<PendingInfo> refused =
        mgr_->CommitWith("table inet zevra_test { chain input { tcp dport 1 accept; nonsense } }\n", Opts());
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), HasSubstr("the ruleset was refused: "));
    EXPECT_THAT(Ruleset(), HasSubstr("comment \"before\""));
    EXPECT_THAT(Ruleset(), Not(HasSubstr("dport 1 ")));
    EXPECT_EQ(fam_.LiveText(), kBefore);

    Result<PendingInfo> info = mgr_->CommitWith(kAfter, Opts());
    ASSERT_TRUE(info.ok()) << info.error().message();
    std::string during = Ruleset();
    EXPECT_THAT(during, HasSubstr("policy drop"));
    EXPECT_THAT(during, HasSubstr("comment \"after\""));

    clock_.Advance(kMinute);
    ASSERT_TRUE(WaitSettled(1));
    EXPECT_EQ(Settled()[0].outcome, "undone");
    EXPECT_FALSE(Settled()[0].failed);
    std::string after = Ruleset();
    EXPECT_THAT(after, HasSubstr("policy accept"));
    EXPECT_THAT(after, HasSubstr("comment \"before\""));
    EXPECT_THAT(after, Not(HasSubstr("comment \"after\"")));
    EXPECT_EQ(fam_.LiveText(), kBefore);
    mgr_.reset();
  }
}

}  // namespace
}  // namespace zevra::broker::commit

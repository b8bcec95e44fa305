// The wiring of zevra-brokerd-testfamily: zevra-brokerd's own start-up and
// serving, with the test family in place of the product's verb families.
// It stands in for the program's wiring file, so that the end-to-end tests
// can commit through the real broker, kill it and start it again.
//
// The family lives in the directory that the configuration key
// "test_family_dir" names (made by commit::testfamily::Family).
#include "cmd/zevra-brokerd/wiring.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commit/testfamily/testfamily.h"
#include "internal/broker/server/commit_verbs.h"

namespace zevra::brokerd {

namespace server = broker::server;
namespace commit = broker::commit;

base::errors::Error wireFamilies(Broker& b) {
  ZEVRA_RETURN_IF_ERROR(server::RegisterSettledVerbs(b.registry, b.settled));
  const std::string dir = b.conf.Str("test_family_dir", "");
  if (dir.empty()) return base::errors::New("test_family_dir is not set");
  commit::CommitConfig cfg = commit::testfamily::ConfigIn(dir);
  cfg.Logger = b.logger;
  base::errors::Result<std::shared_ptr<commit::CommitManager>> m =
      commit::NewCommitManager(server::withBrokerCore(std::move(cfg), &b.settled, &b.auditor));
  if (!m.ok()) return m.error();
  return server::registerCommitVerbs(b.registry, commit::testfamily::Family::Verbs(*m));
}

base::errors::Error wireConfinement(Broker&) { return base::errors::Error(); }

}  // namespace zevra::brokerd

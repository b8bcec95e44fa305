// zevra-brokerd-testfamily: zevra-brokerd's own start-up and serving, with
// the test family in place of the product's verb families, so that the
// end-to-end tests can commit through the real broker, kill it and start
// it again. It takes zevra-brokerd's -f and -caller.
//
// The family lives in the directory that the configuration key
// "test_family_dir" names (made by commit::testfamily::Family).
#include <string>
#include <vector>

#include "internal/base/flags/flags.h"
#include "internal/base/sync/signals.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/commit/testfamily/testfamily.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/brokerd/brokerd.h"

namespace zevra::brokerd {
namespace {

namespace server = broker::server;
namespace commit = broker::commit;
namespace commitverbs = broker::commitverbs;

base::errors::Error wireFamilies(Broker& b) {
  ZEVRA_RETURN_IF_ERROR(server::RegisterSettledVerbs(b.registry, b.settled));
  const std::string dir = b.conf.Str("test_family_dir", "");
  if (dir.empty()) return base::errors::New("test_family_dir is not set");
  commit::CommitConfig cfg = commit::testfamily::ConfigIn(dir);
  cfg.Logger = b.logger;
  base::errors::Result<std::shared_ptr<commit::CommitManager>> m =
      commit::NewCommitManager(commitverbs::withBrokerCore(std::move(cfg), &b.settled, &b.auditor));
  if (!m.ok()) return m.error();
  return commitverbs::RegisterCommitVerbs(b.registry, commit::testfamily::Family::Verbs(*m));
}

base::errors::Error wireConfinement(Broker&) { return base::errors::Error(); }

}  // namespace
}  // namespace zevra::brokerd

int main(int argc, char** argv) {
  zevra::base::sync::BlockShutdownSignals();
  zevra::base::flags::FlagSet flags(argc > 0 ? argv[0] : "zevra-brokerd-testfamily");
  std::string* conf_path = flags.String("f", "/etc/zevra/zevra.conf", "configuration file");
  std::vector<std::string>* callers = flags.Strings("caller", "permit `user:module` to call verbs; repeatable");
  flags.ParseOrExit(argc, argv);

  zevra::base::log::Logger logger("brokerd: ");
  zevra::brokerd::Options opts;
  opts.conf_path = *conf_path;
  opts.callers = *callers;
  opts.version = ZEVRA_VERSION;
  opts.wiring = {zevra::brokerd::wireFamilies, zevra::brokerd::wireConfinement};
  if (zevra::base::errors::Error err = zevra::brokerd::Run(opts, logger); !err.ok()) logger.Fatal(err);
  return 0;
}

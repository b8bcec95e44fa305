#include "cmd/zevra-brokerd/wiring.h"

namespace zevra::brokerd {

base::errors::Error wireFamilies(Broker& b) {
  // The settled feed's long poll, which zevra-api follows for the
  // household's activity feed.
  ZEVRA_RETURN_IF_ERROR(broker::server::RegisterSettledVerbs(b.registry, b.settled));

  // Still to come here, in this order: the module gate with its first
  // states, the module, profile, hostname and log verbs, every verb family
  // with its settings and tasks, and the ping group.
  return base::errors::Error();
}

base::errors::Error wireConfinement(Broker& b) {
  // Still to come here: the directories under /etc, then confinement when
  // the master started the broker (b.identified).
  (void)b;
  return base::errors::Error();
}

}  // namespace zevra::brokerd

// The Home cards. The publisher that fetches and pushes them is still to
// be written; until then a nudge has nobody to wake.
#include "internal/api/server.h"

namespace zevra::api {

void Server::nudgeHome(const std::vector<std::string>&) {}

}  // namespace zevra::api

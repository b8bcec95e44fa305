// The accounts' Linux logins. Still to be written: a password typed at
// sign-in or changed is not copied anywhere yet, and the routes of the
// logins stand in the table of later_routes.cpp.
#include "internal/api/server.h"

namespace zevra::api {

void Server::sshPassword(const Context&, const store::User&, const std::string&, bool) {}

void Server::sshPasswordSoon(const store::User& user, const std::string& password) {
  tasks_.Go([this, user, password] { sshPassword(base::context::Background(), user, password, true); });
}

}  // namespace zevra::api

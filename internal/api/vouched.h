// A request a managing machine makes for one of its users: the fleet side
// (fleet/manage.cpp) takes it in behind the peer's pin and resolves it to
// an account here; the sign-in guards (auth.cpp) take it as that account's
// and audit it with the managing machine's address.
#pragma once

#include <string>

#include "internal/api/server.h"
#include "internal/store/store.h"

namespace zevra::api {

// A vouched request: the account here it acts as, and the managing machine.
struct vouched {
  store::User user;
  std::string via;   // the managing machine's name as stored here
  std::string fp;    // its fingerprint
  std::string addr;  // the host part of its connection's address
};
// The vouched request r carries, or the one behind ctx; none for others.
const vouched* vouchedOf(const http::Request& r);
const vouched* vouchedIn(const Context& ctx);
// The principal of a vouched request, or false once refused.
bool resolveVouched(Server& s, http::ResponseWriter& w, http::Request& r, const vouched& v, Context* out);

}  // namespace zevra::api

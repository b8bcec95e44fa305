/*
 * Serves container state and container actions over HTTP by passing both to the broker. The read
 * adds a can_manage member to the broker's answer, while the action is forwarded under its own
 * grant.
 */
#include "internal/containersmod/containersmod.h"

namespace zevra::containersmod {

namespace {

namespace mf = moduleframe;
namespace http = base::http;
namespace json = base::json;
using base::errors::Error;

void overview(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, "the privileged helper is not running");
  json::Raw result;
  if (Error err = env.broker->CallRaw(r.ctx(), "containers.state", json::Raw("{}"), &result, mf::actorOf(r)); !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  // Only informs the page: the route's guard asks for containers.access alone, and POST /action
  // checks containers.manage itself.
  bool manage = mf::allowed(r, "containers.manage");
  mf::writeJSON(w, 200, mf::withMember(result, "can_manage", json::Raw(manage ? "true" : "false")));
}

}  // namespace

void Routes(httpx::Router& r, const mf::Env& env) {
  r.Handle("GET /overview", mf::guarded("containers.access", mf::withEnv(env, overview)));
  mf::Forwarding how;
  how.body = mf::BodyRule::kAlways;
  // Counted in bytes and inclusive: a body of 4096 passes, 4097 is refused.
  how.limit = 4096;
  how.ok_problem = true;
  r.Handle("POST /action", mf::guarded("containers.manage", mf::forwarder(env, "containers.action", how)));
}

}  // namespace zevra::containersmod

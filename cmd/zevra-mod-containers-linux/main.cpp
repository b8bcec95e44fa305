// zevra-mod-containers-linux: the containers the engine runs, with their
// memory, and start, stop or restart of one this system made, all through
// the broker's "containers." verbs.
#include <string>
#include <vector>

#include "internal/moduleframe/moduleframe.h"

namespace {

namespace mf = zevra::moduleframe;
namespace http = zevra::base::http;
namespace json = zevra::base::json;
using zevra::base::errors::Error;

void overview(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, "the privileged helper is not running");
  json::Raw result;
  if (Error err = env.broker->CallRaw(r.ctx(), "containers.state", json::Raw("{}"), &result, mf::actorOf(r));
      !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  bool manage = mf::allowed(r, "containers.manage");
  mf::writeJSON(w, 200, mf::withMember(result, "can_manage", json::Raw(manage ? "true" : "false")));
}

}  // namespace

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-containers-linux";
  p.prefix = "containers: ";
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: this module can do nothing without it";
  p.broker_timeout = 60 * zevra::base::time::kSecond;
  p.write_timeout = 90 * zevra::base::time::kSecond;
  p.stale_fatal = false;
  p.paths = mf::socketPaths;
  p.routes = [](zevra::httpx::Router& r, const mf::Env& env) {
    r.Handle("GET /overview", mf::guarded("containers.access", [&env](http::ResponseWriter& w, http::Request& req) {
               overview(env, w, req);
             }));
    mf::Forwarding how;
    how.body = mf::BodyRule::kAlways;
    how.limit = 4096;
    how.ok_problem = true;
    r.Handle("POST /action", mf::guarded("containers.manage", mf::forwarder(env, "containers.action", how)));
  };
  mf::Main(p, argc, argv);
}

// A module on the frame for the frame's own tests: each route shows one
// helper, and its options choose the frame values a test varies.
#include <map>
#include <string>

#include "internal/base/fs/path.h"
#include "internal/moduleframe/moduleframe.h"

namespace mf = zevra::moduleframe;

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-test-linux";
  p.prefix = "test: ";
  p.options = {{"body", "optional", "how forwarding reads the body: optional or always"},
               {"state", "", "a directory the module may read"}};
  p.no_broker = "no -broker: this module can do nothing without it";
  // The socket's directory is always listed. The state directory is added only when the option is
  // set, so its default "" never becomes an empty path.
  p.paths = [](const mf::Env& env) {
    std::vector<mf::Unveiled> paths = {{zevra::base::fs::Dir(env.socket), "rwc"}};
    if (!env.Opt("state").empty()) paths.push_back({env.Opt("state"), "r"});
    return paths;
  };
  p.routes = [](zevra::httpx::Router& r, const mf::Env& env) {
    mf::Forwarding how = env.forwarding;
    // Only the exact value "always" selects kAlways; a misspelled value falls back to kOptional.
    how.body = env.Opt("body") == "always" ? mf::BodyRule::kAlways : mf::BodyRule::kOptional;
    // fwd runs for later requests: how is copied because it is a local of this lambda, while env
    // is held by reference and must outlive the routes.
    auto fwd = [&env, how](zevra::base::http::ResponseWriter& w, zevra::base::http::Request& req) {
      mf::forward(w, req, env.broker, env.logger, "test.verb", how);
    };
    r.Handle("GET /fwd", mf::guarded("test.access", fwd));
    r.Handle("POST /fwd", mf::guarded("test.write", fwd));
    // std::map keeps its keys sorted, so a precedes z although z is listed first here.
    r.Handle("GET /map", mf::guarded("test.access", [](auto& w, auto&) {
               mf::writeJSON(w, 200, std::map<std::string, std::string>{{"z", "<a&b>"}, {"a", "1"}});
             }));
  };
  mf::Main(p, argc, argv);
}

/*
 * Answers the firewall page's HTTP requests, either through the broker or, for the interfaces, by
 * running `ip`. Routes puts a permission check around each handler; most handlers then hand one
 * verb to call, which turns the outcome into a status and a body. overview joins three verbs
 * itself and answers 200 even when they fail. The handlers hold env by reference, so the Env given
 * to Routes must outlive the router.
 */
#include "internal/fwmod/fwmod.h"

#include <limits.h>
#include <stdlib.h>

#include <map>

#include "internal/base/exec/exec.h"
#include "internal/base/json/value.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"

namespace zevra::fwmod {

namespace http = base::http;
namespace json = base::json;
namespace mf = moduleframe;
using base::errors::Error;
using base::errors::Result;

// path is moved into the returned function, which outlives this call. The time limit is derived
// from the caller's ctx, so each run gets its own 5 s.
RunIP runIP(std::string path) {
  return [path = std::move(path)](const base::context::Context& ctx,
                                  const std::vector<std::string>& args) -> Result<std::string> {
    auto [limited, cancel] = base::context::WithTimeout(ctx, 5 * base::time::kSecond);
    base::exec::Command cmd;
    cmd.argv = {path};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    Result<base::exec::Output> out = base::exec::Run(limited, cmd);
    cancel();
    if (!out.ok()) return out.error();
    if (Error err = out->Err(); !err.ok()) {
      std::string why = out->stderr_data;
      while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
      size_t lead = why.find_first_not_of(" \t\r\n");
      // An empty or all-blank text gives npos here, and substr(npos) would throw on it.
      why = lead == std::string::npos ? "" : why.substr(lead);
      // The text is added only when Exited() holds and something is left after trimming: "  bad
      // thing  " with exit code 3 becomes "exit status 3: bad thing". Otherwise the error goes
      // back unchanged.
      if (out->exit.Exited() && !why.empty()) return base::errors::New(err.message() + ": " + why);
      return err;
    }
    return std::move(out->stdout_data);
  };
}

// Takes the first candidate, the PATH hit before the fixed places, whose resolved target lies in
// one of the four directories. A PATH hit that resolves to /usr/local/bin/ip matches none of them
// and is passed over.
std::string findIP() {
  std::vector<std::string> candidates;
  if (Result<std::string> found = base::exec::LookPath("ip"); found.ok()) candidates.push_back(*found);
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) candidates.emplace_back(p);
  for (const std::string& c : candidates) {
    char buf[PATH_MAX];
    // realpath also fails for a file that does not exist, so this doubles as the existence test.
    if (::realpath(c.c_str(), buf) == nullptr) continue;
    std::string real = buf;
    for (const char* dir : {"/sbin/", "/usr/sbin/", "/bin/", "/usr/bin/"}) {
      // rfind from position 0 is a prefix test; the closing slash in each directory keeps
      // /sbinx/ip from passing as /sbin/.
      if (real.rfind(dir, 0) == 0) return real;
    }
  }
  return "ip";
}

namespace {

struct iface {
  std::string Name;
  std::string Role;
  bool Up = false;
  void JsonFields(json::Fields& f) {
    f("name", Name);
    f("role", Role);
    f("up", Up);
  }
};

struct ifaceList {
  std::vector<iface> interfaces;
  void JsonFields(json::Fields& f) { f("interfaces", interfaces); }
};

// Built as a JSON object instead of pasted together, so quotes in an error text come out escaped.
std::string unavailable(const std::string& text) {
  json::Object o;
  o["unavailable"] = text;
  return json::Marshal(json::Value(std::move(o))).value();
}

// One verb for a route: the result as it came, 503 for a broker that
// cannot be reached, 200 {"error"} for any other failure.
void call(const mf::Env& env, http::ResponseWriter& w, http::Request& r, std::string_view verb,
          const json::Raw& args) {
  json::Raw result;
  Error err = env.broker->CallRaw(r.ctx(), verb, args, &result, mf::actorOf(r));
  if (err.ok()) return mf::writeJSON(w, 200, result);
  // Asked before IsUnavailable, so an error that matched both would still get the answer that
  // warns against a blind retry.
  if (broker::MayHaveBeenDone(err)) {
    env.logger.Printf("%s: %v", verb, err);
    return mf::fail(w, 503, "broker_answer_lost",
                    "The privileged helper stopped before it answered; the change may have been made. Look before "
                    "trying again.");
  }
  if (broker::IsUnavailable(err)) {
    env.logger.Printf("%s: broker unavailable: %v", verb, err);
    return mf::fail(w, 503, "broker_unavailable", "The privileged helper is not running.");
  }
  // The verb itself failed; whatever CallRaw put in result goes along with the message.
  mf::answerFailed(w, err.message(), result);
}

// For verbs without arguments: the request's body is not looked at and the broker gets an empty
// object.
http::Handler callRoute(const mf::Env& env, std::string verb) {
  return [&env, verb = std::move(verb)](http::ResponseWriter& w, http::Request& r) {
    call(env, w, r, verb, json::Raw("{}"));
  };
}

// Passes the request's own arguments on. When argsOf yields none, the client gets the text in bad
// and the broker is not called.
http::Handler forwardRoute(const mf::Env& env, std::string verb, std::string bad = "Expected a JSON object.") {
  return [&env, verb = std::move(verb), bad = std::move(bad)](http::ResponseWriter& w, http::Request& r) {
    std::optional<json::Raw> args = mf::argsOf(r, mf::Forwarding{});
    if (!args) return mf::badRequest(w, bad);
    call(env, w, r, verb, *args);
  };
}

void overview(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  broker::proto::Actor actor = mf::actorOf(r);
  json::Raw live, model, hits;
  // A failure here is turned into an object with the member "unavailable", which is where the
  // answer below picks the text up.
  if (Error err = env.broker->CallRaw(r.ctx(), "fw.ruleset.live", json::Raw("{}"), &live, actor); !err.ok()) {
    live = json::Raw(unavailable(err.message()));
  }
  // The model and the hits are extras: their failure is not reported, and clearing drops anything
  // a failed call left behind before memberRaw reads it.
  if (!env.broker->CallRaw(r.ctx(), "fw.ruleset.model", json::Raw("{}"), &model, actor).ok()) model.clear();
  if (!env.broker->CallRaw(r.ctx(), "fw.ruleset.hits", json::Raw("{}"), &hits, actor).ok()) hits.clear();
  std::map<std::string, json::Raw> out = {
      {"live", mf::memberRaw(live, "ruleset")},
      {"model", mf::memberRaw(model, "model")},
      {"mode", mf::memberRaw(model, "mode")},
      {"automatic", mf::memberRaw(model, "automatic")},
      // What the kept model holds that the page may no longer add.
      {"problems", mf::memberRaw(model, "problems")},
      {"hits", mf::memberRaw(hits, "hits")},
      {"managed_table", mf::memberRaw(live, "managed_table")},
      {"unavailable", mf::memberRaw(live, "unavailable")},
  };
  mf::writeJSON(w, 200, out);
}

}  // namespace

std::string Interfaces(const base::context::Context& ctx, const RunIP& run) {
  Result<std::string> addrs = run(ctx, {"-d", "-j", "addr", "show"});
  if (!addrs.ok()) return unavailable(addrs.error().message());
  Result<std::vector<linuxnetinfo::Interface>> ifaces = linuxnetinfo::ParseAddrShow(*addrs);
  if (!ifaces.ok()) return unavailable(ifaces.error().message());
  // A failed route query is not fatal; the rows are then inferred without an egress. Marking has
  // to come before Infer, which gives eth0 the role "wan" only when the default route points to
  // it.
  if (Result<std::string> route = run(ctx, {"-j", "route", "show", "default"}); route.ok()) {
    linuxnetinfo::MarkEgress(*ifaces, linuxnetinfo::DefaultRouteInterface(*route));
  }
  std::map<std::string, std::string> roles;
  for (const linuxnetinfo::Fact& f : linuxnetinfo::Infer(*ifaces)) roles[f.Interface] = f.Role;
  ifaceList out;
  for (const linuxnetinfo::Interface& i : *ifaces) {
    // An interface without a fact gets an empty role from operator[] and is still listed.
    const std::string& role = roles[i.Name];
    if (role == "internal") continue;
    out.interfaces.push_back(iface{i.Name, role, i.Active()});
  }
  return json::Marshal(out).value();
}

void Routes(httpx::Router& r, const mf::Env& env, RunIP run) {
  // Reading needs fw.access and the POST routes need fw.ruleset.write, including /render and
  // /check.
  auto access = [](http::Handler h) { return mf::guarded("fw.access", std::move(h)); };
  auto write = [](http::Handler h) { return mf::guarded("fw.ruleset.write", std::move(h)); };
  r.Handle("GET /overview", access([&env](http::ResponseWriter& w, http::Request& req) { overview(env, w, req); }));
  r.Handle("GET /interfaces", access([run = std::move(run)](http::ResponseWriter& w, http::Request& req) {
             mf::writeJSONText(w, 200, Interfaces(req.ctx(), run));
           }));
  r.Handle("GET /sharing", access(callRoute(env, "fw.sharing.get")));
  r.Handle("POST /sharing", write(forwardRoute(env, "fw.sharing.set")));
  r.Handle("GET /pending", access(callRoute(env, "fw.ruleset.pending")));
  r.Handle("GET /default", access(callRoute(env, "fw.ruleset.default")));
  r.Handle("POST /render", write(forwardRoute(env, "fw.ruleset.render", "Expected a firewall model.")));
  r.Handle("POST /check", write(forwardRoute(env, "fw.ruleset.check")));
  r.Handle("POST /commit", write(forwardRoute(env, "fw.ruleset.commit")));
  r.Handle("POST /confirm", write(forwardRoute(env, "fw.ruleset.confirm")));
  r.Handle("POST /extend", write(forwardRoute(env, "fw.ruleset.extend")));
  r.Handle("POST /rollback", write(forwardRoute(env, "fw.ruleset.rollback")));
}

}  // namespace zevra::fwmod

/*
 * Serves the system module's report, process groups and home card over HTTP. Routes builds one
 * state, sets the callbacks that name units and users, and takes a first sample before it starts
 * the ticker and registers the handlers. They all hold that state through a shared_ptr, so it
 * outlives Routes and they share one sampler.
 */
#include "internal/sysmod/sysmod.h"

#include <sched.h>

#include <memory>
#include <optional>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/base/json/json.h"
#include "internal/base/sync/sync.h"
#include "internal/homecards/homecards.h"
#include "internal/homecards/system.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"

namespace zevra::sysmod {

namespace {

namespace mf = moduleframe;
namespace http = base::http;
namespace json = base::json;
namespace time = base::time;
using linuxsysinfo::Sampler;

// The app catalogue's display name of an app id, "" for none.
std::string catalogueName(const std::string& id) {
  std::optional<apps::App> app = apps::Get(id);
  return app ? app->Name : "";
}

// Counts the processors this process may run on, which can be fewer than the machine has. If the
// call fails the answer is 1, not 0.
int64_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

struct state {
  Sampler sampler{"/proc", "/sys"};
  linuxsysinfo::Procs procs;
  int64_t processors = usableProcessors();
};

struct processesBody {
  std::vector<linuxsysinfo::Group> groups;
  int64_t processors = 0;
  void JsonFields(json::Fields& f) {
    f("groups", groups);
    f("processors", processors);
  }
};

}  // namespace

// "zevra-photos.service" loses its 8-character suffix, then the 6-character prefix, and appName
// gets "photos". A unit without the prefix, such as "ssh.service", gives "" and appName is not
// called.
std::string unitName(const std::string& unit, const std::function<std::string(const std::string&)>& appName) {
  std::string rest = unit;
  if (rest.size() >= 8 && rest.compare(rest.size() - 8, 8, ".service") == 0) rest.resize(rest.size() - 8);
  if (rest.rfind("zevra-", 0) != 0) return "";
  return appName(rest.substr(6));
}

void Routes(httpx::Router& r, const mf::Env& env) {
  auto s = std::make_shared<state>();
  auto users = std::make_shared<linuxsysinfo::UserNames>("/etc/passwd");
  s->procs.Name = [](const std::string& unit) { return unitName(unit, catalogueName); };
  // The lambda holds its own shared_ptr, which keeps the user table alive after Routes returns.
  s->procs.User = [users](uint32_t uid) { return (*users)(uid); };
  s->procs.NCPU = s->processors;
  // The first sample only records the processor counters, so the first
  // request already gets a share; the task keeps them at most 5 s old.
  (void)s->sampler.Full();
  env.Go([s, stop = env.stop] {
    base::sync::Ticker tick(5 * time::kSecond);
    while (tick.Wait(stop)) (void)s->sampler.Full();
  });
  std::string memory = env.Opt("memory");
  r.Handle("GET /overview", [s, memory](http::ResponseWriter& w, http::Request&) {
    sysinfo::Report report = s->sampler.Full();
    report.Hardware = *s->sampler.Hardware(memory);
    mf::writeJSON(w, 200, report);
  });
  r.Handle("GET /processes", [s](http::ResponseWriter& w, http::Request&) {
    mf::writeJSON(w, 200, processesBody{s->procs.Read(), s->processors});
  });
  r.Handle("GET /cards", [s](http::ResponseWriter& w, http::Request& req) {
    cards::Reply reply;
    // Brief runs only when the status card is asked for; otherwise the reply goes out without it.
    if (homecards::Wants(req, "status")) reply.Cards["status"] = homecards::Status(s->sampler.Brief());
    mf::writeJSON(w, 200, reply);
  });
}

}  // namespace zevra::sysmod

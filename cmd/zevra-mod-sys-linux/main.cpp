// zevra-mod-sys-linux: the machine itself, from /proc and /sys: the system
// report with its hardware, the processes by service and the "status"
// card. It changes nothing and calls no broker. It checks no grants
// either: zevra-api's proxy checks "sys.access" before it forwards, and
// the socket (0600, the master's) admits nobody else.
#include <sched.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/apps/apps.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/base/sync/sync.h"
#include "internal/homecards/homecards.h"
#include "internal/homecards/system.h"
#include "internal/linuxsysinfo/linuxsysinfo.h"
#include "internal/moduleframe/moduleframe.h"

namespace {

namespace mf = zevra::moduleframe;
namespace http = zevra::base::http;
namespace json = zevra::base::json;
namespace time = zevra::base::time;
using zevra::linuxsysinfo::Sampler;

// The app catalogue's display name of an app id, "" for none (such a
// unit keeps the name the process reader gives it).
std::string appName(const std::string& id) {
  std::optional<zevra::apps::App> app = zevra::apps::Get(id);
  return app ? app->Name : "";
}

std::string unitName(const std::string& unit) {
  std::string rest = unit;
  if (rest.size() >= 8 && rest.compare(rest.size() - 8, 8, ".service") == 0) rest.resize(rest.size() - 8);
  if (rest.rfind("zevra-", 0) != 0) return "";
  return appName(rest.substr(6));
}

int64_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

struct state {
  Sampler sampler{"/proc", "/sys"};
  zevra::linuxsysinfo::Procs procs;
  int64_t processors = usableProcessors();
};

struct processesBody {
  std::vector<zevra::linuxsysinfo::Group> groups;
  int64_t processors = 0;
  void JsonFields(json::Fields& f) {
    f("groups", groups);
    f("processors", processors);
  }
};

void routes(zevra::httpx::Router& r, const mf::Env& env) {
  auto s = std::make_shared<state>();
  auto users = std::make_shared<zevra::linuxsysinfo::UserNames>("/etc/passwd");
  s->procs.Name = unitName;
  s->procs.User = [users](uint32_t uid) { return (*users)(uid); };
  s->procs.NCPU = s->processors;
  // The first sample only records the processor counters, so the first
  // request already gets a share; the task keeps them at most 5 s old.
  (void)s->sampler.Full();
  env.Go([s, stop = env.stop] {
    zevra::base::sync::Ticker tick(5 * time::kSecond);
    while (tick.Wait(stop)) (void)s->sampler.Full();
  });
  std::string memory = env.Opt("memory");
  r.Handle("GET /overview", [s, memory](http::ResponseWriter& w, http::Request&) {
    zevra::sysinfo::Report report = s->sampler.Full();
    report.Hardware = *s->sampler.Hardware(memory);
    mf::writeJSON(w, 200, report);
  });
  r.Handle("GET /processes", [s](http::ResponseWriter& w, http::Request&) {
    mf::writeJSON(w, 200, processesBody{s->procs.Read(), s->processors});
  });
  r.Handle("GET /cards", [s](http::ResponseWriter& w, http::Request& req) {
    zevra::cards::Reply reply;
    if (zevra::homecards::Wants(req, "status")) reply.Cards["status"] = zevra::homecards::Status(s->sampler.Full());
    mf::writeJSON(w, 200, reply);
  });
}

}  // namespace

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-sys-linux";
  p.prefix = "sys: ";
  p.options = {{"memory", "", "the memory's kind, as the firmware's tables say it"}};
  p.broker = mf::BrokerUse::kNone;
  p.broker_usage = "broker socket (accepted; not used yet)";
  p.write_timeout = 15 * time::kSecond;
  p.stale_fatal = true;
  p.paths = [](const mf::Env& env) {
    return std::vector<mf::Unveiled>{{"/proc", "r"},           {"/sys", "r"},
                                     {"/etc/passwd", "r"},     {"/etc/os-release", "r"},
                                     {"/usr/lib/os-release", "r"}, {zevra::base::fs::Dir(env.socket), "rwc"}};
  };
  p.routes = routes;
  mf::Main(p, argc, argv);
}

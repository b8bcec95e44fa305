#include "internal/broker/coreverbs/hostname.h"

#include <unistd.h>

#include <climits>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/tables.h"
#include "internal/broker/server/tools.h"
#include "internal/conftext/conftext.h"

namespace zevra::broker::coreverbs {

namespace {

namespace json = base::json;
using base::errors::Error;
using server::VerbResult;

constexpr base::time::Duration kRenameLimit = 30 * base::time::kSecond;

struct hostnameArgs {
  std::string name;
  void JsonFields(json::Fields& f) { f("name", name); }
  Error Problem() const {
    if (std::string p = HostnameProblem(name); !p.empty()) return proto::Errorf(proto::kEBADARGS, "%s", p);
    return Error();
  }
};

std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}


}  // namespace

// The name reaches the script only as "$1"; the name rules allow nothing in
// it that sed or printf would read as syntax. Each file is replaced whole
// and durably: the new text beside it, given the old file's mode and owner,
// flushed, renamed over it, and the directory flushed; a power cut leaves
// the old file or the new, never an empty one. The name hostnamectl
// writes is flushed after it, with its directory.
const char* const kHostnameScript =
    "set -e\n"
    "new() { printf '%s' \"${1%/*}/.${1##*/}.zevra-new\"; }\n"
    "keep() {\n"
    "  t=\"$(new \"$1\")\"\n"
    "  if [ -e \"$1\" ]; then chmod --reference=\"$1\" \"$t\"; chown --reference=\"$1\" \"$t\"; fi\n"
    "  sync \"$t\"\n"
    "  mv -f \"$t\" \"$1\"\n"
    "  sync \"${1%/*}\"\n"
    "}\n"
    "if command -v hostnamectl >/dev/null 2>&1 && hostnamectl set-hostname \"$1\" 2>/dev/null; then\n"
    "  sync /etc/hostname /etc\n"
    "else\n"
    "  printf '%s\\n' \"$1\" > \"$(new /etc/hostname)\"\n"
    "  keep /etc/hostname\n"
    "  hostname \"$1\"\n"
    "fi\n"
    "if grep -q '^127\\.0\\.1\\.1[[:space:]]' /etc/hosts; then\n"
    "  sed \"s/^127\\.0\\.1\\.1[[:space:]].*/127.0.1.1\\t$1/\" /etc/hosts > \"$(new /etc/hosts)\"\n"
    "else\n"
    "  { cat /etc/hosts; printf '127.0.1.1\\t%s\\n' \"$1\"; } > \"$(new /etc/hosts)\"\n"
    "fi\n"
    "keep /etc/hosts\n";

std::string HostnameProblem(const std::string& name) {
  if (name.empty()) return "type a name";
  if (name.size() >= 64) return "a name is at most 63 characters";
  if (!server::Match(server::hostnameRE(), name)) {
    return "a name is lower-case letters, digits and hyphens, not starting or ending with a hyphen";
  }
  if (name.find_first_not_of("0123456789") == std::string::npos) return "a name is not only digits";
  if (name == "localhost") return "localhost is every machine's name for itself";
  return "";
}

Error RegisterHostnameVerbs(server::Registry& reg, const HostnameConfig& given) {
  HostnameConfig cfg = given;
  if (cfg.Shell.empty()) cfg.Shell = "/bin/sh";
  if (cfg.Systemctl.empty()) cfg.Systemctl = "systemctl";
  if (!cfg.Current) cfg.Current = systemHostname;

  auto run = [cfg](const base::context::Context& ctx, const hostnameArgs& a,
                   const proto::Request&) -> base::errors::Result<VerbResult> {
    const std::string& name = a.name;
    const std::string was = cfg.Current();
    if (was == name) return VerbResult::Declined("the device is called " + name + " already");
    base::context::Scoped limited(base::context::WithTimeout(ctx, kRenameLimit));
    base::exec::Command cmd;
    cmd.argv = server::outside({cfg.Shell, "-c", kHostnameScript, "zevra-hostname", name});
    cmd.stderr_to = base::exec::Stream::kToStdout;
    base::errors::Result<base::exec::Output> out = base::exec::Run(limited, cmd);
    if (Error failed = out.ok() ? out->Err() : out.error(); !failed.ok()) {
      std::string text = out.ok() ? std::string(conftext::TrimSpace(out->stdout_data)) : "";
      return VerbResult::Declined("the name could not be set: " + (text.empty() ? failed.message() : text));
    }
    const std::string now = cfg.Current();
    if (now != name) return VerbResult::Declined(base::format::Format("the name was set and the machine still says %q", now));
    base::exec::Command restart;
    restart.argv = {cfg.Systemctl, "try-restart", "wsdd2.service"};
    (void)base::exec::Run(limited, restart);
    VerbResult::Map m;
    m["ok"] = true;
    m["was"] = json::Value(was);
    m["name"] = json::Value(name);
    return VerbResult::FromMap(std::move(m));
  };
  return reg.Add(server::TypedVerb<hostnameArgs>(
      {
          .Name = "core.hostname.set",
          .Module = "core",
          // Renaming the machine is zevra-api's alone; a module program has
          // no business doing it through the root broker.
          .CoreOnly = true,
          .Summary = "Give the device a new name: its hostname, and its own line in /etc/hosts.",
          .Mutates = true,
      },
      {
          .Run = run,
          .Detail = [](const hostnameArgs& a) { return "naming the device " + a.name; },
          .BadArgs = "args must be a name",
      }));
}

}  // namespace zevra::broker::coreverbs

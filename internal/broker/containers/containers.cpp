/*
 * Registers two verbs for Podman containers: one reports the version, the containers and their
 * usage, the other starts, stops or restarts a container through its systemd unit. Both share one
 * module record, held by shared pointer in their callbacks and in the optional gate's hooks, so it
 * lives as long as any of them. Reads go through the Podman client, while changes run systemctl
 * through runOutput. Failures of Podman or systemctl are put into the verb's answer as readable
 * text instead of being returned as errors.
 */
#include "internal/broker/containers/containers.h"

#include <re2/re2.h>

#include <memory>
#include <utility>

#include "internal/base/exec/exec.h"
#include "internal/base/json/json.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/tools.h"
#include "internal/podman/podman.h"

namespace zevra::broker::containers {

namespace json = base::json;
using server::VerbResult;

namespace {

// One to 128 characters, the first a letter or digit, so a name can be neither empty nor start
// with "-" and look like an option. The static pattern is compiled once, on first use.
const RE2& nameRE() {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$");
  return re;
}
// Lower case letters, digits and dashes only between the prefix and ".service", so a unit can hold
// no slash, space or further dot.
const RE2& unitRE() {
  static const RE2 re("^zevra-[a-z0-9][a-z0-9-]{0,62}\\.service$");
  return re;
}

constexpr base::time::Duration kStateLimit = 20 * base::time::kSecond;
constexpr base::time::Duration kActionLimit = 20 * base::time::kSecond;
// Applies to each switch-on command by itself, not to the whole list.
constexpr base::time::Duration kOnLimit = 60 * base::time::kSecond;
constexpr base::time::Duration kRemoveLimit = 10 * base::time::kSecond;

std::string trimSpace(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n\v\f");
  // Without this return, a text of nothing but white space would make substr throw, as its start
  // would lie past the end.
  if (a == std::string_view::npos) return "";
  return std::string(s.substr(a, s.find_last_not_of(" \t\r\n\v\f") - a + 1));
}

// For messages only: words are not quoted, so the result cannot be split back into the same
// arguments.
std::string joinWords(const Argv& argv) {
  std::string out;
  for (const std::string& w : argv) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Either containers or unavailable is set, not both. The version can stand beside unavailable,
// when Podman gave its version but the listing failed.
struct stateAnswer {
  std::string podman;
  std::optional<std::vector<podman::Container>> containers;
  std::string stats_unavailable;
  std::string unavailable;
  void JsonFields(json::Fields& f) {
    f("podman", podman, json::kOmitEmpty);
    f("containers", containers, json::kOmitEmpty);
    f("stats_unavailable", stats_unavailable, json::kOmitEmpty);
    f("unavailable", unavailable, json::kOmitEmpty);
  }
};

struct actionArgs {
  std::string name;
  std::string action;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("action", action);
  }
  // Checks the name first, so arguments with both parts wrong are told about the name.
  Error Problem() const {
    if (!RE2::FullMatch(name, nameRE())) return proto::Errorf(proto::kEBADARGS, "args must name a container");
    for (const std::string& a : podman::Actions) {
      if (a == action) return Error();
    }
    return proto::Errorf(proto::kEBADARGS, "action is start, stop or restart");
  }
};

// The module record: its settings and the one Podman client.
struct module {
  // A copy of the caller's settings, with the default commands filled in at registration.
  ContainersConfig cfg;
  base::log::Logger log;
  std::shared_ptr<podman::Client> client;

  // Runs each command even when an earlier one failed, and joins the failures with "; ". An empty
  // result means that all of them succeeded.
  std::string enable(const Context& ctx) const {
    std::string notes;
    for (const Argv& cmd : cfg.OnCmds) {
      Output out = runOutput(ctx, server::outside(cmd), kOnLimit);
      if (out.err.ok()) continue;
      // Command output is preferred to the error's text. The outer trim also takes off a "\r" left
      // at the end of the first line.
      const std::string note = joinWords(cmd) + ": " + trimSpace(firstLine(out.text, out.err.message()));
      notes += (notes.empty() ? "" : "; ") + note;
    }
    return notes;
  }

  // An empty answer allows the removal; other text is the reason against it. When the containers
  // cannot be listed the answer is a refusal, since removing Podman might take some with it. The
  // hook is given no context, so the time limit is set on a background one.
  std::string canRemove() const {
    base::context::Scoped limited(base::context::WithTimeout(base::context::Background(), kRemoveLimit));
    base::errors::Result<std::vector<podman::Container>> list = client->List(limited);
    if (!list.ok()) {
      if (base::errors::Is(list.error(), podman::ErrUnreachable)) {
        return "Podman is not answering, so the zevra cannot tell whether removing it would take containers with "
               "it; switch Containers on so it can look, or remove Podman by hand";
      }
      return "the containers could not be listed: " + list.error().message();
    }
    if (list->empty()) return "";
    std::string names;
    // Names each listed container, whether or not the zevra made it.
    for (const podman::Container& c : *list) names += (names.empty() ? "" : ", ") + c.Name;
    return "Podman still holds " + names + "; remove them first (the zevra's go with their modules)";
  }
};

}  // namespace

// An unreachable service is turned into advice the user can follow; other errors keep their own
// message.
std::string problemOf(const Error& err) {
  if (base::errors::Is(err, podman::ErrUnreachable)) {
    return "Podman's service is not answering; switching Containers off and on again starts it";
  }
  return err.message();
}

std::string firstLine(std::string_view text, std::string_view fallback) {
  const std::string t = trimSpace(text);
  if (t.empty()) return std::string(fallback);
  // With no line break, find answers npos and substr keeps the whole text.
  return t.substr(0, t.find('\n'));
}

// When the command could not be run, the text is empty and only the error is set. When it ran and
// failed, both are filled, and as stderr is merged into stdout the text can hold the tool's own
// complaint.
Output runOutput(const Context& ctx, const Argv& argv, base::time::Duration limit) {
  if (argv.empty()) return {"", Error::New("no command to run")};
  base::context::Scoped limited(base::context::WithTimeout(ctx, limit));
  base::exec::Command cmd;
  cmd.argv = argv;
  cmd.stderr_to = base::exec::Stream::kToStdout;
  base::errors::Result<base::exec::Output> out = base::exec::Run(limited, cmd);
  if (!out.ok()) return {"", out.error()};
  return {out->stdout_data, out->Err()};
}

Error RegisterContainersVerbs(server::Registry& reg, const ContainersConfig& given) {
  auto m = std::make_shared<module>();
  m->cfg = given;
  m->log = given.Logger ? *given.Logger : base::log::Logger();
  if (m->cfg.OnCmds.empty()) m->cfg.OnCmds = {{"systemctl", "enable", "--now", "podman.socket"}};
  if (m->cfg.Systemctl.empty()) m->cfg.Systemctl = {"systemctl"};
  m->client = std::make_shared<podman::Client>(m->cfg.Socket);

  // The gate is optional; without one the verbs are still registered, but no hooks are set.
  if (m->cfg.Gate != nullptr) {
    modgate::ModuleHooks hooks;
    hooks.Enable = [m](const Context& ctx) { return m->enable(ctx); };
    hooks.CanRemove = [m] { return m->canRemove(); };
    m->cfg.Gate->SetHooks("containers", std::move(hooks));
  }

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<json::Raw>(
      {
          .Name = "containers.state",
          .Module = "containers",
          .Summary = "Podman's version, and every container on the machine with what it is using.",
          .HighVolume = true,
      },
      {
          .Run = [m](const Context& ctx, const json::Raw&, const proto::Request&) -> base::errors::Result<VerbResult> {
            // One limit of 20 seconds covers the version, the listing and the usage figures
            // together, so a slow first call leaves less time for the others.
            base::context::Scoped limited(base::context::WithTimeout(ctx, kStateLimit));
            stateAnswer a;
            base::errors::Result<std::string> version = m->client->Version(limited);
            if (!version.ok()) {
              a.unavailable = problemOf(version.error());
              return VerbResult::Of(a);
            }
            a.podman = *version;
            base::errors::Result<std::vector<podman::Container>> list = m->client->List(limited);
            if (!list.ok()) {
              a.unavailable = problemOf(list.error());
              return VerbResult::Of(a);
            }
            if (Error err = m->client->Stats(limited, *list); !err.ok()) {
              // Clears figures that may have been filled in before the failure, so none stand
              // beside stats_unavailable. The list itself is still answered.
              for (podman::Container& c : *list) c.MemBytes = c.MemLimit = 0;
              a.stats_unavailable = problemOf(err);
            }
            a.containers = std::move(*list);
            return VerbResult::Of(a);
          },
          .EmptyIsDefault = true,
          .NullIsEmpty = true,
      })));

  return reg.Add(server::TypedVerb<actionArgs>(
      {
          .Name = "containers.action",
          .Module = "containers",
          .Summary = "Start, stop or restart one of the zevra's containers, through its systemd unit.",
          .Mutates = true,
      },
      {
          .Run = [m](const Context& ctx, const actionArgs& a,
                     const proto::Request& req) -> base::errors::Result<VerbResult> {
            base::errors::Result<std::vector<podman::Container>> list = m->client->List(ctx);
            if (!list.ok()) return VerbResult::Declined(problemOf(list.error()));
            // Points into the list above, which must stay alive and unchanged while found is used.
            const podman::Container* found = nullptr;
            for (const podman::Container& c : *list) {
              if (c.Name == a.name) {
                found = &c;
                break;
              }
            }
            if (found == nullptr) return VerbResult::Declined("there is no container called " + a.name);
            // The unit comes from a label, which anyone who makes a
            // container (or an image) can set: only a unit named after the
            // container itself is acted on, so a label cannot point the
            // action at another of the zevra's units.
            auto unit_label = found->Labels.find("io.zevra.unit");
            const std::string unit = unit_label == found->Labels.end() ? "" : unit_label->second;
            // A container named zevra-dns is acted on only when its label says exactly
            // zevra-dns.service and its module is set. A missing label gives an empty unit, which
            // fails the pattern.
            if (found->Module.empty() || !RE2::FullMatch(unit, unitRE()) || unit != found->Name + ".service") {
              return VerbResult::Declined(a.name + " was not made by the zevra, so the zevra leaves it alone");
            }
            Argv argv = m->cfg.Systemctl;
            // Gives, for example, "systemctl --no-block restart zevra-dns.service". With
            // --no-block systemctl queues the job and returns, so the "ok" below means that the
            // request was accepted, not that the container has finished starting or stopping.
            argv.insert(argv.end(), {"--no-block", a.action, unit});
            Output out = runOutput(ctx, server::outside(argv), kActionLimit);
            if (!out.err.ok()) {
              return VerbResult::Declined(a.action + " " + unit + ": " + firstLine(out.text, out.err.message()));
            }
            m->log.Printf("containers: %s %s (%s), by %s", a.action, a.name, unit, req.Actor.User);
            VerbResult::Map ok;
            ok["ok"] = true;
            return VerbResult::FromMap(std::move(ok));
          },
          .Detail = [](const actionArgs& a) { return a.action + " container " + a.name; },
          .BadArgs = "args must name a container",
      }));
}

}  // namespace zevra::broker::containers

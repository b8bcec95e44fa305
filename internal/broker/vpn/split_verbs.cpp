// Split tunnelling's stored choice, its two verbs, its application at
// start, the watcher that puts it back and the three operations the
// WireGuard half calls. Every application (the verb, the start, the
// watcher, clear, pause and resume) holds the family's one lock, so two
// never interleave their commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/value.h"
#include "internal/base/net/ip.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/durable/durable.h"

namespace zevra::broker::vpn {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;
using base::format::TrimSpace;
using server::TypedVerb;
using server::Verb;
using server::VerbResult;

// These names are the format of split.json: loadSplit and saveSplit both work through this list,
// so a renamed key is no longer found in files already written.
void splitModel::JsonFields(json::Fields& f) {
  f("addresses", addresses);
  f("enabled", enabled);
  f("router", router);
}

// Never fails. A missing or unreadable file gives the default model, which is switched off and
// names nobody, so callers cannot tell "never chosen" from "not readable".
splitModel loadSplit(const std::string& dir) {
  splitModel m;
  errors::Result<std::string> text = fs::ReadFileNoFollow(fs::Join(dir, kSplitFile));
  if (!text.ok()) return m;
  // A fresh model rather than m, so that nothing a failed parse had already filled in is taken for
  // a choice.
  if (!json::Unmarshal(*text, m).ok()) return splitModel();
  return m;
}

// A crash in the middle of the write must not leave a file that reads as
// "off", so the choice goes through the durable write.
errors::Error saveSplit(const std::string& dir, const splitModel& m) {
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(dir, 0700));
  // JsonFields is not const, so the const model is copied before it is marshalled.
  splitModel copy = m;
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(copy));
  return durable::WriteFile(fs::Join(dir, kSplitFile), text, 0600);
}

namespace {

// A refusal is a successful verb call whose answer has "ok" false and a list with one problem; it
// does not travel as an error.
VerbResult refused(const std::string& sentence) {
  return VerbResult::FromMap({{"ok", false}, {"problems", json::Array{sentence.c_str()}}});
}

// Optional fields tell "not sent" from "sent empty". {"enabled":false} moves the switch and keeps
// the list, while {"addresses":[]} empties the list and keeps the switch.
struct splitSetArgs {
  std::optional<std::vector<std::string>> addresses;
  std::optional<bool> enabled;
  std::optional<bool> router;
  void JsonFields(json::Fields& f) {
    f("addresses", addresses);
    f("enabled", enabled);
    f("router", router);
  }
  // Stops at the first bad entry. setVerb stores the entries without repeating these checks.
  errors::Error Problem() const {
    if (!addresses) return errors::Error();
    for (const std::string& raw : *addresses) {
      std::string_view e = TrimSpace(raw);
      // Blank entries pass because setVerb drops them after the same trimming.
      if (e.empty()) continue;
      std::optional<base::net::IP> ip = base::net::IP::Parse(e);
      std::optional<base::net::Prefix> p = base::net::Prefix::Parse(e);
      if (!ip && !p) return proto::Errorf(proto::kEBADARGS, "%q is not an address or a prefix", e);
      // The policy rules route IPv4 only: an IPv6 device would be marked
      // and never sent through the tunnel.
      if ((ip && !ip->Has4()) || (p && !p->addr().Has4())) {
        return proto::Errorf(proto::kEBADARGS,
                             "%q is an IPv6 address; split tunnelling sends only IPv4 devices over the tunnel", e);
      }
    }
    return errors::Error();
  }
};

// One instance is shared by the verbs, the watcher and the exported operations. The mutex is not
// recursive, so code that already holds it (setVerb, watchOnce, the clear function) calls
// applySplit directly and must not go through apply or applyStored.
struct family {
  SplitConfig cfg;
  std::mutex applying;

  bool vpnOn() const { return cfg.Gate == nullptr || cfg.Gate->Enabled("vpn"); }
  errors::Error apply(const Context& ctx, const splitModel& m) {
    std::lock_guard<std::mutex> lock(applying);
    return applySplit(ctx, m, cfg);
  }
  // The stored choice, read under the lock, so that a change saved
  // meanwhile is the one applied; an inactive choice does nothing.
  errors::Error applyStored(const Context& ctx) {
    std::lock_guard<std::mutex> lock(applying);
    splitModel m = loadSplit(cfg.StateDir);
    if (!m.active()) return errors::Error();
    return applySplit(ctx, m, cfg);
  }
};

// The lock is held from the load to the save, so two calls that each change one field cannot
// overwrite each other. The order is refusals, routing, packet marking and rules, then the file.
errors::Result<VerbResult> setVerb(const Context& ctx, family& fam, const splitSetArgs& a, const proto::Request& req) {
  const SplitConfig& cfg = fam.cfg;
  std::lock_guard<std::mutex> lock(fam.applying);
  splitModel m = loadSplit(cfg.StateDir);
  if (a.enabled) m.enabled = *a.enabled;
  if (a.router) m.router = *a.router;
  if (a.addresses) {
    m.addresses.clear();
    for (const std::string& e : *a.addresses) {
      std::string t(TrimSpace(e));
      if (!t.empty()) m.addresses.push_back(t);
    }
  }
  // Looks at the merged choice, so switching on a list stored earlier is refused as well. A caller
  // without a remote address has no connection to lose and skips the check.
  if (m.enabled && !req.Actor.RemoteAddr.empty()) {
    errors::Result<std::pair<std::string, std::string>> hp = splitHostPort(req.Actor.RemoteAddr);
    const std::string host = hp.ok() ? hp->first : req.Actor.RemoteAddr;
    for (const std::string& e : m.addresses) {
      if (e == host) {
        return refused(
            "that is the address you are reached from; routing it over the tunnel would cut this connection, and "
            "there is no rollback here to undo it");
      }
    }
  }
  // Checked before the routing is handed over, so that a refusal leaves
  // the tunnel as it was.
  if (m.active() && !cfg.CarriesEverything()) {
    std::string sentence = "this tunnel does not carry general traffic, so sending devices over it would break them";
    std::vector<std::string> accepted = cfg.Tunnelled();
    // With no accepted ranges known, the sentence stands without the list and the advice.
    if (!accepted.empty()) {
      sentence += ": it accepts only " + joined(accepted, ", ") +
                  ". Add 0.0.0.0/0 to the peer's allowed addresses at both ends to route everything through it";
    }
    return refused(sentence);
  }
  // Asked only when the appliance's own traffic is to be routed; a choice of devices alone goes on
  // without a known endpoint.
  if (m.enabled && m.router && cfg.Endpoints().empty()) {
    return refused(
        "this appliance cannot be routed over the tunnel until the tunnel's endpoint is known: without it the "
        "tunnel's own traffic would be routed into itself and the tunnel would stop");
  }
  // The flag is the same condition as m.active(), so a choice that is switched on but names nobody
  // counts as not wanting the routing. A failure here returns before applySplit has been called.
  if (errors::Error err = setTunnelRouting(ctx, m.enabled && (m.router || !m.addresses.empty()), cfg); !err.ok()) {
    return refused("the tunnel's routing could not be handed over: " + err.message());
  }
  // Runs for an inactive choice too: switching off takes this same path.
  if (errors::Error err = applySplit(ctx, m, cfg); !err.ok()) return refused(err.message());
  // Saved last, so a choice that could not be applied is never stored and tried again at the next
  // start.
  if (errors::Error err = saveSplit(cfg.StateDir, m); !err.ok()) {
    return refused("the change is live but was not saved, so a restart undoes it: " + err.message());
  }
  return VerbResult::FromMap(
      {{"ok", true}, {"addresses", textList(m.addresses)}, {"enabled", m.enabled}, {"router", m.router}});
}

// Takes no lock and changes nothing. The stored choice and the kernel's live state stand side by
// side in the answer, so a caller can see when they differ.
VerbResult getVerb(const Context& ctx, const family& fam) {
  const SplitConfig& cfg = fam.cfg;
  splitModel m = loadSplit(cfg.StateDir);
  auto [live, dev] = splitRoutingState(ctx, cfg.ip());
  return VerbResult::FromMap({{"addresses", textList(m.addresses)},
                              {"enabled", m.enabled},
                              {"router", m.router},
                              {"tunnel", json::Value(cfg.TunnelIface)},
                              {"endpoints", textList(cfg.Endpoints())},
                              {"routing_live", live},
                              {"routing_dev", json::Value(dev)},
                              {"carries_everything", cfg.CarriesEverything()},
                              {"tunnelled", textList(cfg.Tunnelled())},
                              {"wg_manages_routes", cfg.WgManagesRoutes()}});
}

// One look of the watcher.
void watchOnce(const Context& ctx, family& fam) {
  const SplitConfig& cfg = fam.cfg;
  if (!fam.vpnOn()) return;
  // Read and put back under the lock: a switch-off saved meanwhile must
  // not be undone by a choice read before it.
  std::lock_guard<std::mutex> lock(fam.applying);
  splitModel m = loadSplit(cfg.StateDir);
  if (!m.active()) return;
  auto [present, dev] = splitRoutingState(ctx, cfg.ip());
  // Split routing that leads to another device than the configured tunnel counts as missing.
  bool intact = present && dev == cfg.TunnelIface;
  if (intact) {
    auto [gw, uplink] = defaultVia(ctx, cfg.ip());
    if (!gw.empty()) intact = endpointRoutesVia(ctx, cfg.ip(), gw);
  }
  struct stat st {};
  // While the tunnel's interface does not exist nothing is applied and nothing logged; a later
  // look does it once the interface is back.
  if (intact || ::stat(cfg.sysPath("sys/class/net/" + cfg.TunnelIface).c_str(), &st) != 0) return;
  if (errors::Error err = applySplit(ctx, m, cfg); !err.ok()) {
    cfg.log().Warnf("split tunnelling went away and could not be put back: %v", err);
    return;
  }
  cfg.log().Printf("split tunnelling was missing and has been re-applied (%d client(s) out %s)", m.addresses.size(),
                   cfg.TunnelIface);
}

}  // namespace

// A stored choice that does not apply at start is only logged, so the verbs that can change it are
// still registered. Registration fails only when a verb cannot be added.
errors::Error RegisterSplitVerbs(server::Registry& reg, const SplitConfig& in) {
  // Shared because the watcher and both verbs outlive this call; cfg below refers into this
  // object, not to the caller's settings.
  auto fam = std::make_shared<family>();
  fam->cfg = in;
  if (!fam->cfg.Logger) fam->cfg.Logger = base::log::Logger("brokerd: ");
  const SplitConfig& cfg = fam->cfg;
  const std::vector<server::UnveilPath> needs = {{cfg.StateDir, "rwc"}};

  if (cfg.ExportClear) {
    // The exported functions hold the family weakly: the other side keeps
    // them in its own settings, and a strong hold would keep both alive.
    std::weak_ptr<family> weak = fam;
    cfg.ExportClear([weak](const Context& ctx) -> errors::Result<bool> {
      std::shared_ptr<family> f = weak.lock();
      // With the family gone there is no choice to remove, which is no error.
      if (!f) return false;
      std::lock_guard<std::mutex> lock(f->applying);
      const std::string path = fs::Join(f->cfg.StateDir, kSplitFile);
      struct stat st {};
      // Looked up before the removal, since the answer must say whether a choice was saved.
      const bool stored = ::stat(path.c_str(), &st) == 0;
      // The live state goes first: if that fails, the file stays and the stored choice is not
      // lost.
      if (errors::Error err = applySplit(ctx, splitModel(), f->cfg); !err.ok()) return err;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::PathError("remove", path, errno);
      return stored;
    });
  }
  if (cfg.ExportPause) {
    std::weak_ptr<family> weak = fam;
    // Pause applies an empty model and leaves the file alone; that is what lets resume read the
    // choice back.
    cfg.ExportPause(
        [weak](const Context& ctx) {
          std::shared_ptr<family> f = weak.lock();
          return f ? f->apply(ctx, splitModel()) : errors::Error();
        },
        [weak](const Context& ctx) -> errors::Error {
          std::shared_ptr<family> f = weak.lock();
          return f ? f->applyStored(ctx) : errors::Error();
        });
  }

  if (fam->vpnOn()) {
    splitModel m = loadSplit(cfg.StateDir);
    if (m.active()) {
      if (errors::Error err = fam->apply(base::context::Background(), m); !err.ok()) {
        cfg.log().Warnf("split tunnelling is configured but did not apply: %v", err);
      } else {
        cfg.log().Printf("split tunnelling: %d client(s) routed out %s", m.addresses.size(), cfg.TunnelIface);
      }
    }
  } else {
    cfg.log().Print("split tunnelling: not applied, because the VPN module is disabled");
  }

  if (cfg.StartTask) {
    // The watcher holds the family strongly until its context ends, when Sleep returns false. The
    // first look comes after one full period.
    cfg.StartTask([fam](const Context& ctx) {
      const Duration period = fam->cfg.WatchPeriod > Duration() ? fam->cfg.WatchPeriod : 30 * base::time::kSecond;
      base::time::Clock& clock = fam->cfg.Clock != nullptr ? *fam->cfg.Clock : base::time::SystemClock();
      while (base::context::Sleep(ctx, period, clock)) watchOnce(ctx, *fam);
    });
  }

  Verb get{.Name = "vpn.split.get", .Module = "vpn", .Summary = "Which clients are routed over the tunnel.", .Needs = needs};
  get.Run = [fam](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
    return getVerb(ctx, *fam);
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(get)));
  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<splitSetArgs>(
      {.Name = "vpn.split.set",
       .Module = "vpn",
       .Summary = "Choose which clients are routed over the tunnel.",
       .Mutates = true,
       .Needs = needs},
      {.Run = [fam](const Context& ctx, const splitSetArgs& a,
                    const proto::Request& req) { return setVerb(ctx, *fam, a, req); }})));
  return errors::Error();
}

}  // namespace zevra::broker::vpn

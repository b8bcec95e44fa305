// The WireGuard family's registration and its verbs. A new tunnel file is
// installed only through the "wg" manager, whose apply script takes the
// tunnel down and brings it up with the new file; every model answered is
// the public view and every file answered is redacted.
#include <sys/stat.h>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/value.h"
#include "internal/base/sync/sync.h"
#include "internal/broker/server/tools.h"
#include "internal/broker/vpn/vpn.h"
#include "internal/conftext/conftext.h"
#include "internal/wgstate/wgstate.h"

namespace zevra::broker::vpn {

namespace fs = base::fs;
using base::format::Format;
using server::TypedVerb;
using server::Verb;
using server::VerbResult;

namespace {

// Builds one shared record of settings, commit manager, held keys and VPN module, then registers
// the tunnel's verbs as callbacks over it. The verbs that create, import, render or edit a tunnel
// model only answer with it; a new file goes in through the manager, whose apply command is a
// shell script, hence the quoting here. The tunnel's private key goes to the held keys while the
// answer carries the stripped model, and a later render is given those keys again. The manager has
// to exist before the keys and the module, because both are constructed from it.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Goes through JSON text, because Marshal gives text and the answers are built from values. A
// failure of either step is not reported: the caller gets a default Value in its place.
template <class T>
json::Value toValue(const T& v) {
  errors::Result<std::string> text = json::Marshal(v);
  if (!text.ok()) return json::Value();
  errors::Result<json::Value> parsed = json::Parse(*text);
  return parsed.ok() ? std::move(*parsed) : json::Value();
}

// A list of texts; the empty list as null.
VerbResult declinedAll(const std::vector<std::string>& problems) {
  // A refusal the caller can show as a list: the verb itself succeeds, and ok is false. Errors
  // made with kEBADARGS are kept for requests that are malformed.
  return VerbResult::FromMap({{"ok", false}, {"problems", textList(problems)}});
}

// Runs fn through the configured Go when there is one, which lets the owner of the settings decide
// where tasks run; otherwise through a task group shared by the whole process.
void goBackground(const WireguardConfig& cfg, std::function<void()> fn) {
  if (cfg.Go) {
    cfg.Go(std::move(fn));
    return;
  }
  // Never a group of the family's own: a task may hold the last reference
  // to what owns the group, and a group cannot wait for itself.
  static base::sync::TaskGroup tasks;
  tasks.Go(std::move(fn));
}

void tellChangedLater(const WireguardConfig& cfg) {
  if (cfg.Gate == nullptr) return;
  // The task captures the bare pointer and not cfg, since cfg lives in the family record and that
  // may be gone when the task runs. The gate itself must outlive the task.
  modgate::ModuleGate* gate = cfg.Gate;
  // The background context is used because the request that caused the change may have ended
  // before the task gets to run.
  goBackground(cfg, [gate] { gate->tellChanged(base::context::Background()); });
}

// What the family's callbacks share.
struct family {
  WireguardConfig cfg;
  std::shared_ptr<commit::CommitManager> mgr;
  std::unique_ptr<wgKeys> keys;
  std::unique_ptr<vpnModule> mod;
  std::string confPath;

  // Whether this file exists is how deleteVerb tells that a change is still waiting to be
  // confirmed. It lies in the same StateDir that the manager is given.
  std::string pendingPath() const { return fs::Join(cfg.StateDir, "pending.json"); }
};

struct createArgs {
  std::string dns;
  void JsonFields(json::Fields& f) { f("dns", dns); }
};

struct peerCreateArgs {
  std::string name, address, endpoint, dns;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("address", address);
    f("endpoint", endpoint);
    f("dns", dns);
  }
  // Each goes into a line of the device's file, which wg-quick there runs
  // as root: a line break would start a setting of its own.
  errors::Error Problem() const {
    // The pairs hold pointers, so no text is copied, and the first field that fails is the one
    // named. A name of "a", a line break and "b" gives "name must be on one line, without control
    // characters".
    for (const auto& [field, value] :
         {std::pair{"name", &name}, {"address", &address}, {"endpoint", &endpoint}, {"dns", &dns}}) {
      if (conftext::HasControl(*value)) {
        return proto::Errorf(proto::kEBADARGS, "%s must be on one line, without control characters", field);
      }
    }
    return errors::Error();
  }
};

struct importArgs {
  std::string body;
  void JsonFields(json::Fields& f) { f("body", body); }
  errors::Error Problem() const {
    return body.empty() ? proto::Errorf(proto::kEBADARGS, "args must carry a configuration") : errors::Error();
  }
};

struct tunnelSetArgs {
  bool up = false;
  void JsonFields(json::Fields& f) { f("up", up); }
};

// Which fields count depends on action: add reads only peer, remove only public_key, rename
// public_key and name, and edit public_key with whatever else is given. The optional fields tell
// "not sent" from a real value, so a keepalive of 0 is stored as 0 and a missing one leaves the
// peer's as it was.
struct peerSetArgs {
  std::string public_key;
  std::string action;
  std::string name;
  std::optional<wgconf::Peer> peer;
  std::optional<int> keepalive;
  std::optional<std::vector<std::string>> allowed_ips;
  void JsonFields(json::Fields& f) {
    f("public_key", public_key);
    f("action", action);
    f("name", name);
    f("peer", peer);
    f("keepalive", keepalive);
    f("allowed_ips", allowed_ips);
  }
};

// The confirm text has to equal the tunnel's interface name; the delete verb's Validate compares
// the two.
struct deleteArgs {
  std::string confirm;
  void JsonFields(json::Fields& f) { f("confirm", confirm); }
};

// The answer of a model that was rendered: its file redacted and its
// public view.
VerbResult renderedAnswer(const std::string& body, const wgconf::Config& model) {
  return VerbResult::FromMap(
      {{"ok", true}, {"body", json::Value(wgconf::Redacted(body))}, {"model", toValue(model.Stripped())}});
}

// Turns a foreign wg-quick text into a model and back into a file, so the caller sees what would
// be installed. Text that cannot be parsed, validated or rendered is answered as a list of
// problems and not as an error.
errors::Result<VerbResult> importVerb(const family& fam, const importArgs& a) {
  wgconf::Parsed parsed;
  if (errors::Error err = wgconf::Parse(a.body, &parsed); !err.ok()) return declinedAll({err.message()});
  wgconf::Config m = parsed.Config;
  // Whatever the text was called elsewhere, the model takes the one interface this family manages,
  // so an import can't name a second tunnel.
  m.Interface = fam.cfg.Interface;
  m.Version = 1;
  // The public key is worked out from the private one. When that fails nothing is answered yet:
  // the model goes on to Validate as it is.
  if (errors::Result<std::string> pub = wgconf::PublicKeyOf(m.PrivateKey); pub.ok()) m.PublicKey = *pub;
  if (std::vector<wgconf::Problem> problems = m.Validate(); !problems.empty()) {
    return declinedAll(problemTexts(problems));
  }
  errors::Result<std::string> body = m.Render(base::time::SystemClock().Now());
  if (!body.ok()) return declinedAll({body.error().message()});
  // Held only after validation and rendering have passed, so a declined import leaves nothing
  // behind. The full model is needed here because the answer below carries only the stripped one.
  fam.keys->hold(m);
  std::vector<std::string> notes = parsed.Notes;
  std::vector<std::string> unread = parsed.Unread;
  return VerbResult::FromMap({{"ok", true},
                              {"model", toValue(m.Stripped())},
                              {"body", json::Value(wgconf::Redacted(*body))},
                              {"notes", textList(notes)},
                              {"unread", textList(unread)},
                              {"serves", m.Serves()}});
}

// Changes a copy of the stored model and answers with it rendered. Nothing is committed here, so
// the running tunnel and its file stay as they are until the caller commits the result.
errors::Result<VerbResult> peerSetVerb(const family& fam, const peerSetArgs& a) {
  errors::Result<wgconf::Config> stored = loadWGModel(fam.mgr.get());
  if (!stored.ok()) return declinedAll({"there is no tunnel to change"});
  wgconf::Config m = std::move(*stored);
  bool matched = false;
  if (a.action == "add") {
    // Only the key is checked at this point; the rest of the new peer is judged by Validate
    // together with the whole model. The public_key argument plays no part in an add.
    if (!a.peer || !wgconf::ValidKey(a.peer->PublicKey)) {
      return proto::Errorf(proto::kEBADARGS, "add needs a peer with a key");
    }
    m.Peers.push_back(*a.peer);
    matched = true;
  } else if (a.action == "rename" || a.action == "edit") {
    for (wgconf::Peer& p : m.Peers) {
      // There is no break after a match, so if several entries carry the same key, each of them is
      // changed.
      if (p.PublicKey != a.public_key) continue;
      matched = true;
      // A rename takes the name as sent, so an empty one clears it. In an edit an empty name means
      // "leave it", which is why the two are handled apart.
      if (a.action == "rename") {
        p.Name = a.name;
        continue;
      }
      // Only what was sent is written over. With keepalive 25 and no allowed_ips, the peer gets
      // the new keepalive and keeps its addresses.
      if (a.keepalive) p.Keepalive = *a.keepalive;
      if (a.allowed_ips) p.AllowedIPs = *a.allowed_ips;
      if (!a.name.empty()) p.Name = a.name;
    }
  } else if (a.action == "remove") {
    // The peers that stay are moved over in their old order: from A, B, C, removing B leaves A, C.
    // If no key matches, the full list is put back and the check on matched declines.
    std::vector<wgconf::Peer> kept;
    for (wgconf::Peer& p : m.Peers) {
      if (p.PublicKey == a.public_key) {
        matched = true;
      } else {
        kept.push_back(std::move(p));
      }
    }
    m.Peers = std::move(kept);
  } else {
    return proto::Errorf(proto::kEBADARGS, "action must be add, rename, edit or remove");
  }
  if (!matched) return declinedAll({"no peer with that key"});
  // The whole model is checked and not just the peer that was touched, so that a change which
  // clashes with another part of the tunnel can be refused before it is rendered.
  if (std::vector<wgconf::Problem> problems = m.Validate(); !problems.empty()) {
    return declinedAll(problemTexts(problems));
  }
  errors::Result<std::string> body = m.Render(base::time::SystemClock().Now());
  if (!body.ok()) return declinedAll({body.error().message()});
  return renderedAnswer(*body, m);
}

// Runs wg-quick on the installed file without a commit. The checks come first, and the new state
// is recorded and announced only once the command has succeeded.
errors::Result<VerbResult> tunnelSetVerb(const Context& ctx, const family& fam, const tunnelSetArgs& a,
                                         const proto::Request& req) {
  const WireguardConfig& cfg = fam.cfg;
  if (a.up && !fileExists(fam.confPath)) return VerbResult::Declined("there is no tunnel configured to bring up");
  // Taking the tunnel down would cut off a caller whose own request came in through it, so that
  // caller is refused. A tunnel that is already down carries nobody, and the check is skipped.
  if (!a.up && fam.mod->isUp(ctx)) {
    auto [addr, through] = fam.mod->arrivedThroughTunnel(ctx, req.Actor.RemoteAddr);
    if (through) return VerbResult::Declined(throughTunnel(addr, "taking the tunnel down"));
  }
  combined run = runCombined(ctx, server::outside({cfg.wgQuick(), a.up ? "up" : "down", cfg.Interface}), kWgQuickLimit);
  if (!run.err.ok()) return VerbResult::Declined(failureText(run));
  cfg.log().Printf("tunnel %s brought %s by %s", cfg.Interface, a.up ? "up" : "down", req.Actor.User);
  // The argument is the opposite of up: bringing the tunnel up records "not down". A failed
  // command has returned above, so the earlier record stands.
  fam.mod->recordDown(!a.up);
  tellChangedLater(cfg);
  return VerbResult::FromMap({{"ok", true}, {"up", a.up}});
}

// Refuses first, then deletes: a change still waiting to be confirmed must be settled, and the
// caller must not be arriving through the tunnel.
errors::Result<VerbResult> deleteVerb(const Context& ctx, const family& fam, const proto::Request& req) {
  const WireguardConfig& cfg = fam.cfg;
  // While a change waits, the manager may still put the earlier file back, which would work
  // against a deletion.
  if (fileExists(fam.pendingPath())) {
    return VerbResult::Declined("a change to the tunnel is waiting to be confirmed; keep it or put it back first");
  }
  if (fam.mod->isUp(ctx)) {
    auto [addr, through] = fam.mod->arrivedThroughTunnel(ctx, req.Actor.RemoteAddr);
    if (through) return VerbResult::Declined(throughTunnel(addr, "deleting the tunnel"));
  }
  removal r = deleteTunnel(ctx, fam.mgr.get(), fam.confPath, cfg.wgQuick(), cfg.wg(), cfg);
  // Removal can succeed in part. The problems are logged and turn ok to false, yet the list of
  // what was removed is logged and answered too, so the caller knows what is left.
  if (!r.problems.empty()) {
    cfg.log().Warnf("deleting tunnel %s by %s left something behind: %s", cfg.Interface, req.Actor.User,
                    joined(r.problems, "; "));
  }
  cfg.log().Printf("tunnel %s deleted by %s: %s", cfg.Interface, req.Actor.User, joined(r.removed, ", "));
  return VerbResult::FromMap(
      {{"ok", r.problems.empty()}, {"removed", textList(r.removed)}, {"problems", textList(r.problems)}});
}

// The tunnel apply function: installs a text at once, as the broker's own
// follow-up. The stored model follows the file's routing switch, so that
// the next change rendered from it keeps the routing where it is now.
// Held weakly: split tunnelling keeps it, and its own functions sit in this
// family's settings.
ApplyFn applyFunction(const std::shared_ptr<family>& strong) {
  // The caller keeps this function, so it takes the family by weak pointer and locks it for the
  // length of one call. Once the family has been freed, the call gives an error.
  return [weak = std::weak_ptr<family>(strong)](const Context&, const std::string& text) -> errors::Error {
    std::shared_ptr<family> f = weak.lock();
    if (!f) return errors::New("the tunnel family is gone");
    commit::CommitOpts o;
    // Nobody is there to confirm a change the broker makes itself, so the commit doesn't ask for
    // confirmation.
    o.NoConfirm = true;
    o.Actor = "zevra";
    o.Note = "handed the tunnel's routing over for split tunnelling";
    errors::Result<wgconf::Config> stored = loadWGModel(f->mgr.get());
    // Without a stored model the text is committed alone. With one, just the routing switch is
    // taken from the text; the name, keys and peers of the stored model are kept.
    if (stored.ok()) {
      wgconf::Parsed parsed;
      (void)wgconf::Parse(text, &parsed);
      stored->ZevraRoutes = parsed.Config.ZevraRoutes;
      ZEVRA_ASSIGN_OR_RETURN(o.Model, json::ToRaw(*stored));
    }
    return f->mgr->CommitWith(text, o).error();
  };
}

}  // namespace

// Builds the family in order, registers the verbs, then starts what runs by itself. An error from
// the manager or from adding a verb ends the registration, while an unusable tunnel file only
// causes a warning.
errors::Error RegisterWireguardVerbs(server::Registry& reg, const WireguardConfig& in) {
  auto fam = std::make_shared<family>();
  fam->cfg = withDefaults(in);
  // A reference into the shared record, so the code below sees the settings with their defaults
  // filled in and not the caller's originals.
  const WireguardConfig& cfg = fam->cfg;
  fam->confPath = cfg.confPath();
  const std::string wg_quick = cfg.wgQuick();
  const std::string wg_bin = cfg.wg();

  // A DNS line needs resolvconf to come up. Refusing to start over it
  // would lock the administrator out of every verb until the file is
  // edited by hand, so it is said and the family goes on.
  if (errors::Result<std::string> text = fs::ReadFile(fam->confPath); text.ok()) {
    wgconf::Parsed parsed;
    // The warning needs all three: a file that parses, a DNS line in it, and no resolvconf to be
    // found. A missing or unreadable file passes without a word, as there may be no tunnel yet.
    if (wgconf::Parse(*text, &parsed).ok() && !parsed.Config.DNS.empty() &&
        toolPath(cfg.ResolvconfPath, "resolvconf").empty()) {
      cfg.log().Warnf(
          "this tunnel sets DNS = %s, and wg-quick needs resolvconf to apply it, which is not installed. Install it "
          "(openresolv on Debian) and try again, or remove the DNS line from the tunnel",
          parsed.Config.DNS);
    }
  }

  commit::CommitConfig cc;
  cc.Name = "wg";
  cc.Subject = "the WireGuard configuration";
  cc.ConfPath = fam->confPath;
  cc.StateDir = cfg.StateDir;
  cc.Logger = cfg.log();
  cc.NoValidator = true;
  // A failing "down" is swallowed by "|| true", because the tunnel may not be up yet; the script's
  // exit status is then that of "up". For wg-quick and wg0 the text reads: 'wg-quick' down 'wg0'
  // >/dev/null 2>&1 || true; 'wg-quick' up 'wg0'.
  const std::string script = Format("%s down %s >/dev/null 2>&1 || true; %s up %s", shellQuote(wg_quick),
                                    shellQuote(cfg.Interface), shellQuote(wg_quick), shellQuote(cfg.Interface));
  cc.ApplyCmd = {"sh", "-c", script};
  // "wg show" fails when the interface does not exist, so this tells whether the tunnel really
  // came up.
  cc.VerifyCmd = {wg_bin, "show", cfg.Interface};
  // The file holds the tunnel's private key, so nobody but its owner may read it.
  cc.MaxMode = 0600;
  // Going back to the earlier file takes the same steps as applying a new one: down, then up with
  // whatever file is in place.
  cc.RecoverCmd = cc.ApplyCmd;
  cc.Outside = true;
  // The family owns the manager and the manager keeps this callback. A shared pointer here would
  // make a cycle, and neither would ever be freed.
  std::weak_ptr<family> weak = fam;
  cc.OnSettled = [weak](const std::string&, bool) {
    if (std::shared_ptr<family> f = weak.lock()) tellChangedLater(f->cfg);
  };
  cc = commitverbs::withBrokerCore(std::move(cc), nullptr, cfg.Auditor);
  // Set after withBrokerCore, so a runner given in the settings is the one left in the
  // configuration.
  if (cfg.RunTool) cc.RunTool = cfg.RunTool;
  errors::Result<std::shared_ptr<commit::CommitManager>> made = commit::NewCommitManager(std::move(cc));
  if (!made.ok()) return made.error();
  fam->mgr = *made;

  fam->mod = std::make_unique<vpnModule>(cfg, fam->mgr);
  // A failed restore is only warned about, so the verbs are still registered and the tunnel can be
  // put right through them.
  if (errors::Error err = ensureWireguardConf(fam->confPath, fam->mgr.get(), cfg.log()); !err.ok()) {
    cfg.log().Warnf("could not restore the tunnel configuration: %v", err);
  }
  // The key holder gets the clock's address and not the family, which would again be a cycle. The
  // clock must therefore outlive the keys.
  base::time::Clock* clock = &cfg.clock();
  fam->keys = std::make_unique<wgKeys>(fam->mgr, [clock] { return clock->Now(); });

  commitverbs::CommitVerbsConfig verbs;
  verbs.Module = "vpn";
  verbs.Prefix = "vpn.conf";
  verbs.Subject = "the VPN tunnel";
  verbs.Sensitive = true;
  verbs.Manager = fam->mgr;
  verbs.Redact = [](std::string_view text) { return wgconf::Redacted(text); };
  // The commit verbs and vpn.conf.render both go through renderWGRequest with the same held keys,
  // so a preview and a commit are rendered alike. Only the rendered record is passed on here; the
  // model beside it is dropped.
  verbs.RenderModel = [fam](const Context&, const json::Raw& model) -> errors::Result<rendered> {
    ZEVRA_ASSIGN_OR_RETURN(renderedModel r, renderWGRequest(model.view(), *fam->keys));
    return std::move(r.out);
  };
  ZEVRA_RETURN_IF_ERROR(commitverbs::RegisterCommitVerbs(reg, verbs));

  if (cfg.ExportApply) cfg.ExportApply(applyFunction(fam));

  Verb render{.Name = "vpn.conf.render",
              .Module = "vpn",
              .Summary = "Turn a tunnel model into a wg-quick configuration, without installing it.",
              .Sensitive = true};
  render.Run = [fam](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
    ZEVRA_ASSIGN_OR_RETURN(renderedModel r, renderWGRequest(req.Args.view(), *fam->keys));
    // Problems in the model are answered as a list; a request that could not be handled at all has
    // already returned as an error above.
    if (!r.out.Problems.empty()) return declinedAll(r.out.Problems);
    return renderedAnswer(r.out.Body, r.model);
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(render)));

  Verb model{.Name = "vpn.conf.model",
             .Module = "vpn",
             .Summary = "The tunnel as the zevra stores it, without the private key.",
             .HighVolume = true};
  // There are three answers to tell apart: a null model when none is stored, "unavailable" with
  // the reason when one could not be loaded, and otherwise the stripped model.
  model.Run = [fam](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
    errors::Result<wgconf::Config> m = loadWGModel(fam->mgr.get());
    if (!m.ok()) {
      if (fs::IsNotExist(m.error())) return VerbResult::FromMap({{"model", json::Value(nullptr)}});
      return VerbResult::FromMap({{"unavailable", json::Value(m.error().message())}});
    }
    return VerbResult::FromMap({{"model", toValue(m->Stripped())}});
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(model)));

  Verb create{.Name = "vpn.conf.create",
              .Module = "vpn",
              .Summary = "Generate a key and a starting configuration for a new tunnel.",
              .Mutates = true};
  create.Run = [fam](const Context&, const proto::Request& req) -> errors::Result<VerbResult> {
    createArgs a;
    // The arguments are optional, and a failure to read them is ignored, so the verb can go on
    // without a DNS setting.
    if (!req.Args.empty()) (void)json::Unmarshal(req.Args.view(), a);
    errors::Result<wgconf::KeyPair> k = wgconf::GenerateKey();
    if (!k.ok()) return k.error();
    wgconf::Config m;
    m.Version = 1;
    m.Interface = fam->cfg.Interface;
    m.Addresses = {"10.9.0.1/24"};
    m.ListenPort = 51820;
    m.DNS = a.dns;
    m.PrivateKey = k->PrivateKey;
    m.PublicKey = k->PublicKey;
    // The private key is kept here and left out of the answer. Nothing is installed until the
    // model comes back through a commit.
    fam->keys->hold(m);
    return VerbResult::FromMap({{"model", toValue(m.Stripped())}});
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(create)));

  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<peerCreateArgs>(
      {.Name = "vpn.peer.create",
       .Module = "vpn",
       .Summary = "Generate a key pair and a configuration for a new peer.",
       .Mutates = true},
      {.Run = [fam](const Context&, const peerCreateArgs& a, const proto::Request&) -> errors::Result<VerbResult> {
        // The new peer is not added to the stored model; that takes vpn.peer.set and a commit. Its
        // private key goes only into the answered config text and is kept nowhere here, so it
        // can't be asked for again.
        errors::Result<wgconf::Config> stored = loadWGModel(fam->mgr.get());
        if (!stored.ok()) return VerbResult::Declined("there is no tunnel to add a peer to");
        errors::Result<wgconf::KeyPair> k = wgconf::GenerateKey();
        if (!k.ok()) return k.error();
        wgconf::Peer p;
        p.Name = a.name;
        p.PublicKey = k->PublicKey;
        p.AllowedIPs = {a.address};
        return VerbResult::FromMap(
            {{"ok", true},
             {"peer", toValue(p)},
             {"config", json::Value(wgconf::PeerFile(*stored, k->PrivateKey, a.address, a.endpoint, a.dns))}});
      }})));

  ZEVRA_RETURN_IF_ERROR(
      reg.Add(TypedVerb<importArgs>({.Name = "vpn.conf.import",
                                     .Module = "vpn",
                                     .Summary = "Read a wg-quick configuration, without installing it.",
                                     .Sensitive = true},
                                    {.Run = [fam](const Context&, const importArgs& a,
                                                  const proto::Request&) { return importVerb(*fam, a); },
                                     .BadArgs = "args must carry a configuration"})));

  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<tunnelSetArgs>(
      {.Name = "vpn.tunnel.set", .Module = "vpn", .Summary = "Bring the tunnel up or down.", .Mutates = true},
      {.Run = [fam](const Context& ctx, const tunnelSetArgs& a,
                    const proto::Request& req) { return tunnelSetVerb(ctx, *fam, a, req); }})));

  ZEVRA_RETURN_IF_ERROR(reg.Add(
      TypedVerb<peerSetArgs>({.Name = "vpn.peer.set",
                              .Module = "vpn",
                              .Summary = "Add, rename or remove a peer, keeping the rest of the tunnel as it is.",
                              .Mutates = true},
                             {.Run = [fam](const Context&, const peerSetArgs& a, const proto::Request&) {
                               return peerSetVerb(*fam, a);
                             }})));

  Verb del{.Name = "vpn.tunnel.delete",
           .Module = "vpn",
           .Summary = "Delete the tunnel: take it down and remove its configuration, keys, split tunnelling and "
                      "start-up.",
           .Mutates = true};
  // Missing or unreadable arguments leave confirm empty, which does not match the interface name,
  // so they are refused as well. For wg0 the caller must send exactly "wg0".
  del.Validate = [iface = cfg.Interface](const json::Raw& args) -> errors::Error {
    deleteArgs a;
    if (!args.empty()) (void)json::Unmarshal(args.view(), a);
    if (a.confirm != iface) {
      return proto::Errorf(proto::kEBADARGS, "to delete the tunnel, send its name (%s) as confirm", iface);
    }
    return errors::Error();
  };
  del.Run = [fam](const Context& ctx, const proto::Request& req) { return deleteVerb(ctx, *fam, req); };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(del)));

  Verb state{.Name = "vpn.state",
             .Module = "vpn",
             .Summary = "What the tunnel is actually doing: peers, handshakes, traffic.",
             .HighVolume = true};
  state.Run = [fam](const Context& ctx, const proto::Request&) -> errors::Result<VerbResult> {
    const std::string& iface = fam->cfg.Interface;
    server::ToolRun r = server::runTool(ctx, fam->cfg.wg(), {"show", iface, "dump"});
    // Any failure of wg counts as "not up", including the usual one where the interface does not
    // exist. The verb reports a state and does not fail over it.
    if (!r.err.ok()) return VerbResult::FromMap({{"up", false}});
    return VerbResult::FromMap({{"up", true}, {"interface", toValue(wgstate::ParseDump(iface, r.text))}});
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(state)));

  if (cfg.Gate != nullptr) cfg.Gate->SetHooks("vpn", fam->mod->hooks());
  // Runs once the verbs and the gate's hooks are in place, and before the start-up task is handed
  // over.
  fam->mod->holdDownIfDisabled(base::context::Background());
  if (cfg.UpAtStart && cfg.StartTask) {
    // The task gets its own copy of the module, so it doesn't reach through the family record,
    // whose life it does not control.
    vpnModule m = *fam->mod;
    cfg.StartTask([m](const Context& ctx) { m.upAtStart(ctx); });
  }
  // The family lives as long as the verbs and callbacks that hold it.
  return errors::Error();
}

}  // namespace zevra::broker::vpn

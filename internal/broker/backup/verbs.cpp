/*
 * Offers making, previewing, restoring, undoing and confirming an encrypted configuration backup
 * as broker verbs. Registration builds one shared handler object from the configuration, and the
 * verbs' callbacks hold it and call into it. Arguments are parsed into a struct whose Problem()
 * refuses bad input; a handler method then calls the archive library and shapes the outcome into
 * an answer, with expected failures sent as declined answers instead of errors. A restore is
 * provisional: it opens a confirmation window, after which the caller writes the returned
 * accounts, reports that, and confirms, or else undoes it.
 */
#include <unistd.h>

#include <climits>

#include "internal/backup/archive.h"
#include "internal/backup/restore.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/base/net/udp.h"
#include "internal/broker/backup/backup.h"
#include "internal/broker/modgate/views.h"
#include "internal/broker/proto/proto.h"

namespace zevra::broker::backup {

namespace archive = zevra::backup;
using base::errors::Error;
using base::errors::Result;
using base::format::Format;
using server::TypedCall;
using server::TypedVerb;
using server::Verb;
using server::VerbResult;

namespace {

// Counted in characters, not bytes: "ab€c" takes six bytes but has four characters, so it just
// reaches this minimum.
constexpr size_t kMinPassphrase = 4;
// Below this many characters a passphrase is taken with a warning.
constexpr size_t kGoodPassphrase = 12;
// Sent when the arguments do not parse into the verb's struct, for example when the request is the
// list [1] instead of an object.
constexpr const char* kBadRequest = "the request could not be read";

// Arguments of a new backup. Accounts stays raw JSON and goes to the archive code without being
// interpreted here; it may be left out.
struct backupArgs {
  std::string Passphrase{};
  json::Raw Accounts{};
  void JsonFields(json::Fields& f) {
    f("passphrase", Passphrase);
    f("accounts", Accounts, json::kOmitEmpty);
  }
  Error Problem() const {
    if (base::format::RuneCount(Passphrase) < kMinPassphrase) {
      return proto::Errorf(proto::kEBADARGS,
                           "the passphrase must be at least %d characters. The backup contains this appliance's VPN "
                           "key and the second-factor seeds of every account, and there is no way to open it without "
                           "this passphrase",
                           static_cast<int64_t>(kMinPassphrase));
    }
    return Error();
  }
};

// One day in seconds, the longest a restore may wait for its confirmation.
constexpr int64_t kMostWindowSec = 86400;

// Shared by preview and restore, which demand different things and so add their own Problem().
// Accounts is the list of names preview compares with the backup, while CurrentAccounts is the raw
// record restore keeps so that undo can hand it back. WindowSec counts seconds, and zero stands
// for "not given".
struct restoreArgs {
  std::string Archive{};
  std::string Passphrase{};
  std::vector<std::string> Accounts{};
  std::string LanIface{};
  json::Raw CurrentAccounts{};
  int64_t WindowSec = 0;
  void JsonFields(json::Fields& f) {
    f("archive", Archive);
    f("passphrase", Passphrase, json::kOmitEmpty);
    f("accounts", Accounts, json::kOmitEmpty);
    f("lan_iface", LanIface, json::kOmitEmpty);
    f("current_accounts", CurrentAccounts, json::kOmitEmpty);
    f("window_sec", WindowSec, json::kOmitEmpty);
  }
};

struct previewArgs : restoreArgs {
  // A missing passphrase is let through, because preview can still answer from the header and say
  // that a passphrase is needed.
  Error Problem() const {
    if (Archive.empty()) return proto::Errorf(proto::kEBADARGS, "no backup file was sent");
    return Error();
  }
};

struct applyArgs : restoreArgs {
  // Stricter than preview, since live files will be written. The checks run in order, so a request
  // lacking both the passphrase and the current accounts hears about the passphrase first.
  Error Problem() const {
    if (Archive.empty() || Passphrase.empty()) {
      return proto::Errorf(proto::kEBADARGS, "a backup file and its passphrase are required");
    }
    // This looks at the raw text, not at the list inside it: an absent member is empty, but "[]"
    // is two characters long and passes, so a caller with no accounts can still restore.
    if (CurrentAccounts.empty()) return proto::Errorf(proto::kEBADARGS, "the accounts to keep a copy of were not sent");
    // Bounded before it is turned into a duration.
    if (WindowSec > kMostWindowSec) {
      return proto::Errorf(proto::kEBADARGS, "the confirmation window must be at most %s",
                           (kMostWindowSec * base::time::kSecond).String());
    }
    return Error();
  }
};

// The answers that carry the accounts keep their bytes: a record with raw
// members is passed on as it is, where a map would re-print numbers.
struct restoreAnswer {
  bool OK = true;
  // Stays unset when no file was written, which prints as null instead of an empty list.
  std::optional<std::vector<std::string>> Wrote{};
  base::time::Time Deadline{};
  // The accounts found in the backup. The caller has to write them itself and then report it
  // through core.backup.restore.accounts.
  json::Raw Accounts{};
  void JsonFields(json::Fields& f) {
    f("ok", OK);
    f("wrote", Wrote);
    f("deadline", Deadline);
    f("accounts", Accounts);
  }
};

// Accounts is the copy the caller sent along with the restore, returned so that it can put its own
// records back.
struct undoAnswer {
  bool OK = true;
  json::Raw Accounts{};
  void JsonFields(json::Fields& f) {
    f("ok", OK);
    f("accounts", Accounts);
  }
};

// An unset Pending is printed as null, so a caller can tell that no restore waits; unset Modules
// are left out of the answer altogether.
struct stateAnswer {
  std::optional<archive::RestoreState> Pending{};
  std::optional<json::Value> Modules{};
  void JsonFields(json::Fields& f) {
    f("pending", Pending);
    f("modules", Modules, json::kOmitEmpty);
  }
};

// Turns marshalled text back into a json::Value, so that a typed list can sit inside an answer
// map. The parse result is dropped because the text was produced by this program's own marshaller.
json::Value valueOf(const std::string& json_text) {
  json::Value v;
  (void)json::Unmarshal(json_text, v);
  return v;
}

std::string timeText(const base::time::Time& t) { return t.FormatRFC3339Nano(); }

// Lists the paths a verb must be able to reach, with their permissions. Paths left empty in the
// configuration are skipped, so no entry is made for an empty name. The restore directory comes
// first in the writing list, and a test looks for it there.
std::vector<server::UnveilPath> needs(const BackupConfig& cfg, bool write) {
  std::vector<server::UnveilPath> out;
  auto add = [&out](const std::string& path, const char* perms) {
    if (!path.empty()) out.push_back({path, perms});
  };
  if (write) {
    add(cfg.RestoreDir, "rwc");
    add(cfg.ZevraConf, "rw");
    add(cfg.FirewallDir, "rwc");
    add(cfg.DHCPDir, "rwc");
    add(cfg.WireGuardDir, "rwc");
  } else {
    // These are the places sourcesOf() draws on. The two models and the WireGuard file are covered
    // through their directories.
    for (const std::string* p : {&cfg.ZevraConf, &cfg.FirewallDir, &cfg.DHCPDir, &cfg.WireGuardDir, &cfg.TLSCert,
                                 &cfg.TLSKey, &cfg.BlocklistDir}) {
      add(*p, "r");
    }
  }
  return out;
}

// The archive the caller sent, opened and read.
Result<archive::Contents> opened(const std::string& b64, const std::string& passphrase) {
  Result<std::string> bytes = base::crypto::Base64Decode(b64);
  if (!bytes.ok()) return Error::New("the file did not arrive intact");
  ZEVRA_ASSIGN_OR_RETURN(archive::Opened o, archive::Open(*bytes, passphrase));
  return archive::Parse(o.contents);
}

// Holds the handlers behind the verbs. It keeps its own copy of the configuration and derives the
// sources and the restore directory from it once, so later changes to the caller's copy have no
// effect. The methods are const because one instance serves the whole set of verbs; what changes
// between calls lives on disk.
class family {
 public:
  explicit family(const BackupConfig& cfg)
      : cfg_(cfg), log_(cfg.Logger.value_or(base::log::Logger())), rc_{cfg.RestoreDir}, src_(sourcesOf(cfg)) {}

  // Collects the sources, adds the module choices, serialises and seals them, and returns the
  // archive as base64. A source that could not be read does not stop the backup: it is listed
  // under "missing" with its reason, so the caller must look there before relying on the result.
  Result<VerbResult> create(const backupArgs& a, const proto::Request& req) const {
    if (base::format::RuneCount(a.Passphrase) < kGoodPassphrase) {
      log_.Print(
          "WARNING: a backup is being sealed with a short passphrase; it holds the VPN key and every account's "
          "second-factor seed");
    }
    const std::string host = hostOf(cfg_);
    Result<archive::Contents> c = archive::Collect(cfg_.Version, host, a.Accounts, src_);
    if (!c.ok()) return VerbResult::Declined(c.error().message());
    // Without a module gate there are no choices to store, which is recorded as one more missing
    // item instead of failing the backup.
    if (std::optional<std::map<std::string, bool>> choices = modgate::Choices(cfg_.Gate)) {
      c->Modules = std::move(choices);
    } else {
      // Missing is unset as long as nothing was missed, so the map has to be created before an
      // entry can go in.
      if (!c->Missing) c->Missing.emplace();
      (*c->Missing)[std::string(archive::kItemModules)] = "this zevra has no module gate";
    }
    Result<std::string> payload = archive::Payload(&*c);
    if (!payload.ok()) return VerbResult::Declined(payload.error().message());
    // preview() reads this header before it has a passphrase, so what is put here can be seen by
    // whoever holds the file. The time is taken from the contents, which keeps the header, the
    // file name and the contents in agreement.
    archive::Header h;
    h.Zevra = cfg_.Version;
    h.Host = host;
    h.CreatedAt = c->TakenAt;
    Result<std::string> sealed = archive::Seal(*payload, a.Passphrase, h);
    if (!sealed.ok()) return VerbResult::Declined(sealed.error().message());

    VerbResult::Map out;
    out["ok"] = true;
    out["filename"] = archive::Filename(host, c->TakenAt);
    out["size"] = static_cast<int64_t>(sealed->size());
    json::Object missing;
    if (c->Missing) {
      for (const auto& [k, v] : *c->Missing) missing[k] = v;
    }
    // Null tells the caller that nothing was missed; otherwise this is an object from item to
    // reason.
    out["missing"] = c->Missing ? json::Value(std::move(missing)) : json::Value(nullptr);
    out["archive"] = base::crypto::Base64Encode(*sealed);
    // An answer too large for one frame would be lost on the way out, and
    // the caller would see only a closed connection.
    proto::Response resp{.ID = req.ID, .OK = true, .Result = json::Raw(json::Marshal(out).value_or("")), .Error = {}};
    // The whole response is measured, request ID included, because the limit applies to the
    // message and not to the archive. Base64 turns 3 bytes into 4, so with a limit of 1048576 an
    // archive of 786432 bytes fills the frame before the other members are counted.
    if (json::Marshal(resp).value_or("").size() > proto::kMaxFrame) {
      return VerbResult::Declined(Format(
          "the backup came to %d bytes, too large to hand over: encoded, it would pass the %d bytes one message "
          "can carry; nothing was kept",
          static_cast<int64_t>(sealed->size()), static_cast<int64_t>(proto::kMaxFrame)));
    }
    // Logged after the size check, so the log does not claim a backup that was never handed over.
    if (c->Missing) {
      log_.Printf("backup made by %s; could not read: %s", req.Actor.User, archive::mapText(*c->Missing));
    } else {
      log_.Printf("backup made by %s", req.Actor.User);
    }
    return VerbResult::FromMap(std::move(out));
  }

  // Works in two stages. The header is read without the passphrase and fills in the origin,
  // version and time; only then are the contents opened and compared with this machine. A missing
  // or wrong passphrase therefore still gives an answer that says where the backup came from.
  Result<VerbResult> preview(const restoreArgs& a) const {
    Result<std::string> bytes = base::crypto::Base64Decode(a.Archive);
    if (!bytes.ok()) return VerbResult::Declined("the file did not arrive intact");
    Result<archive::Header> h = archive::ReadHeader(*bytes);
    if (!h.ok()) return VerbResult::Declined(h.error().message());
    VerbResult::Map out;
    out["from"] = h->Host;
    out["zevra"] = h->Zevra;
    out["taken_at"] = timeText(h->CreatedAt);
    if (a.Passphrase.empty()) {
      out["ok"] = false;
      out["need_passphrase"] = true;
      return VerbResult::FromMap(std::move(out));
    }
    // Wrapped in a lambda so that an early return from the macro ends up in c. The header fields
    // already gathered in out can then go back together with the problem.
    Result<archive::Contents> c = [&]() -> Result<archive::Contents> {
      ZEVRA_ASSIGN_OR_RETURN(archive::Opened o, archive::Open(*bytes, a.Passphrase));
      return archive::Parse(o.contents);
    }();
    if (!c.ok()) {
      out["ok"] = false;
      out["problem"] = c.error().message();
      return VerbResult::FromMap(std::move(out));
    }
    // Describes this appliance as it is now, for comparison with the backup. A live role
    // assignment takes precedence over the configured LAN interface, and the interface list can be
    // supplied by the configuration instead of being read from the system.
    archive::Machine m;
    m.Zevra = cfg_.Version;
    m.Host = hostOf(cfg_);
    m.Interfaces = cfg_.Interfaces ? cfg_.Interfaces() : interfaceNames();
    m.LanIface = cfg_.Roles != nullptr ? cfg_.Roles->Lan() : cfg_.LanIface;
    m.Accounts = a.Accounts;
    m.Modules = modgate::RestoreView(cfg_.Gate).value_or(std::vector<archive::ModuleNow>{});
    m.LanChoice = a.LanIface;
    std::vector<archive::Difference> diffs = archive::Compare(&*c, m);
    out["ok"] = true;
    // No differences is sent as null, not as an empty list.
    out["differences"] = diffs.empty() ? json::Value(nullptr) : valueOf(json::Marshal(diffs).value_or("null"));
    return VerbResult::FromMap(std::move(out));
  }

  // Opens the archive, writes its files and starts the confirmation window. The backup's accounts
  // are not written here but returned, so the restore is complete only after the caller has stored
  // them and reported back.
  Result<VerbResult> restore(const restoreArgs& a, const proto::Request& req) const {
    Result<archive::Contents> c = opened(a.Archive, a.Passphrase);
    if (!c.ok()) return VerbResult::Declined(c.error().message());
    std::optional<archive::ModulePlan> plan = archive::NewModulePlan(&*c, modgate::Choices(cfg_.Gate), a.LanIface);
    // Problem() has already capped the value at one day, so the multiplication stays small. A
    // value of 900 gives fifteen minutes, while 0 or -5 gives the default of ten.
    const base::time::Duration window = (a.WindowSec > 0 ? a.WindowSec : 600) * base::time::kSecond;
    // The accounts copy is kept inside, before any live file is written.
    Result<archive::RestoreState> st = archive::ApplyRestore(&*c, src_, rc_, a.LanIface, req.Actor.User, window,
                                                             plan ? &*plan : nullptr, a.CurrentAccounts);
    if (!st.ok()) return VerbResult::Declined(st.error().message());
    log_.Printf("restored configuration from a backup of %s taken %s, by %s; wrote %v; awaiting confirmation until %s",
                c->Host, c->TakenAt.FormatRFC3339(), req.Actor.User, st->Wrote, st->Deadline.FormatRFC3339());
    // The plan waits for the switcher's first pass after the next start.
    restoreAnswer ans;
    if (!st->Wrote.empty()) ans.Wrote = st->Wrote;
    ans.Deadline = st->Deadline;
    ans.Accounts = c->Accounts;
    return VerbResult::Of(ans);
  }

  // The accounts copy is loaded before anything is put back. If it cannot be read, the undo is
  // declined with the restored files still in place, instead of reverting the files and then
  // having no accounts to return.
  Result<VerbResult> undo(const proto::Request& req) const {
    Result<std::string> accounts = archive::LoadAccountsSnapshot(rc_);
    if (!accounts.ok()) return VerbResult::Declined(accounts.error().message());
    if (Error err = archive::UndoRestore(src_, rc_); !err.ok()) return VerbResult::Declined(err.message());
    log_.Printf("undid a restore, by %s", req.Actor.User);
    if (cfg_.Modules != nullptr) cfg_.Modules->Kick();
    return VerbResult::Of(undoAnswer{.OK = true, .Accounts = json::Raw(std::move(*accounts))});
  }

  // The step between restore and confirm: the caller reports here that it has stored the accounts
  // restore() returned.
  Result<VerbResult> accountsWritten(const proto::Request& req) const {
    if (Error err = archive::NoteAccountsWritten(rc_); !err.ok()) return VerbResult::Declined(err.message());
    log_.Printf("the restore's accounts were written, by %s", req.Actor.User);
    return VerbResult::FromMap({{"ok", json::Value(true)}});
  }

  Result<VerbResult> confirm(const proto::Request& req) const {
    if (Error err = archive::ConfirmRestore(rc_); !err.ok()) return VerbResult::Declined(err.message());
    log_.Printf("restore confirmed by %s", req.Actor.User);
    return VerbResult::FromMap({{"ok", json::Value(true)}});
  }

  // A state that cannot be read is answered as "unavailable" with the reason, which keeps it
  // distinct from a null "pending", meaning that no restore waits.
  Result<VerbResult> state() const {
    Result<std::optional<archive::RestoreState>> st = archive::ReadRestoreState(rc_);
    if (!st.ok()) return VerbResult::FromMap({{"unavailable", json::Value(st.error().message())}});
    stateAnswer ans{.Pending = std::move(*st)};
    if (cfg_.Modules != nullptr) ans.Modules = cfg_.Modules->State();
    return VerbResult::Of(ans);
  }

 private:
  BackupConfig cfg_;
  base::log::Logger log_;
  archive::RestoreConfig rc_;
  archive::Sources src_;
};

}  // namespace

// Paths are built only from directories that are set, since joining an empty directory would leave
// a bare relative "model.json". The WireGuard file needs both parts: directory "wg" and interface
// "wg0" give "wg/wg0.conf".
archive::Sources sourcesOf(const BackupConfig& cfg) {
  archive::Sources s;
  s.ZevraConf = cfg.ZevraConf;
  if (!cfg.FirewallDir.empty()) s.FirewallModel = base::fs::Join(cfg.FirewallDir, "model.json");
  if (!cfg.DHCPDir.empty()) s.DHCPModel = base::fs::Join(cfg.DHCPDir, "model.json");
  if (!cfg.WireGuardDir.empty() && !cfg.WGIface.empty()) {
    s.WireGuardConf = base::fs::Join(cfg.WireGuardDir, cfg.WGIface + ".conf");
  }
  s.TLSCert = cfg.TLSCert;
  s.TLSKey = cfg.TLSKey;
  s.BlocklistDir = cfg.BlocklistDir;
  return s;
}

// A configured host name wins over the system's. An empty result means that the system call
// failed.
std::string hostOf(const BackupConfig& cfg) {
  if (!cfg.Host.empty()) return cfg.Host;
  // The buffer starts zeroed and the call is given one byte less than its size, so the text ends
  // in a zero byte even if the name was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Names the interfaces other than loopback. A failure to list them gives an empty list, the same
// as having none.
std::vector<std::string> interfaceNames() {
  std::vector<std::string> out;
  Result<std::vector<base::net::Interface>> list = base::net::Interfaces();
  if (!list.ok()) return out;
  for (const base::net::Interface& i : *list) {
    if ((i.Flags & base::net::kFlagLoopback) == 0) out.push_back(i.Name);
  }
  return out;
}

// Adds the verbs one after another and stops at the first that is refused; those added earlier are
// not taken out again here. The callbacks share ownership of the handler, so it outlives this
// function.
Error RegisterBackupVerbs(server::Registry& reg, const BackupConfig& cfg) {
  auto f = std::make_shared<const family>(cfg);
  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<backupArgs>(
      {.Name = "core.backup.create",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Make an encrypted backup of this appliance's configuration.",
       .Mutates = true,
       .Sensitive = true,
       .Needs = needs(cfg, false)},
      {.Run = [f](const Context&, const backupArgs& a, const proto::Request& req) { return f->create(a, req); },
       .Detail = [](const backupArgs&) { return std::string("made an encrypted backup of the configuration"); },
       .BadArgs = kBadRequest})));
  // Not marked as mutating, and so it has no Detail text, but still sensitive because the request
  // can carry a passphrase.
  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<previewArgs>(
      {.Name = "core.backup.preview",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Say what restoring a backup would change, without changing it.",
       .Sensitive = true,
       .Needs = needs(cfg, false)},
      {.Run = [f](const Context&, const previewArgs& a, const proto::Request&) { return f->preview(a); },
       .BadArgs = kBadRequest})));
  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<applyArgs>(
      {.Name = "core.backup.restore",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Restore this appliance's configuration from a backup.",
       .Mutates = true,
       .Sensitive = true,
       .Needs = needs(cfg, true)},
      {.Run = [f](const Context&, const applyArgs& a, const proto::Request& req) { return f->restore(a, req); },
       .Detail = [](const applyArgs&) { return std::string("restored the configuration from a backup"); },
       .BadArgs = kBadRequest})));
  // The steps of a pending restore, each a change without arguments.
  struct step {
    const char* name;
    const char* summary;
    // A pointer to a member function, so that one loop can register handlers that share a
    // signature.
    Result<VerbResult> (family::*run)(const proto::Request&) const;
    const char* detail;
  };
  for (const step& st : {
           step{"core.backup.restore.undo", "Put back what was there before the restore.", &family::undo,
                "undid a restore"},
           step{"core.backup.restore.accounts",
                "Note that the pending restore's accounts were written, so that it may be kept.",
                &family::accountsWritten, "noted a restore's accounts as written"},
           step{"core.backup.restore.confirm", "Keep a restore, so nothing will undo it.", &family::confirm,
                "kept a restore"},
       }) {
    // The callbacks copy the row's function pointer and text, because the row is gone when the
    // loop ends. These are plain verbs and not typed ones: the handlers look at who is asking and
    // ignore the arguments.
    ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
        .Name = st.name,
        .Module = "core",
        .CoreOnly = true,
        .Summary = st.summary,
        .Mutates = true,
        .Needs = needs(cfg, true),
        .Run = [f, run = st.run](const Context&, const proto::Request& req) { return ((*f).*run)(req); },
        .Detail = [detail = std::string(st.detail)](const json::Raw&) { return detail; }}));
  }
  return reg.Add(Verb{.Name = "core.backup.restore.state",
                      .Module = "core",
                      .CoreOnly = true,
                      .Summary = "Whether a restore is waiting to be confirmed.",
                      .Needs = needs(cfg, false),
                      .Run = [f](const Context&, const proto::Request&) { return f->state(); }});
}

}  // namespace zevra::broker::backup

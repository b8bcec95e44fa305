#include "internal/backup/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/backup/own.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/time/clock.h"
#include "internal/durable/durable.h"

namespace zevra::backup {

using base::format::Errorf;

std::string RestoreConfig::snapshotDir() const { return base::fs::Join(WorkDir, "snapshot"); }
std::string RestoreConfig::planPath() const { return base::fs::Join(WorkDir, "snapshot", "modules.json"); }
std::string RestoreConfig::markerPath() const { return base::fs::Join(WorkDir, "restore.json"); }

void ModulePlan::JsonFields(json::Fields& f) {
  f("want", Want);
  f("before", Before);
  f("lan_iface", LanIface, json::kOmitEmpty);
  f("lan_addr", LanAddr, json::kOmitEmpty);
  f("state", State);
  f("problems", Problems, json::kOmitEmpty);
  f("changed", Changed);
}

void RestoreState::JsonFields(json::Fields& f) {
  f("from", From);
  f("started_at", StartedAt);
  f("deadline", Deadline);
  f("actor", Actor, json::kOmitEmpty);
  f("boots", Boots);
  f("wrote", Wrote, json::kOmitEmpty);
  f("accounts_due", AccountsDue, json::kOmitEmpty);
}

namespace {

base::time::Time now() { return base::time::SystemClock().Now(); }

// An indented record with a final line feed, written whole with mode 0600.
template <class T>
Error writeRecord(const std::string& path, const T& record) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(record, "", "  "));
  text += "\n";
  return durable::WriteFile(path, text, 0600);
}

// The removal is flushed with its directory: a marker back after a power
// cut would make a kept restore pending again, for an undo to put the old
// files over it.
Error removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Error();
    return base::fs::PathError("remove", path, errno);
  }
  return durable::SyncDir(base::fs::Dir(path));
}

// One of the four files a restore replaces: its copy's name in the
// snapshot, its item in "wrote" and where it lives on this machine.
struct restored {
  std::string copy;
  std::string_view item;
  std::string path;
};

std::vector<restored> filesOf(const Sources& src) {
  return {{"zevra.conf", kItemConf, src.ZevraConf},
          {"firewall.json", kItemFirewall, src.FirewallModel},
          {"dhcp.json", kItemDHCP, src.DHCPModel},
          {"wireguard.conf", kItemWireGuard, src.WireGuardConf}};
}

Error putBack(const Sources& src, const RestoreConfig& rc, const std::vector<std::string>& wrote, bool damaged);

// The pending restore; damaged is set when its marker cannot be decoded.
Result<std::optional<RestoreState>> readMarker(const RestoreConfig& rc, bool* damaged) {
  Result<std::string> text = base::fs::ReadFile(rc.markerPath());
  if (!text.ok()) {
    if (base::fs::IsNotExist(text.error())) return std::optional<RestoreState>();
    return text.error();
  }
  RestoreState st;
  // A damaged marker still stands for a pending restore.
  if (!json::Unmarshal(*text, st).ok()) {
    st = RestoreState{.From = "unknown"};
    if (damaged != nullptr) *damaged = true;
  }
  return std::optional<RestoreState>(std::move(st));
}

}  // namespace

std::optional<ModulePlan> NewModulePlan(const Contents* c, const std::optional<std::map<std::string, bool>>& present,
                                        const std::string& lan_choice) {
  if (c == nullptr || !c->Modules || !present) return std::nullopt;
  ModulePlan p;
  p.State = "apply";
  for (const auto& [id, on] : *present) {
    p.Before[id] = on;
    if (auto it = c->Modules->find(id); it != c->Modules->end()) p.Want[id] = it->second;
  }
  auto want = p.Want.find("router");
  auto before = p.Before.find("router");
  if (want != p.Want.end() && want->second && before != p.Before.end() && !before->second) {
    p.LanIface = !lan_choice.empty() ? lan_choice : lanIfaceOf(c->ZevraConf);
    p.LanAddr = LanAddrOf(c);
  }
  return p;
}

Error SaveModulePlan(const RestoreConfig& rc, ModulePlan* plan) {
  if (plan == nullptr) return Error::New("there is no plan to keep");
  plan->Changed = now().UTC();
  return writeRecord(rc.planPath(), *plan);
}

Result<std::optional<ModulePlan>> LoadModulePlan(const RestoreConfig& rc) {
  Result<std::string> text = base::fs::ReadFile(rc.planPath());
  if (!text.ok()) {
    if (base::fs::IsNotExist(text.error())) return std::optional<ModulePlan>();
    return text.error();
  }
  ModulePlan p;
  if (Error err = json::Unmarshal(*text, p); !err.ok()) {
    return Errorf("the restore's module plan could not be read: %w", err);
  }
  return std::optional<ModulePlan>(std::move(p));
}

Error planUndo(const RestoreConfig& rc) {
  ZEVRA_ASSIGN_OR_RETURN(std::optional<ModulePlan> p, LoadModulePlan(rc));
  if (!p) return Error();
  if (p->State == "apply") {
    // The switcher never began, so nothing has to be switched back.
    p->State = "undone";
  } else if (p->State == "applying" || p->State == "applied") {
    p->State = "undo";
  } else {
    return Error();
  }
  return SaveModulePlan(rc, &*p);
}

std::string withLanIface(const std::string& conf, const std::string& iface) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = conf.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(conf.substr(start));
      break;
    }
    lines.push_back(conf.substr(start, end - start));
    start = end + 1;
  }
  for (std::string& line : lines) {
    if (!lanIfaceLine(line)) continue;
    line = "lan_iface = " + iface;
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\n";
      out += lines[i];
    }
    return out;
  }
  std::string out = conf;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n\n# Set during a restore: the interface in the backup does not exist on this machine.\nlan_iface = " +
         iface + "\n";
}

Error snapshot(const Sources& src, const RestoreConfig& rc) {
  const std::string dir = rc.snapshotDir();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::fs::PathError("remove", dir, ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0) return base::fs::PathError("mkdir", dir, errno);
  if (::chmod(dir.c_str(), 0700) != 0) return base::fs::PathError("chmod", dir, errno);
  for (const restored& f : filesOf(src)) {
    if (f.path.empty()) continue;
    Result<std::string> text = base::fs::ReadFile(f.path);
    if (!text.ok()) {
      if (base::fs::IsNotExist(text.error())) continue;
      return text.error();
    }
    ZEVRA_RETURN_IF_ERROR(durable::WriteFile(base::fs::Join(dir, f.copy), *text, 0600));
  }
  return Error();
}

Error SaveAccountsSnapshot(const RestoreConfig& rc, const json::Raw& accounts) {
  if (accounts.empty()) return Error::New("no accounts were sent to keep a copy of");
  return durable::WriteFile(base::fs::Join(rc.snapshotDir(), "accounts.json"), accounts.text(), 0600);
}

Result<std::string> LoadAccountsSnapshot(const RestoreConfig& rc) {
  Result<std::string> text = base::fs::ReadFile(base::fs::Join(rc.snapshotDir(), "accounts.json"));
  if (!text.ok()) {
    return Errorf("the accounts from before the restore could not be read, so they cannot be put back: %w",
                  text.error());
  }
  return text;
}

Result<std::optional<RestoreState>> ReadRestoreState(const RestoreConfig& rc) { return readMarker(rc, nullptr); }

Result<RestoreState> ApplyRestore(const Contents* c, const Sources& src, const RestoreConfig& rc,
                                  const std::string& lan_iface, const std::string& actor, base::time::Duration window,
                                  ModulePlan* plan, const json::Raw& accounts) {
  if (c == nullptr) return Error::New("there is nothing to restore");
  if (rc.WorkDir.empty()) return Error::New("no working directory is configured for restores");
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(rc.WorkDir, 0700));
  if (Result<std::optional<RestoreState>> pending = ReadRestoreState(rc); pending.ok() && pending->has_value()) {
    return Errorf("a restore from %s is already waiting to be confirmed; confirm or undo it first", (*pending)->From);
  }
  if (Error err = snapshot(src, rc); !err.ok()) return Errorf("keeping a copy of the current settings: %w", err);
  // Before any live file changes, so an undo can always hand the accounts
  // back along with the files.
  ZEVRA_RETURN_IF_ERROR(SaveAccountsSnapshot(rc, accounts));

  const base::time::Time started = now().Local();
  RestoreState st{.From = c->Host, .StartedAt = started, .Deadline = started.Add(window), .Actor = actor};
  st.AccountsDue = !c->Accounts.empty();
  ZEVRA_ASSIGN_OR_RETURN(std::string conf, KeepMachineOwn(c->ZevraConf, src.ZevraConf));
  if (!lan_iface.empty() && !conf.empty()) conf = withLanIface(conf, lan_iface);
  ZEVRA_RETURN_IF_ERROR(writeRecord(rc.markerPath(), st));

  // From the marker on, a failure puts back what was written (the plan
  // too, which the switcher would otherwise carry out after the next
  // start) and leaves nothing pending.
  // The plan was never begun on: it goes (a removal needs no room on a
  // full disk), rather than being marked for going back.
  auto failed = [&](const Error& err) -> Error {
    if (plan != nullptr) {
      if (Error gone = removeIfThere(rc.planPath()); !gone.ok()) {
        return Errorf("%w; removing the plan of which modules to switch failed too (%v), so it waits to be undone",
                      err, gone);
      }
    }
    if (Error back = putBack(src, rc, st.Wrote, false); !back.ok()) {
      return Errorf("%w; putting back what it wrote failed too (%v), so it waits to be undone", err, back);
    }
    return Errorf("%w; what it wrote was put back", err);
  };
  if (plan != nullptr) {
    if (Error err = SaveModulePlan(rc, plan); !err.ok()) return failed(Errorf("keeping which modules to switch: %w", err));
    for (const auto& [id, on] : plan->Want) {
      auto b = plan->Before.find(id);
      if (b == plan->Before.end() || b->second != on) {
        st.Wrote.push_back(std::string(kItemModules));
        break;
      }
    }
  }
  const std::vector<std::tuple<std::string_view, std::string, std::string>> items = {
      {kItemConf, src.ZevraConf, conf},
      {kItemFirewall, src.FirewallModel, c->FirewallModel.text()},
      {kItemDHCP, src.DHCPModel, c->DHCPModel.text()},
      {kItemWireGuard, src.WireGuardConf, c->WireGuardConf},
  };
  for (const auto& [item, path, data] : items) {
    if (path.empty() || data.empty()) continue;
    // Listed before it is written: an undo after a failure or a crash
    // part-way then still knows every file this restore may have changed.
    st.Wrote.push_back(std::string(item));
    if (Error err = writeRecord(rc.markerPath(), st); !err.ok()) return failed(err);
    if (Error err = durable::WriteFile(path, data, 0600); !err.ok()) return failed(err);
  }
  if (Error err = writeRecord(rc.markerPath(), st); !err.ok()) return failed(err);
  return st;
}

Error ConfirmRestore(const RestoreConfig& rc) {
  ZEVRA_ASSIGN_OR_RETURN(std::optional<RestoreState> pending, ReadRestoreState(rc));
  if (pending && pending->AccountsDue) {
    return Error::New(
        "the accounts of this restore were never written, so keeping it would keep its files without them; undo it, "
        "then restore again");
  }
  return removeIfThere(rc.markerPath());
}

Error NoteAccountsWritten(const RestoreConfig& rc) {
  bool damaged = false;
  ZEVRA_ASSIGN_OR_RETURN(std::optional<RestoreState> pending, readMarker(rc, &damaged));
  if (!pending || damaged) return Error::New("no restore is waiting for its accounts");
  if (!pending->AccountsDue) return Error();
  pending->AccountsDue = false;
  pending->Wrote.push_back(std::string(kItemAccounts));
  return writeRecord(rc.markerPath(), *pending);
}

namespace {

// Puts back, of the files wrote lists, what the snapshot holds, and removes
// those the restore made; with damaged set, what the snapshot holds is put
// back and nothing is removed. Then the module plan is marked for going
// back and the marker removed.
Error putBack(const Sources& src, const RestoreConfig& rc, const std::vector<std::string>& wrote, bool damaged) {
  const std::string dir = rc.snapshotDir();
  for (const restored& f : filesOf(src)) {
    if (f.path.empty()) continue;
    // A damaged marker no longer says what was written: what the snapshot
    // holds is put back, and nothing is deleted.
    if (!damaged && std::find(wrote.begin(), wrote.end(), f.item) == wrote.end()) continue;
    Result<std::string> copy = base::fs::ReadFile(base::fs::Join(dir, f.copy));
    if (!copy.ok()) {
      if (!base::fs::IsNotExist(copy.error())) return copy.error();
      // The restore made it: it did not exist before.
      if (!damaged) (void)::unlink(f.path.c_str());
      continue;
    }
    ZEVRA_RETURN_IF_ERROR(durable::WriteFile(f.path, *copy, 0600));
  }
  if (Error err = planUndo(rc); !err.ok()) return Errorf("marking the modules to be switched back: %w", err);
  return removeIfThere(rc.markerPath());
}

}  // namespace

Error UndoRestore(const Sources& src, const RestoreConfig& rc) {
  const std::string dir = rc.snapshotDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Errorf("there is no snapshot to go back to: %w", base::fs::PathError("stat", dir, errno));
  }
  // Only a pending restore is undone: once confirmed, the files are the
  // administrator's again, and may have changed since.
  bool damaged = false;
  ZEVRA_ASSIGN_OR_RETURN(std::optional<RestoreState> pending, readMarker(rc, &damaged));
  if (!pending) return Error::New("no restore is waiting to be confirmed, so there is nothing to undo");
  return putBack(src, rc, pending->Wrote, damaged);
}

}  // namespace zevra::backup

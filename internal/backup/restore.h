// Restoring a backup: the module plan that the switcher carries out, the
// snapshot of the files a restore replaces, the marker of a restore that
// waits to be confirmed, and the undo that puts the snapshot back. Only
// files are written here; no service is reloaded and no module switched.
//
// The restore work directory:
//   restore.json               the pending restore (RestoreState)
//   snapshot/                  emptied and made again by every restore
//     zevra.conf firewall.json dhcp.json wireguard.conf
//                              the files as they were (a missing copy: the
//                              file did not exist, and an undo removes it if
//                              the restore wrote it)
//     accounts.json            the accounts zevra-api sent, as received
//     modules.json             the module plan (ModulePlan)
//
// The plan file is the only channel between the restore verbs and the
// switcher task; every write is whole and durable, so either side reads the
// old plan or the new one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/contents.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::backup {

struct RestoreConfig {
  std::string WorkDir{};

  std::string snapshotDir() const;
  std::string planPath() const;
  std::string markerPath() const;
};

struct ModulePlan {
  std::map<std::string, bool> Want{};
  std::map<std::string, bool> Before{};
  std::string LanIface{};
  std::string LanAddr{};
  // "apply", "applying", "applied", "undo", "undone".
  std::string State{};
  std::map<std::string, std::string> Problems{};
  base::time::Time Changed{};

  void JsonFields(json::Fields& f);
};

// None when the backup does not say which modules were on or the present
// states are unknown (no module gate).
std::optional<ModulePlan> NewModulePlan(const Contents* c, const std::optional<std::map<std::string, bool>>& present,
                                        const std::string& lan_choice);
// Sets the plan's Changed and writes it.
Error SaveModulePlan(const RestoreConfig& rc, ModulePlan* plan);
// None, without an error, when there is no plan file.
Result<std::optional<ModulePlan>> LoadModulePlan(const RestoreConfig& rc);
// Marks the saved plan for going back.
Error planUndo(const RestoreConfig& rc);

struct RestoreState {
  std::string From{};
  base::time::Time StartedAt{};
  base::time::Time Deadline{};
  std::string Actor{};
  int64_t Boots = 0;
  std::vector<std::string> Wrote{};
  // The backup's accounts are still to be written by zevra-api: until they
  // are (NoteAccountsWritten), the restore cannot be confirmed.
  bool AccountsDue = false;

  void JsonFields(json::Fields& f);
};

// Writes the backup's files after keeping a snapshot of this machine's and
// a copy of its accounts (accounts: as zevra-api sent them). A failure puts
// back what the restore wrote and leaves no restore pending; only when that
// putting back fails too is the restore left pending, for UndoRestore.
Result<RestoreState> ApplyRestore(const Contents* c, const Sources& src, const RestoreConfig& rc,
                                  const std::string& lan_iface, const std::string& actor, base::time::Duration window,
                                  ModulePlan* plan, const json::Raw& accounts);
// Keeps the pending restore; refused while its accounts are still due.
Error ConfirmRestore(const RestoreConfig& rc);
// Notes that zevra-api wrote the pending restore's accounts: they join what
// it wrote, and the restore may be confirmed.
Error NoteAccountsWritten(const RestoreConfig& rc);
// Puts back, of the files the pending restore lists as written, what it
// replaced, and removes those it made; refused when no restore is pending.
Error UndoRestore(const Sources& src, const RestoreConfig& rc);
// None when no restore is pending; a damaged marker reads as a restore
// from "unknown".
Result<std::optional<RestoreState>> ReadRestoreState(const RestoreConfig& rc);

Error SaveAccountsSnapshot(const RestoreConfig& rc, const json::Raw& accounts);
Result<std::string> LoadAccountsSnapshot(const RestoreConfig& rc);

// The configuration text with its lan_iface line set to iface.
std::string withLanIface(const std::string& conf, const std::string& iface);
// Empties the snapshot directory and copies the four files into it.
Error snapshot(const Sources& src, const RestoreConfig& rc);

}  // namespace zevra::backup

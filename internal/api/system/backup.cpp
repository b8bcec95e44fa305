// Backups and restores. The broker collects, seals, opens and writes the
// configuration files; the accounts live in this program's database, so
// they travel with each request here: every account into a backup, the
// current ones as the undo snapshot of a restore, and the backup's (or the
// snapshot's) written back afterwards.
//
// The account records carry password hashes, second-factor seeds and NT
// hashes: nothing here logs a request body or a verb's arguments, and the
// restored records never go back to the browser.
#include <string>
#include <utility>
#include <vector>

#include "internal/api/routes.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/json/value.h"
#include "internal/broker/proto/proto.h"

namespace zevra::api {

namespace json = base::json;
using base::format::Errorf;

namespace {

// A restore or preview carries the whole archive as base64 in its body;
// it may be as large as the broker's frame that takes it on.
constexpr size_t kArchiveBody = broker::proto::kMaxFrame;

constexpr const char* kFallbackName = "zevra.zevrabackup";

struct createRequest {
  std::string passphrase;
  void JsonFields(json::Fields& f) { f("passphrase", passphrase); }
};

struct createArgs {
  std::string passphrase;
  json::Raw accounts;
  void JsonFields(json::Fields& f) {
    f("passphrase", passphrase);
    f("accounts", accounts);
  }
};

struct previewRequest {
  std::string archive;
  std::string passphrase;
  void JsonFields(json::Fields& f) {
    f("archive", archive);
    f("passphrase", passphrase);
  }
};

struct previewArgs {
  std::string archive;
  std::string passphrase;
  std::vector<std::string> accounts;
  void JsonFields(json::Fields& f) {
    f("archive", archive);
    f("passphrase", passphrase);
    f("accounts", accounts);
  }
};

struct restoreRequest {
  std::string archive;
  std::string passphrase;
  std::string lan_iface;
  void JsonFields(json::Fields& f) {
    f("archive", archive);
    f("passphrase", passphrase);
    f("lan_iface", lan_iface);
  }
};

struct restoreArgs {
  std::string archive;
  std::string passphrase;
  std::string lan_iface;
  json::Raw current_accounts;
  void JsonFields(json::Fields& f) {
    f("archive", archive);
    f("passphrase", passphrase);
    f("lan_iface", lan_iface);
    f("current_accounts", current_accounts);
  }
};

struct okOnly {
  bool ok = true;
  void JsonFields(json::Fields& f) { f("ok", ok); }
};

// The result object of a call, or null when it is none.
json::Value parsed(const json::Raw& raw) {
  Result<json::Value> v = json::Parse(raw.empty() ? std::string_view("null") : raw.view());
  return v.ok() ? std::move(*v) : json::Value();
}

bool okOf(const json::Value& v) {
  if (!v.is_object()) return false;
  auto it = v.get_object().find("ok");
  return it != v.get_object().end() && it->value().is_bool() && it->value().get_bool();
}

std::string textOf(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.get_object().find(key);
  return it != v.get_object().end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// The member's JSON text; empty when it is absent.
json::Raw memberOf(const json::Value& v, const char* key) {
  if (!v.is_object()) return json::Raw();
  auto it = v.get_object().find(key);
  if (it == v.get_object().end()) return json::Raw();
  Result<std::string> text = json::Marshal(it->value());
  return text.ok() ? json::Raw(std::move(*text)) : json::Raw();
}

// The broker makes the name of letters, digits, "-", "_" and ".zevrabackup";
// anything else (a quote, a line break) would reach the header from a text
// this program did not make.
bool safeFileName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

void handleBackupCreate(Server& s, http::ResponseWriter& w, http::Request& r) {
  createRequest req;
  if (!httpx::DecodeJSON(w, r, req)) return;
  Result<std::vector<store::BackupUser>> users = s.cfg().Store->ExportUsersForBackup(r.ctx());
  if (!users.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "the accounts could not be read: " + users.error().message());
    return;
  }
  Result<std::string> accounts = json::Marshal(*users);
  if (!accounts.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "the accounts could not be prepared");
    return;
  }
  json::Raw raw;
  Error err = s.cfg().Broker->Call(r.ctx(), "core.backup.create",
                                   createArgs{req.passphrase, json::Raw(std::move(*accounts))}, &raw, s.actorOf(r));
  if (!err.ok()) {
    failCall(w, err);
    return;
  }
  json::Value result = parsed(raw);
  if (!okOf(result)) {
    std::string problem = textOf(result, "problem");
    httpx::Fail(w, http::kStatusBadRequest, "backup", problem.empty() ? "the backup could not be made" : problem);
    return;
  }
  Result<std::string> archive = base::crypto::Base64Decode(textOf(result, "archive"));
  if (!archive.ok() || archive->empty()) {
    httpx::Fail(w, http::kStatusInternalServerError, "backup", "the archive did not arrive intact");
    return;
  }
  std::string name = textOf(result, "filename");
  if (!safeFileName(name)) name = kFallbackName;
  w.header().Set("Cache-Control", "no-store, no-cache, must-revalidate, private");
  w.header().Set("Pragma", "no-cache");
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  json::Raw missing = memberOf(result, "missing");
  if (Result<json::Raw> sorted = resultObject(missing); sorted.ok() && sorted->text() != "{}") {
    w.header().Set("X-Zevra-Backup-Missing", sorted->text());
  }
  w.WriteHeader(http::kStatusOK);
  (void)w.Write(*archive);
}

void handleBackupPreview(Server& s, http::ResponseWriter& w, http::Request& r) {
  previewRequest req;
  if (!httpx::DecodeJSON(w, r, req, kArchiveBody)) return;
  Result<std::vector<store::User>> users = s.cfg().Store->ListUsers(r.ctx());
  if (!users.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "the accounts could not be read: " + users.error().message());
    return;
  }
  previewArgs args{std::move(req.archive), std::move(req.passphrase), {}};
  for (const store::User& u : *users) args.accounts.push_back(u.Username);
  Result<std::string> text = json::Marshal(args);
  if (!text.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "the accounts could not be prepared");
    return;
  }
  s.forwardVerb(w, r, "core.backup.preview", json::Raw(std::move(*text)));
}

void handleBackupRestore(Server& s, http::ResponseWriter& w, http::Request& r) {
  restoreRequest req;
  if (!httpx::DecodeJSON(w, r, req, kArchiveBody)) return;
  Result<std::vector<store::BackupUser>> current = s.cfg().Store->ExportUsersForBackup(r.ctx());
  if (!current.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store",
                "the current accounts could not be read, so a restore could not be undone: " +
                    current.error().message());
    return;
  }
  Result<std::string> snapshot = json::Marshal(*current);
  if (!snapshot.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "store", "the current accounts could not be prepared");
    return;
  }
  json::Raw raw;
  Error err = s.cfg().Broker->Call(
      r.ctx(), "core.backup.restore",
      restoreArgs{std::move(req.archive), std::move(req.passphrase), std::move(req.lan_iface),
                  json::Raw(std::move(*snapshot))},
      &raw, s.actorOf(r));
  if (!err.ok()) {
    failCall(w, err);
    return;
  }
  json::Value result = parsed(raw);
  if (!okOf(result)) {
    httpx::Fail(w, http::kStatusBadRequest, "restore", textOf(result, "problem"));
    return;
  }
  if (Error werr = s.writeAccounts(r, memberOf(result, "accounts")); !werr.ok()) {
    // The database was left as it was; the files must follow it back.
    json::Raw undone;
    Error uerr = s.cfg().Broker->CallRaw(base::context::WithoutCancel(r.ctx()), "core.backup.restore.undo",
                                         json::Raw("{}"), &undone, s.actorOf(r));
    json::Value answer = parsed(undone);
    if (uerr.ok() && okOf(answer)) {
      httpx::Fail(w, http::kStatusInternalServerError, "restore",
                  "the files were restored but the accounts could not be, so the restore was undone: " +
                      werr.message());
      return;
    }
    std::string why = uerr.ok() ? textOf(answer, "problem") : uerr.message();
    httpx::Fail(w, http::kStatusInternalServerError, "restore",
                "the files were restored but the accounts could not be: " + werr.message() +
                    ". Putting the files back failed too" + (why.empty() ? "" : " (" + why + ")") +
                    ", so they stay restored; undo the restore by hand.");
    return;
  }
  // The broker keeps the restore from being confirmed until it knows the
  // accounts were written with its files.
  json::Raw noted;
  Error nerr = s.cfg().Broker->CallRaw(base::context::WithoutCancel(r.ctx()), "core.backup.restore.accounts",
                                       json::Raw("{}"), &noted, s.actorOf(r));
  if (json::Value answer = parsed(noted); !nerr.ok() || !okOf(answer)) {
    std::string why = nerr.ok() ? textOf(answer, "problem") : nerr.message();
    httpx::Fail(w, http::kStatusInternalServerError, "restore",
                "the files and the accounts were restored, but the broker could not note the accounts (" + why +
                    "), so the restore cannot be kept; undo it and restore again");
    return;
  }
  result.get_object().erase("accounts");
  Result<std::string> text = json::Marshal(result);
  answerCall(w, text.error(), json::Raw(text.ok() ? std::move(*text) : std::string()));
}

void handleBackupRestoreUndo(Server& s, http::ResponseWriter& w, http::Request& r) {
  json::Raw raw;
  Error err = s.cfg().Broker->CallRaw(r.ctx(), "core.backup.restore.undo", json::Raw("{}"), &raw, s.actorOf(r));
  if (!err.ok()) {
    failCall(w, err);
    return;
  }
  json::Value result = parsed(raw);
  if (!okOf(result)) {
    httpx::Fail(w, http::kStatusBadRequest, "restore", textOf(result, "problem"));
    return;
  }
  if (Error werr = s.writeAccounts(r, memberOf(result, "accounts")); !werr.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "restore",
                "the files were put back but the accounts were not: " + werr.message());
    return;
  }
  httpx::JSON(w, http::kStatusOK, okOnly{});
}

}  // namespace

Error Server::writeAccounts(const http::Request& r, const json::Raw& accounts) {
  std::vector<store::BackupUser> users;
  if (Error err = json::Unmarshal(accounts.empty() ? std::string_view("null") : accounts.view(), users);
      !err.ok()) {
    return Errorf("the accounts could not be read: %w", err);
  }
  // The session doing the restore stays, as an administrator's own reset
  // keeps the session doing it.
  std::shared_ptr<const store::Session> session = httpx::Session(r.ctx());
  if (Error err = cfg_.Store->ReplaceUsersFromBackup(r.ctx(), users, session ? session->TokenFP : ""); !err.ok()) {
    return err;
  }
  // A backup may bring back an account that still holds the published
  // first-sign-in password; it must choose another first, as at start-up.
  store::Flagged flagged = cfg_.Store->FlagPasswords(r.ctx(), {cfg_.FirstPassword});
  if (!flagged.err.ok()) cfg_.Logger.Printf("WARNING: could not check for the published password: %v", flagged.err);
  // The Linux logins follow the new accounts even when the browser has
  // gone meanwhile.
  (void)sshReconcile(base::context::WithoutCancel(r.ctx()));
  return Error();
}

void backupRoutes(httpx::Router& mux, Server& s) {
  const std::string admin = "zevra.admin";
  mux.Handle("POST /api/backup", s.authed(admin, on(s, handleBackupCreate)));
  mux.Handle("POST /api/backup/preview", s.authed(admin, on(s, handleBackupPreview)));
  mux.Handle("POST /api/backup/restore", s.authed(admin, on(s, handleBackupRestore)));
  mux.Handle("POST /api/backup/restore/undo", s.authed(admin, on(s, handleBackupRestoreUndo)));
}

}  // namespace zevra::api

// Pages of zevra-api that are still to be written: each route answers 501
// until its own file takes it over.
#include "internal/api/server.h"

namespace zevra::api {

// Each of these handlers, down to handleReadLog, hands its writer and request to notBuilt and does
// nothing else: the body reads no input and checks no permission, so a guard has to be put around
// it where the route is registered. These are ordinary member definitions, and a program may hold
// just one of each. Whoever writes the real body in another source file must delete the line here
// in the same change, or the link fails on a duplicate symbol.
void Server::handleTOTPBegin(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleTOTPConfirm(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleTOTPRemoveOwn(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handlePhoneSession(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handlePhones(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
// Not the function that serves GET /api/pending: pendingRoutes in pending.cpp registers a free
// handlePending(Server&, ...) from its own unnamed namespace. The two share a name but differ in
// scope and signature, so both can exist, and an edit here does not change that page.
void Server::handlePending(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handlePhoneRevoke(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
// The upgrade entries in laterRoutes are registered with that file's own free notBuilt, not with
// this member or its upload, apply and discard siblings. Changing a body here therefore leaves the
// answer of those table entries as it was; the table line has to change too.
void Server::handleUpgradeState(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleUpgradeUpload(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleOSSettings(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleOSInstall(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleOSRestart(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleMachine(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleMachineInstall(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleMachineRestart(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleHostname(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleHere(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleUpgradeApply(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleUpgradeDiscard(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleBackupCreate(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleBackupPreview(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleBackupRestore(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleBackupRestoreUndo(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleHome(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleGetPrefs(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleSetPrefs(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleDeletePrefs(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleModuleSet(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleModuleInstall(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleModuleBundle(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleModuleRemove(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleModuleJob(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleProfiles(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleProfileAnswer(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleRouterLANPorts(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleRouterWANAccess(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleEvents(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleListUsers(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleCreateUser(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleGetUser(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleSetPassword(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleSetDisplayName(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleSetRoles(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleSetDisabled(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleTOTPRemove(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleDeleteUser(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleUserSSH(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleUserSSHKeys(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleUserSSHAdopt(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleListRoles(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleAudit(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleShareAccounts(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleAddShareAccount(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleShareAccountAction(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleListLogs(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }
void Server::handleReadLog(http::ResponseWriter& w, http::Request& r) { notBuilt(w, r); }


// The parameters are unnamed because the empty body uses none of them: a call returns at once, and
// neither the user nor the password is stored or passed on. The task started by sshPasswordSoon
// ends as soon as it gets here.
void Server::sshPassword(const Context&, const store::User&, const std::string&, bool) {}

// Returns without waiting for sshPassword, which runs as a task of tasks_; its outcome cannot
// reach the caller.
void Server::sshPasswordSoon(const store::User& user, const std::string& password) {
  // The user and password are captured by value because the references may be dead by the time the
  // task runs. The background context keeps the work from being cancelled with the request that
  // asked for it. Only this is captured as a plain pointer, so the Server must outlive its tasks.
  tasks_.Go([this, user, password] { sshPassword(base::context::Background(), user, password, true); });
}

}  // namespace zevra::api

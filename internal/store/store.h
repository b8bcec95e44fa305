// zevra-api's database: one SQLite file, opened once as a Store that every
// handler and background task shares. The schema is carried inside the
// program as numbered migrations and moves only forward.
//
// Conventions of every query here: times are Unix seconds (the activity
// feed and the version stamps use milliseconds); flags are 0 or 1 and read
// as set only when exactly 1; no password or token is stored in the clear;
// a change of several statements is one immediate transaction; values from
// outside are always bound as parameters; database failures come back as
// SQLite reported them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/sqlite/sqlite.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/rbac/rbac.h"

namespace zevra::store {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
using base::time::Duration;
using base::time::Time;

// Sentinel errors, recognised with errors::Is also through wrappers.
extern const Error ErrNotFound;
extern const Error ErrDuplicate;
extern const Error ErrLastAdmin;
extern const Error ErrBadCredentials;
extern const Error ErrAccountLocked;
extern const Error ErrAccountOff;
extern const Error ErrTOTPRequired;
extern const Error ErrTOTPInvalid;
extern const Error ErrTOTPUsed;
extern const Error ErrTooManyPhones;
extern const Error ErrShareAccountExists;
extern const Error ErrShareAccountMissing;
extern const Error ErrNoBlocklist;
extern const Error ErrFarName;
extern const Error ErrNoPeer;
extern const Error ErrPersonExists;
extern const Error ErrPersonMissing;

// Account names: 2 to 32 characters, a lower-case letter or "_" first.
bool ValidUsername(std::string_view name);
// Preference scopes: "core" or a module id.
bool ValidPrefScope(std::string_view scope);
// A phone's name as it will be stored: white space runs made single
// blanks, at most 64 characters, "Phone" when nothing is left.
std::string CleanPhoneName(std::string_view name);

// An account as it leaves the store. Hashes, the TOTP secret and the
// sign-in counters never do.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string DisplayName;
  bool TOTPEnabled = false;
  bool Disabled = false;
  std::optional<Time> LockedUntil;  // set when above 0, passed or not
  bool MustChangePassword = false;
  bool SharePassword = false;  // an NT hash is known
  Time CreatedAt;
  Time UpdatedAt;
  std::vector<std::string> Roles;  // by name; filled by GetUser and ListUsers

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

struct Role {
  std::string Name;
  std::string Description;
  bool Builtin = false;
  std::vector<std::string> Grants;  // ascending

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// The version of one change of an account or role.
struct Stamp {
  int64_t At = 0;  // Unix milliseconds on the machine that made it
  std::string By;  // that machine's fingerprint, empty before it had one
  // The order of versions: later time first, then the fingerprint's bytes.
  bool After(const Stamp& other) const {
    return At > other.At || (At == other.At && By > other.By);
  }
  bool operator==(const Stamp& other) const { return At == other.At && By == other.By; }

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// One outcome of a TOTP code at sign-in, passed between paired machines.
struct TOTPEvent {
  std::string Username;
  int64_t Step = 0;  // of an accepted code; 0 for a wrong one
  bool Wrong = false;
  bool Outside = false;
  Time At;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

struct Session {
  std::string Token;  // the bearer token; only in a freshly made session
  std::string CSRF;
  std::string TokenFP;
  int64_t UserID = 0;
  Time CreatedAt;
  Time LastSeen;
  Time ExpiresAt;
  std::string RemoteAddr;
  std::string UserAgent;
  int64_t PhoneID = 0;  // 0 for a browser's session
  bool SecondFactor = false;

  // Whether submitted is this session's CSRF token, compared in constant time.
  bool CheckCSRF(std::string_view submitted) const;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

struct Phone {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Username;
  std::string Name;
  Time CreatedAt;
  Time LastSeen;
  std::string LastAddr;
  bool SecondFactor = false;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

struct ShareAccount {
  std::string Name;
  std::string Note;
  Time Created;  // in UTC
  Time Updated;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

struct ShareLogin {
  std::string Username;
  std::string NTHash;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// One line of the activity feed.
struct Moment {
  int64_t ID = 0;
  Time TS;  // read back in UTC, to the millisecond
  std::string Source;
  std::string Kind;
  std::string Level;
  std::string Text;
  std::string Detail;
  std::string Link;
  std::string Dedupe;  // never read back

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

// One entry of the append-only audit trail.
struct AuditEntry {
  int64_t ID = 0;
  Time TS;  // read back to the second
  std::string Tier;
  std::string Actor;
  std::optional<int64_t> ActorID;
  std::string Action;
  std::string Target;
  std::string Result;
  std::string Detail;
  std::string RemoteAddr;
  std::string RequestID;

  // The JSON form other programs and the web page read.
  void JsonFields(base::json::Fields& f);
};

struct AuditQuery {
  std::string Actor;
  std::string Action;
  int64_t Before = 0;
  int Limit = 0;
  std::string Text;
};

// Settings of Open beyond the path.
struct Options {
  // The clock for every time the store writes and compares, and for the
  // lifetime of pooled connections; the system clock when unset.
  base::time::Clock* clock = nullptr;
};

// What LookupSession and PhoneByToken find.
struct SessionUser {
  Session session;
  User user;
  // LookupSession only: the account's grants as GrantsOf gives them, read
  // with the session so that a signed-in request takes the pool once; the
  // null set when reading them failed.
  rbac::Set grants;
};
struct PhoneUser {
  store::Phone phone;
  User user;
};
struct NewPhone {
  store::Phone phone;
  std::string token;
};
// FlagPasswords gives the names flagged even when it fails part way.
struct Flagged {
  std::vector<std::string> usernames;
  Error err;
};

struct SchemaFile;
struct userRow;

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path, Options opts = {});
  // Open with a chosen migration set instead of the carried one, so tests
  // can build an older schema or try a failing file.
  static Result<std::unique_ptr<Store>> OpenWith(const std::string& path, Options opts,
                                                 const std::vector<SchemaFile>& files);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Error Close();
  Result<std::vector<std::string>> AppliedMigrations(const Context& ctx);

  // ---- origin, hooks and SSH keys ----
  void SetOrigin(std::string fp);
  std::string Origin();
  void OnAccountsChanged(std::function<void()> f);
  Error SetSSHKeys(const Context& ctx, int64_t user_id, const std::optional<std::vector<std::string>>& keys);
  Error NoteSSHKeys(const Context& ctx, const std::string& username, const std::vector<std::string>& keys);
  Result<std::vector<std::string>> SSHKeysUnknown(const Context& ctx);

  // ---- users, roles and grants ----
  Result<int64_t> CreateUser(const Context& ctx, const std::string& username, const std::string& display_name,
                             const std::string& password, const std::vector<std::string>& roles);
  Error SetRoles(const Context& ctx, int64_t user_id, const std::vector<std::string>& roles);
  Result<User> GetUser(const Context& ctx, int64_t user_id);
  Result<std::vector<User>> ListUsers(const Context& ctx);
  // The distinct grant patterns of the account's roles; switched-off
  // accounts are not looked at here.
  Result<rbac::Set> GrantsOf(const Context& ctx, int64_t user_id);
  Error SetPassword(const Context& ctx, int64_t user_id, const std::string& password);
  Flagged FlagPasswords(const Context& ctx, const std::vector<std::string>& candidates);
  Error SetDisplayName(const Context& ctx, int64_t user_id, const std::string& name);
  Error SetDisabled(const Context& ctx, int64_t user_id, bool disabled);
  Error DeleteUser(const Context& ctx, int64_t user_id);
  Result<std::vector<Role>> ListRoles(const Context& ctx);

  // ---- second factor ----
  Error EnrolTOTP(const Context& ctx, int64_t user_id, const std::string& secret);
  Error RemoveTOTP(const Context& ctx, int64_t user_id);
  bool CheckUserTOTP(const Context& ctx, int64_t user_id, const std::string& code);
  bool NoteTOTPStep(const Context& ctx, int64_t user_id, int64_t step);
  void OnTOTP(std::function<void(const TOTPEvent&)> f);
  bool TOTPElsewhere(const Context& ctx, const TOTPEvent& ev);

  // ---- sign-in and sessions ----
  Result<User> AuthenticateFrom(const Context& ctx, const std::string& username, const std::string& password,
                                const std::string& code, bool outside);
  Result<User> Authenticate(const Context& ctx, const std::string& username, const std::string& password,
                            const std::string& code);
  // phone_id 0 for a browser.
  Result<Session> CreatePhoneSession(const Context& ctx, int64_t user_id, int64_t phone_id, Duration lifetime,
                                     const std::string& remote_addr, const std::string& user_agent);
  Result<SessionUser> LookupSession(const Context& ctx, const std::string& token);
  // Moves the expiry to expires_at when that is later; never shortens.
  Error ExtendSession(const Context& ctx, const std::string& token_fp, Time expires_at);
  Error DeleteSession(const Context& ctx, const std::string& token);
  Result<int64_t> PurgeExpiredSessions(const Context& ctx);
  Error MarkSecondFactor(const Context& ctx, Session& session);

  // ---- phones ----
  Result<NewPhone> CreatePhone(const Context& ctx, int64_t user_id, const std::string& name, const std::string& addr);
  Result<PhoneUser> PhoneByToken(const Context& ctx, const std::string& token);
  void NotePhoneSeen(const Context& ctx, int64_t phone_id, const std::string& addr);
  Result<store::Phone> Phone(const Context& ctx, int64_t phone_id);
  Result<std::vector<store::Phone>> Phones(const Context& ctx, int64_t user_id);
  Error DeletePhone(const Context& ctx, int64_t phone_id);
  Error MarkPhoneSecondFactor(const Context& ctx, store::Phone& phone);

  // ---- preferences ----
  Result<std::optional<std::string>> GetPrefs(const Context& ctx, int64_t user_id, const std::string& scope);
  Error SetPrefs(const Context& ctx, int64_t user_id, const std::string& scope, const std::string& body);
  Error DeletePrefs(const Context& ctx, int64_t user_id, const std::string& scope);

  // ---- share-only accounts and share passwords ----
  Result<std::vector<ShareAccount>> ListShareAccounts(const Context& ctx);
  Result<std::vector<ShareLogin>> ShareAccountLogins(const Context& ctx);
  bool ShareAccountExists(const Context& ctx, const std::string& name);
  Error AddShareAccount(const Context& ctx, const std::string& name, const std::string& note, const std::string& password);
  Error SetShareAccountPassword(const Context& ctx, const std::string& name, const std::string& password);
  Error SetShareAccountNote(const Context& ctx, const std::string& name, const std::string& note);
  Error DeleteShareAccount(const Context& ctx, const std::string& name);
  Error NoteSharePassword(const Context& ctx, int64_t user_id, const std::string& password);
  Result<std::vector<ShareLogin>> ShareLogins(const Context& ctx);

  // ---- activity moments ----
  Result<bool> AddMoment(const Context& ctx, Moment m);
  Result<std::vector<Moment>> ListMomentsBefore(const Context& ctx, int64_t before, int limit);
  // Deletes the moments more than seven days older than now.
  Result<int64_t> PruneMoments(const Context& ctx, Time now);

  // ---- audit trail ----
  Result<int64_t> AuditID(const Context& ctx, AuditEntry e);
  Result<std::vector<AuditEntry>> ListAudit(const Context& ctx, const AuditQuery& q);

 private:
  using Conn = base::sqlite::Conn;
  using Tx = base::sqlite::Tx;

  Store(std::unique_ptr<base::sqlite::Pool> pool, base::time::Clock* clock);

  Time now() const { return clock_->Now(); }
  int64_t nowMs() const { return now().UnixMilli(); }
  int64_t nowSec() const { return now().Unix(); }

  // One statement on a borrowed connection.
  Result<base::sqlite::ExecResult> exec(const Context& ctx, std::string_view sql,
                                        const std::vector<base::sqlite::Value>& args);
  Result<Tx> begin(const Context& ctx);

  Error migrate(const std::vector<SchemaFile>& files);

  // accounts
  Result<userRow> userWhere(Conn& c, std::string_view cond, const base::sqlite::Value& arg);
  Result<userRow> userByName(const Context& ctx, const std::string& username);
  Result<std::vector<std::string>> rolesOf(Conn& c, int64_t user_id);
  Error setRolesTx(Tx& tx, int64_t user_id, const std::vector<std::string>& roles);
  Error assertAdminRemainsTx(Tx& tx);
  Result<User> getUser(Conn& c, int64_t user_id);

  // versions and hooks
  void touch(const Error& err);
  Error commitTouched(Tx& tx);
  std::vector<base::sqlite::Value> verArgs();
  Error bumpUserTx(Tx& tx, int64_t user_id);
  Result<std::pair<Stamp, Stamp>> newVersionTx(Tx& tx, const std::string& username);
  Error buryTx(Tx& tx, int64_t user_id);

  // second factor and sign-in
  bool useTOTPStep(const Context& ctx, int64_t user_id, int64_t step);
  void sayTOTP(const TOTPEvent& ev);
  void noteFailedLogin(const Context& ctx, int64_t user_id, int64_t now);
  void noteFailedOutside(const Context& ctx, int64_t user_id, int64_t now);
  void checkDummy(const std::string& password);

  // phones
  Result<store::Phone> phoneWhere(const Context& ctx, std::string_view cond, const base::sqlite::Value& arg);
  Error deletePhonesTx(Tx& tx, std::string_view cond, int64_t arg);

  // preferences
  Result<bool> homeChangesTx(Tx& tx, int64_t user_id, const std::string& scope,
                             const std::optional<std::string>& body);
  Error finishPrefsTx(Tx& tx, int64_t user_id, bool home_changed);

  std::unique_ptr<base::sqlite::Pool> pool_;
  base::time::Clock* clock_;

  std::mutex shareMu;  // guards the next three only
  std::string origin;
  std::function<void()> touched;
  std::function<void(const TOTPEvent&)> totpSaid;
};

// ---- helpers shared by the store's files and its tests ----

// True when err is a uniqueness clash.
bool isUnique(const Error& err);
// A text escaped for LIKE ... ESCAPE '\'.
std::string escapeLike(std::string_view s);
// The member "home" of a 'core' preference body, raw, or nothing.
std::optional<std::string> homeOf(std::string_view body);
// The text when it is a well-formed NT hash, else empty.
std::string ntOf(std::string_view s);
// The first column of every row as text.
Result<std::vector<std::string>> column(base::sqlite::Conn& q, std::string_view query,
                                        const std::vector<base::sqlite::Value>& args);

// One migration carried inside the program.
struct SchemaFile {
  std::string name;  // "schema/0001_core.sql"
  std::string_view text;
};
// Every carried migration, in no particular order.
const std::vector<SchemaFile>& schemaFiles();


}  // namespace zevra::store

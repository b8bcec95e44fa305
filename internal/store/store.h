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
#include "internal/store/records.h"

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
// Carried by a sign-in's ErrAccountLocked: when the side's lock ends.
struct LockEnds {
  Time at;
};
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

// How an account's Linux password (an administrator's SSH and sudo login)
// stands against its password here. Every new password marks it out of
// step in the same write; the mark is this machine's own.
enum class LinuxPassword {
  kInStep,
  kToLock,  // the old Linux password still opens it, and is to be locked
  kLocked,  // none open (locked, or the account is new) until a sign-in here brings it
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
class sessionCache;
struct PhoneUser {
  store::Phone phone;
  User user;
};
struct NewPhone {
  store::Phone phone;
  std::string token;
};
// What ending an account's sign-ins took away: its sessions (those of its
// phones among them) and its phone pairings.
struct Ended {
  int64_t sessions = 0;
  int64_t phones = 0;
};
// FlagPasswords gives the names flagged even when it fails part way.
struct Flagged {
  std::vector<std::string> usernames;
  Error err;
};

// ---- account sharing between paired machines, and account backups ----
//
// These records carry password hashes, second-factor secrets and NT hashes
// (an NT hash opens the file shares as the password would). They are never
// logged, and no error text names a field of one.

// The role names of a shared account. A list the other machine never sent
// (no member, or null) is kept apart from an empty one, as the clash
// summaries tell them apart; neither is written.
struct RoleNames {
  std::vector<std::string> names;
  bool sent = false;
};

// One account, or the tombstone of a deleted one, as paired machines
// exchange it.
struct SharedAccount {
  std::string Username;
  bool Deleted = false;  // a tombstone carries only the name and the stamps
  std::string DisplayName;
  std::string PwHash;
  std::string TOTPSecret;
  std::string NTHash;
  bool TOTPEnabled = false;
  bool Disabled = false;
  bool MustChange = false;
  RoleNames Roles;  // sorted
  base::json::Raw Home;  // the 'core' Home member; empty when there is none
  std::optional<std::vector<std::string>> SSHKeys;  // absent: no key record
  Stamp Ver;
  Stamp Base;
  int64_t Updated = 0;  // Unix seconds; shown in clash summaries only

  void JsonFields(base::json::Fields& f);
};

struct SharedRole {
  std::string Name;
  std::string Description;
  bool Builtin = false;
  std::vector<std::string> Grants;  // sorted
  Stamp Ver;
  Stamp Base;

  void JsonFields(base::json::Fields& f);
};

// The account-sharing record: live accounts by name, then tombstones by
// name, and every role by name.
struct AccountSet {
  std::vector<SharedAccount> Accounts;
  std::vector<SharedRole> Roles;

  void JsonFields(base::json::Fields& f);
};

// One line of a merge's outcome.
struct Change {
  std::string Kind;  // "account" or "role"
  std::string Name;
  std::string What;  // "made", "changed", "deleted", or why it was refused
  std::string By;
  int64_t At = 0;

  void JsonFields(base::json::Fields& f);
};

struct MergeResult {
  std::vector<Change> Applied;  // taken from the other machine; its stamps
  std::vector<Change> Dropped;  // changes here the taken ones overwrote; our stamps
  std::vector<Change> Refused;  // newer but not taken; their stamps
  std::vector<std::string> KeysChanged;  // accounts whose SSH keys now differ
  // Accounts here that took another machine's password, with the sessions
  // and phone pairings that ended with the old one.
  std::vector<std::pair<std::string, Ended>> NewPasswords;
};

// The same account or role with different content on the two machines.
struct Clash {
  std::string Kind;  // "role" or "account"
  std::string Name;
  base::json::Raw Here;  // summaries without any secret
  base::json::Raw There;

  void JsonFields(base::json::Fields& f);
};

// The clashes between this machine's record and another's: roles first,
// then accounts, each in here's order.
std::vector<Clash> Clashes(const AccountSet& here, const AccountSet& there);

// What HealClock re-dated before it ended, and why it ended early.
struct Healed {
  int64_t versions = 0;
  Error err;
};

// One account in a backup.
struct BackupUser {
  std::string Username;
  std::string DisplayName;
  std::string PwHash;
  std::string TOTPSecret;
  bool TOTPEnabled = false;
  bool Disabled = false;
  std::vector<std::string> Roles;  // in name order
  std::string NTHash;

  void JsonFields(base::json::Fields& f);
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
  // Whether the database answers: one read of the table of applied
  // migrations on a connection of the check's own, outside the pool, with
  // its statement kept (a health probe's check, for every probe). A check
  // asked for while another runs waits for that one and gives its answer,
  // so probes from many threads at once read the file once between them.
  Error Check(const Context& ctx);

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
  // SetPassword that, in the same transaction, also ends every session and
  // phone pairing of the account but the session whose token fingerprint
  // is keep (none when empty) and the phone it was opened with.
  Result<Ended> SetPasswordEnding(const Context& ctx, int64_t user_id, const std::string& password,
                                  const std::string& keep);
  Flagged FlagPasswords(const Context& ctx, const std::vector<std::string>& candidates);
  // The Linux password's step (above); ErrNotFound for no such account.
  Result<LinuxPassword> LinuxPasswordOf(const Context& ctx, int64_t user_id);
  // Back in step once password has been set on Linux, unless the account
  // has had another password since.
  Error LinuxPasswordInStep(const Context& ctx, int64_t user_id, const std::string& password);
  // The accounts whose old Linux password is still to be locked, by name.
  Result<std::vector<std::string>> LinuxPasswordsToLock(const Context& ctx);
  // The old Linux password of username is locked; nothing when it was not
  // to be locked (any more).
  Error LinuxPasswordLocked(const Context& ctx, const std::string& username);
  Error SetDisplayName(const Context& ctx, int64_t user_id, const std::string& name);
  // Switching an account off ends its sessions and phone pairings, as
  // deleting it does; both say how many.
  Result<Ended> SetDisabled(const Context& ctx, int64_t user_id, bool disabled);
  Result<Ended> DeleteUser(const Context& ctx, int64_t user_id);
  Result<std::vector<Role>> ListRoles(const Context& ctx);

  // ---- second factor ----
  Error EnrolTOTP(const Context& ctx, int64_t user_id, const std::string& secret);
  Error RemoveTOTP(const Context& ctx, int64_t user_id);
  // A code typed in a signed-in session against the account's key, from
  // outside or at home: nothing when it is right (its step is then spent);
  // ErrTOTPInvalid or ErrTOTPUsed when it is not, counted as a failed
  // sign-in of that side; ErrAccountLocked, with no code checked, while
  // that side is locked; ErrNotFound when the account has no second factor.
  Error CheckUserTOTP(const Context& ctx, int64_t user_id, const std::string& code, bool outside);
  bool NoteTOTPStep(const Context& ctx, int64_t user_id, int64_t step);
  void OnTOTP(std::function<void(const TOTPEvent&)> f);
  // Called on every password check a sign-in runs, with whether it was
  // against the placeholder hash.
  void OnPasswordCheck(std::function<void(bool placeholder)> f);
  bool TOTPElsewhere(const Context& ctx, const TOTPEvent& ev);

  // ---- sign-in and sessions ----
  // While the side asked for is locked, no password is checked against the
  // account's hash: every attempt, the right password too, costs one check
  // against the placeholder hash and gets ErrAccountLocked (with LockEnds),
  // counting nothing. Callers that answer strangers answer it as they
  // answer a wrong password.
  Result<User> AuthenticateFrom(const Context& ctx, const std::string& username, const std::string& password,
                                const std::string& code, bool outside);
  Result<User> Authenticate(const Context& ctx, const std::string& username, const std::string& password,
                            const std::string& code);
  // phone_id 0 for a browser.
  Result<Session> CreatePhoneSession(const Context& ctx, int64_t user_id, int64_t phone_id, Duration lifetime,
                                     const std::string& remote_addr, const std::string& user_agent);
  // The record is shared with later lookups while nothing changes, and so
  // is never changed in place.
  Result<std::shared_ptr<const SessionUser>> LookupSession(const Context& ctx, std::string_view token);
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

  // ---- paired machines and pairing codes ----
  // Records a pairing; pairing again ends any sharing of accounts and
  // keeps the last facts.
  Error PutPeer(const Context& ctx, const store::Peer& p);
  // Ordered by name, then fingerprint.
  Result<std::vector<store::Peer>> Peers(const Context& ctx);
  // ErrNoPeer when not paired.
  Result<store::Peer> Peer(const Context& ctx, const std::string& fp);
  // Ends a pairing and forgets what the peer told of other machines.
  PeerGone DeletePeer(const Context& ctx, const std::string& fp);
  // An empty name or address keeps the stored one.
  Error PeerSeen(const Context& ctx, const std::string& fp, const std::string& name, const std::string& address,
                 const std::string& facts, Time at);
  // Makes code the one code of this machine; gives its expiry, ten
  // minutes on, cut to a whole second.
  Result<Time> PutCodeFor(const Context& ctx, const std::string& code, const std::string& by,
                          const std::string& purpose, Time now);
  Result<std::optional<PairingCode>> CurrentCode(const Context& ctx, Time now);
  // Empty when there is no such code.
  std::string CodePurpose(const Context& ctx, const std::string& code);
  std::string CodeMadeBy(const Context& ctx, const std::string& code);
  // One wrong proof; the last allowed one ends the code.
  Error MissCode(const Context& ctx, const std::string& code);
  // True only for the call whose delete removed the code: of joiners that
  // race with one code, one spends it.
  Result<bool> SpendCode(const Context& ctx, const std::string& code);
  Error EndCode(const Context& ctx);

  // ---- machines seen through paired machines ----
  // Replaces everything via told; an empty list clears it.
  Error SetThrough(const Context& ctx, const std::string& via, const std::vector<store::Through>& list);
  // One entry per machine not paired here, through the nearest paired one.
  Result<std::vector<store::Peer>> ThroughPeers(const Context& ctx);
  Result<store::Peer> ThroughPeer(const Context& ctx, const std::string& fp);
  // An empty address keeps the last known one.
  Error FarSeen(const Context& ctx, const std::string& fp, const std::string& address, const std::string& facts,
                Time at);

  // ---- household ----
  // Ordered by name without regard to letter case.
  Result<std::vector<Person>> People(const Context& ctx);
  Result<Person> AddPerson(const Context& ctx, const std::string& name, const std::string& colour,
                           const std::string& username);
  Error UpdatePerson(const Context& ctx, int64_t id, const std::string& name, const std::string& colour,
                     const std::string& username);
  Error RemovePerson(const Context& ctx, int64_t id);
  Result<std::map<std::string, int64_t>> DeviceOwners(const Context& ctx);
  // The devices that have an owner, each with the DHCP name it was last
  // seen under (empty when none), ordered by hardware address.
  Result<std::vector<std::pair<std::string, std::string>>> OwnedDeviceNames(const Context& ctx);
  // person_id 0 frees the device.
  Error SetDeviceOwner(const Context& ctx, const std::string& mac, int64_t person_id);
  // Empty for an absent key.
  Result<std::string> HouseholdGet(const Context& ctx, const std::string& k);
  // An empty value deletes the key.
  Error HouseholdSet(const Context& ctx, const std::string& k, const std::string& v);

  // ---- device sightings ----
  // The maps are keyed by the trimmed, lower-case MAC.
  Result<Sighted> RecordDevicesSeen(const Context& ctx, const std::vector<std::string>& macs,
                                    const std::map<std::string, std::string>& addrs,
                                    const std::map<std::string, std::string>& ifaces,
                                    const std::map<std::string, std::string>& names);
  // Most recent first, then by MAC.
  Result<std::vector<store::DeviceSeen>> DevicesSeen(const Context& ctx);

  // ---- traffic ----
  Error RecordTraffic(const Context& ctx, const std::string& iface, int64_t bytes_in, int64_t bytes_out);
  // Oldest first.
  Result<std::vector<TrafficSample>> TrafficHistory(const Context& ctx, const std::string& iface);
  // Turns finished five minutes of readings into buckets and prunes both tiers.
  Error RollUpTraffic(const Context& ctx, Time now);
  // The buckets that start at or after now minus span, oldest first.
  Result<std::vector<CoarseSample>> TrafficCoarse(const Context& ctx, const std::string& iface, Duration span);

  // ---- blocklists ----
  // In the order they were added.
  Result<std::vector<store::Blocklist>> Blocklists(const Context& ctx);
  // ErrNoBlocklist when there is none.
  Result<store::Blocklist> Blocklist(const Context& ctx, const std::string& id);
  // A list added off is offered and blocks nothing until switched on.
  Error AddBlocklist(const Context& ctx, const std::string& id, const std::string& name, const std::string& url,
                     bool enabled = true);
  Error SetBlocklistEnabled(const Context& ctx, const std::string& id, bool on);
  Error RemoveBlocklist(const Context& ctx, const std::string& id);
  // fetch_err set: the attempt failed, and what the last good download left stays.
  Error RecordFetch(const Context& ctx, const std::string& id, int64_t names, const std::string& etag,
                    const std::string& modified, const Error& fetch_err, int64_t skipped_lines = 0);
  Error RecordUnchanged(const Context& ctx, const std::string& id);

  // ---- far-end names ----
  Result<std::map<std::string, FarName>> FarNames(const Context& ctx);
  // An empty name removes the key's name.
  Error SetFarName(const Context& ctx, const std::string& key, const std::string& name, const std::string& by,
                   Time now);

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
  // The health check's own connection and its turn (see Check).
  struct healthCheck;

  Store(std::unique_ptr<base::sqlite::Pool> pool, std::unique_ptr<healthCheck> health, base::time::Clock* clock,
        std::shared_ptr<sessionCache> sessions);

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
  // The session row of fingerprint fp with its account, roles and grants
  // into out; has_user false when the account row is gone.
  Error readSession(Conn& c, const std::string& fp, SessionUser& out, bool& has_user);

  // versions and hooks
  void touch(const Error& err);
  Error commitTouched(Tx& tx);
  std::vector<base::sqlite::Value> verArgs();
  Error bumpUserTx(Tx& tx, int64_t user_id);
  Result<std::pair<Stamp, Stamp>> newVersionTx(Tx& tx, const std::string& username);
  Error buryTx(Tx& tx, int64_t user_id);

  // second factor and sign-in
  bool useTOTPStep(const Context& ctx, int64_t user_id, int64_t step);
  // The account a session's code is checked for, or ErrAccountLocked.
  Result<userRow> codeCheckFor(const Context& ctx, int64_t user_id, bool outside, Time now);
  void sayTOTP(const TOTPEvent& ev);
  // One more failure on the side asked for, locking it at the fifth.
  void noteFailed(const Context& ctx, int64_t user_id, bool outside, int64_t now);
  void checkDummy(const std::string& password);
  bool checkPassword(const std::string& password, const std::string& hash);

  // phones
  Result<store::Phone> phoneWhere(const Context& ctx, std::string_view cond, const base::sqlite::Value& arg);
  Error deletePhonesTx(Tx& tx, std::string_view cond, int64_t arg);
  Result<Ended> endSignInsTx(Tx& tx, int64_t user_id, const std::string& keep);

  // preferences
  Result<bool> homeChangesTx(Tx& tx, int64_t user_id, const std::string& scope,
                             const std::optional<std::string>& body);
  Error finishPrefsTx(Tx& tx, int64_t user_id, bool home_changed);

  // ---- account sharing, clashes and backups ----
 public:
  Result<AccountSet> Accounts(const Context& ctx);
  // When it fails nothing was changed, and the result is not to be used.
  Result<MergeResult> MergeAccounts(const Context& ctx, const AccountSet& in);
  // Settle the clash on the role (kind "role") or account (any other kind)
  // called name for the other machine's copy, or for ours; either way the
  // copy here gets a stamp newer than both, so the next merge each way
  // carries the choice.
  Error KeepTheirs(const Context& ctx, const AccountSet& there, const std::string& kind, const std::string& name);
  Error KeepOurs(const Context& ctx, const AccountSet& there, const std::string& kind, const std::string& name);
  // Re-dates this machine's own versions stamped more than a day ahead.
  Healed HealClock(const Context& ctx);
  // share is "see" or "accounts".
  Error SetPeerShare(const Context& ctx, const std::string& fp, const std::string& share);
  // Every account in id order.
  Result<std::vector<BackupUser>> ExportUsersForBackup(const Context& ctx);
  // Replaces the accounts with the list, whole or not at all. An account
  // whose password it changes loses its sessions and phone pairings, but
  // the session whose token fingerprint is keep (none when empty) and its
  // phone.
  Error ReplaceUsersFromBackup(const Context& ctx, const std::vector<BackupUser>& users,
                               const std::string& keep = "");

 private:
  Result<AccountSet> accountsFrom(Conn& q);
  Error item(Tx& tx, const std::function<Error()>& f);
  bool adminKeptTx(Tx& tx);
  bool fullControlHeldTx(Tx& tx);
  Error applyRoleTx(Tx& tx, const SharedRole& r);
  // Takes another machine's copy of an account; ended, when given, is set
  // to what the account's password, when it is a new one, ended here.
  Error applyAccountTx(Tx& tx, const SharedAccount& a, std::optional<Ended>* ended = nullptr);
  Error setHomeTx(Tx& tx, int64_t user_id, const base::json::Raw& home);
  Stamp chosenStamp(const std::vector<Stamp>& vs);

  std::unique_ptr<base::sqlite::Pool> pool_;
  std::unique_ptr<healthCheck> health_;
  base::time::Clock* clock_;
  // What LookupSession read last, while nothing has been written since.
  std::shared_ptr<sessionCache> sessions_;

  std::mutex shareMu;  // guards the next four only
  std::string origin;
  std::function<void()> touched;
  std::function<void(const TOTPEvent&)> totpSaid;
  std::function<void(bool)> passChecked;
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

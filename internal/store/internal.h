// Pieces the store's files share with each other and with the tests; not
// for other components.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"

namespace zevra::store {

// An account as the store reads it: the public part plus what never leaves.
struct userRow {
  User user;
  std::string pwHash;
  std::string totpSecret;
  std::string ntHash;
  int64_t failedLogin = 0;
  int64_t outsideFailed = 0;
  std::optional<int64_t> outsideLocked;  // set when above 0
  int64_t totpLastStep = 0;
  int64_t lockedUntil = 0;  // the raw column, 0 for none
};

// Whether the side asked for (outside or home) of the account is locked at
// now_ms.
bool lockedNow(const userRow& r, bool outside, int64_t now_ms);

// Reads a row of kUserColumns, from column at on.
userRow scanUser(const base::sqlite::Stmt& st, int at = 0);
// The account alone of such a row, its secrets left unread: for readers
// that hand the account on and never check a password.
User scanAccount(const base::sqlite::Stmt& st, int at = 0);

// A list in the text SQL makes of its items with
// group_concat(length(CAST(x AS BLOB)) || ':' || x, ''): each item's byte
// count, a colon, the item. Null or "" is the empty list.
Result<std::vector<std::string>> countedList(std::string_view text);

// The items without repeats, each where it first came.
std::vector<std::string> distinctInOrder(std::vector<std::string> items);

// GrantsOf on a connection the caller holds.
Result<rbac::Set> grantsOn(base::sqlite::Conn& c, int64_t user_id);

// The columns scanUser reads, in its order.
inline constexpr const char* kUserColumns =
    "id, username, display_name, pw_hash, totp_secret, totp_enabled, disabled, failed_logins, "
    "locked_until, created_at, updated_at, must_change_pw, nt_hash, outside_failed_logins, "
    "outside_locked_until, totp_last_step";

// Hands the database file and its WAL companions back to the owner of
// their directory when running as root.
Error matchDirOwner(const std::string& path);

// A hash of a placeholder text, checked against when a sign-in is refused
// before a real check; empty when making it failed.
const std::string& dummyHash();

// The version rule folded into an UPDATE: the old version becomes the base,
// and the new one is later than the old even when the clock stood still or
// went back. Takes the two values of verArgs.
inline constexpr const char* kBump =
    "base_at = ver_at, base_by = ver_by, ver_at = MAX(?, ver_at + 1), ver_by = ?";

// Two argument lists one after the other.
inline std::vector<base::sqlite::Value> join(std::vector<base::sqlite::Value> a,
                                             const std::vector<base::sqlite::Value>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text without white space at either end.
inline std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// a / b rounded down, for times before 1970 too.
inline int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A list of texts as a compact JSON array.
std::string encodeStrings(const std::vector<std::string>& list);
// Whether the text is one valid JSON value.
bool validJSON(std::string_view text);
// Two JSON texts mean the same: compared canonically when both parse, by
// their bytes otherwise.
bool sameJSON(std::string_view a, std::string_view b);

// Lockout: failures that lock a side, and how long the lock lasts.
inline constexpr int64_t kLockAfter = 5;
inline constexpr int64_t kLockSeconds = 15 * 60;
inline constexpr int kMaxPhones = 20;

}  // namespace zevra::store

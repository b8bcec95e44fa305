// The household: who lives here, which devices are whose, and a few facts
// the household page keeps between requests. These records belong to this
// machine's network and never travel with shared accounts; a person is tied
// to an account by its name, the one thing that travels.
#include <algorithm>

#include "internal/base/format/format.h"
#include "internal/store/internal.h"
#include "internal/store/records_bits.h"
#include "internal/store/store.h"

namespace zevra::store {

using base::format::Errorf;
namespace sql = base::sqlite;

namespace {

// Answers the household's questions through SQL on the store's connection pool. Each list reader
// leases a connection, steps a statement until it yields no row, and returns nothing but the error
// if a step fails midway. Names, colours and hardware addresses are cleaned and checked before a
// statement writes them, so refused input changes nothing. What those checks cannot see, such as a
// name already taken, is left to the tables' constraints, whose failures come back as errors. A
// device with no owner row belongs to the house.
constexpr size_t kMaxPersonName = 40;

std::string colourList() {
  std::string out;
  for (std::string_view c : PersonColours) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// The trimmed name when name and colour may be stored; the first reason
// otherwise.
Result<std::string> checkPerson(const std::string& raw_name, const std::string& colour) {
  // Trimming comes before counting, so blanks at the ends use up none of the limit and a name of
  // blanks alone ends up with n == 0.
  std::string name = trimWhite(raw_name);
  size_t n = codePoints(name);
  // The limit counts code points, not bytes: 40 Cyrillic letters take 80 bytes and pass, while 41
  // are refused.
  if (n == 0 || n > kMaxPersonName) return Errorf("a name is 1 to %d characters", kMaxPersonName);
  if (std::any_of(name.begin(), name.end(), [](char c) {
        // Where plain char is signed, the bytes of "ë" are negative; without the cast they would
        // be below 32 and "Zoë" would be refused.
        unsigned char u = static_cast<unsigned char>(c);
        return u < 32 || u == 127;
      })) {
    return base::errors::New("a name has no control characters");
  }
  // The match is exact, so "Blue" and " blue" are both refused.
  if (std::find(PersonColours.begin(), PersonColours.end(), colour) == PersonColours.end()) {
    return Errorf("a colour is one of %s", colourList());
  }
  return name;
}

// Goes by SQLite's message text, which names the kind of constraint that failed; every other
// failure keeps its own error.
bool uniqueClash(const Error& err) { return !err.ok() && err.message().find("UNIQUE") != std::string::npos; }

// ^[0-9a-f]{2}(:[0-9a-f]{2}){5}$
bool validMAC(std::string_view s) {
  // Six pairs of digits and five colons make 12 + 5 = 17 characters.
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Colons belong at 2, 5, 8, 11 and 14, the indexes that leave 2 when divided by 3.
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Result<std::vector<Person>> Store::People(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st,
                         c->Query("SELECT p.id, p.name, p.colour, p.username, "
                                  "(SELECT COUNT(*) FROM device_owner d WHERE d.person_id = p.id) "
                                  "FROM people p ORDER BY p.name COLLATE NOCASE, p.id"));
  std::vector<Person> out;
  for (;;) {
    // A false row marks the end of the result.
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    // The column numbers follow the SELECT list, and the values follow the order of Person's
    // fields; a change to one needs the same change in the others.
    out.push_back(Person{st.Int64(0), st.Text(1), st.Text(2), st.Text(3), st.Int64(4)});
  }
  return out;
}

Result<Person> Store::AddPerson(const Context& ctx, const std::string& raw_name, const std::string& colour,
                                const std::string& raw_username) {
  ZEVRA_ASSIGN_OR_RETURN(std::string name, checkPerson(raw_name, colour));
  std::string username = trimWhite(raw_username);
  // The account is not looked up: accounts come and go with paired
  // machines, and the link is only a name.
  Result<sql::ExecResult> r =
      exec(ctx, "INSERT INTO people (name, colour, username, created_at) VALUES (?, ?, ?, ?)",
           sql::Values(name, colour, username, nowSec()));
  if (!r.ok()) return uniqueClash(r.error()) ? ErrPersonExists : r.error();
  // Hands back the cleaned texts as stored, not the raw input, and a device count of 0 because
  // nothing can be assigned to an id before it exists.
  return Person{r->last_insert_id, name, colour, username, 0};
}

Error Store::UpdatePerson(const Context& ctx, int64_t id, const std::string& raw_name, const std::string& colour,
                          const std::string& raw_username) {
  ZEVRA_ASSIGN_OR_RETURN(std::string name, checkPerson(raw_name, colour));
  std::string username = trimWhite(raw_username);
  Result<sql::ExecResult> r = exec(ctx, "UPDATE people SET name = ?, colour = ?, username = ? WHERE id = ?",
                                   sql::Values(name, colour, username, id));
  if (!r.ok()) return uniqueClash(r.error()) ? ErrPersonExists : r.error();
  // SQLite counts the rows an UPDATE matches, even if their values stay the same, so 0 means that
  // the id is unknown and not that nothing changed.
  if (r->rows_affected == 0) return ErrPersonMissing;
  return Error();
}

Error Store::RemovePerson(const Context& ctx, int64_t id) {
  // Their devices go back to the house through the foreign key.
  ZEVRA_ASSIGN_OR_RETURN(sql::ExecResult r, exec(ctx, "DELETE FROM people WHERE id = ?", sql::Values(id)));
  if (r.rows_affected == 0) return ErrPersonMissing;
  return Error();
}

Result<std::map<std::string, int64_t>> Store::DeviceOwners(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT mac, person_id FROM device_owner"));
  std::map<std::string, int64_t> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out[st.Text(0)] = st.Int64(1);
  }
  return out;
}

// The left join keeps an owned device that has no row in net_device_seen; its name is then the
// empty string.
Result<std::vector<std::pair<std::string, std::string>>> Store::OwnedDeviceNames(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT d.mac, COALESCE(s.name, '') FROM device_owner d "
                                                "LEFT JOIN net_device_seen s ON s.mac = d.mac ORDER BY d.mac"));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.emplace_back(st.Text(0), st.Text(1));
  }
  return out;
}

Error Store::SetDeviceOwner(const Context& ctx, const std::string& raw_mac, int64_t person_id) {
  // Each device needs one spelling, or the conflict on mac below would miss and a device could get
  // two owners. "  AA:BB:CC:DD:EE:0F \n" becomes "aa:bb:cc:dd:ee:0f".
  std::string mac = lowerASCII(trimWhite(raw_mac));
  if (!validMAC(mac)) return Errorf("%q is not a hardware address", mac);
  // Person 0 stands for the house. Deleting a row that is not there is no error, so giving a
  // device back twice succeeds.
  if (person_id == 0) {
    return exec(ctx, "DELETE FROM device_owner WHERE mac = ?", sql::Values(mac)).error();
  }
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
    ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> found,
                           column(*c, "SELECT 1 FROM people WHERE id = ?", sql::Values(person_id)));
    // Checking first gives the caller ErrPersonMissing instead of a bare constraint failure. The
    // lease ends with this block and is not held during the write.
    if (found.empty()) return ErrPersonMissing;
  }
  // Not one transaction with the check: a person removed in between makes
  // this fail on the reference, so no device is left with a missing owner.
  return exec(ctx,
              "INSERT INTO device_owner (mac, person_id) VALUES (?, ?) "
              "ON CONFLICT(mac) DO UPDATE SET person_id = excluded.person_id",
              sql::Values(mac, person_id))
      .error();
}

Result<std::string> Store::HouseholdGet(const Context& ctx, const std::string& k) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> v,
                         column(*c, "SELECT v FROM household_state WHERE k = ?", sql::Values(k)));
  // A key that was never set reads as an empty string, not as an error.
  return v.empty() ? std::string() : v.front();
}

Error Store::HouseholdSet(const Context& ctx, const std::string& k, const std::string& v) {
  // An empty value removes the row, which HouseholdGet reads back as the same empty string.
  if (v.empty()) return exec(ctx, "DELETE FROM household_state WHERE k = ?", sql::Values(k)).error();
  return exec(ctx, "INSERT INTO household_state (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
              sql::Values(k, v))
      .error();
}

}  // namespace zevra::store

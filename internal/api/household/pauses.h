// The household's internet pauses, schedules and daily allowances as the
// files of the area share them: the broker's pause records, the rules kept
// in the household settings, and the views the household page shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/store/store.h"
#include "internal/pausesched/pausesched.h"

namespace zevra::api {

// ---- the broker's pauses (pauses.cpp) ----

// One pause the broker keeps, as "core.pause.state" lists it.
struct pauseEntry {
  std::string mac;  // lower case, or "everyone"
  std::optional<Time> until;
  Time at;
  std::string by;  // a user name, "(schedule)" or "(allowance)"
  int64_t person = 0;
  void JsonFields(base::json::Fields& f);
};

struct pauseState {
  bool available = false;
  std::optional<std::vector<pauseEntry>> paused;
  void JsonFields(base::json::Fields& f);
  const pauseEntry* find(const std::string& mac) const;
};

// A person's pause, kept under "pause.person." and the id.
struct personPause {
  int64_t until = 0;  // 0: until resumed
  std::string by;
  int64_t at = 0;
  void JsonFields(base::json::Fields& f);
};

inline constexpr const char* kBySchedule = "(schedule)";
inline constexpr const char* kByAllowance = "(allowance)";
bool ruleBy(const std::string& by);

// An actor the server speaks as on its own: that user name, user id 0.
broker::proto::Actor ownActor(const std::string& user);

// The pause state; not available without a broker or when the call fails.
pauseState pauses(Server& s, const Context& ctx);
std::string setPause(Server& s, const http::Request& r, const std::string& mac, Time until, int64_t person);
std::string clearPause(Server& s, const http::Request& r, const std::string& mac);
// The words for how long a pause lasts.
std::string pauseWords(Time until, Time now);
// Lower-case address -> label: the names given in the database, then the
// network module's kinds and names.
std::map<std::string, std::string> deviceLabels(Server& s, const Context& ctx);
// User name -> the name shown for that user.
std::map<std::string, std::string> userNames(Server& s, const Context& ctx);
bool mayLift(const Context& ctx, const std::string& by);
std::optional<personPause> personPaused(Server& s, const Context& ctx, int64_t person, Time now);
// Lifts a person's pause and every device pause made for it; a problem.
std::string resumePerson(Server& s, const http::Request& r, int64_t person);
// What a person's resume asked by the signed-in user did: its problem,
// whether anything was lifted, and the refusal of a rule that pauses the
// person and is the user's own, which stays.
struct personResumed {
  std::string problem;
  bool lifted = false;
  std::string kept;
  // The device the first rule that stays pauses, and whether that rule is
  // its schedule (else its daily internet time).
  std::string kept_mac;
  bool kept_schedule = false;
};
// Lifts the person's pause and the hand pauses made for it, then the
// rules' pauses of the person's devices where the user may change the
// rule; the rules are run again at once after a hand pause is lifted.
personResumed resumePersonAsked(Server& s, const http::Request& r, int64_t person);
// Lets the device's pauses follow it to its new owner.
void deviceGiven(Server& s, const http::Request& r, const std::string& mac, int64_t from, int64_t to);
// The pause section of the household page.
struct hhPauseInfo {
  int64_t until = 0;
  std::string by;
  bool may_resume = false;
  bool schedule = false;
  bool allowance = false;
  void JsonFields(base::json::Fields& f);
};
struct scheduleView;
struct allowanceView;
struct pauseSection;
pauseSection householdPauses(Server& s, const Context& ctx);
void householdPause(Server& s, http::ResponseWriter& w, http::Request& r);
void handleDevicePauses(Server& s, http::ResponseWriter& w, http::Request& r);
void handleDevicePause(Server& s, http::ResponseWriter& w, http::Request& r);

// A map kept as one JSON value under a household key; "" stands for none.
// what names it in the error for a value that does not read.
template <class Map>
Result<Map> loadKeptMap(Server& s, const Context& ctx, const std::string& key, const char* what) {
  Result<std::string> text = s.cfg().Store->HouseholdGet(ctx, key);
  if (!text.ok()) return text.error();
  Map m;
  if (text->empty()) return m;
  if (Error err = base::json::Unmarshal(*text, m); !err.ok()) {
    return base::format::Errorf("%s as kept are not readable: %w", what, err);
  }
  return m;
}
template <class Map>
Error saveKeptMap(Server& s, const Context& ctx, const std::string& key, const Map& m) {
  if (m.empty()) return s.cfg().Store->HouseholdSet(ctx, key, "");
  Result<std::string> text = base::json::Marshal(m);
  if (!text.ok()) return text.error();
  return s.cfg().Store->HouseholdSet(ctx, key, *text);
}

// ---- schedules and the rules tick (schedules.cpp) ----

std::string scheduleKey(int64_t person, const std::string& mac);
using scheduleMap = std::map<std::string, pausesched::Schedule>;
Result<scheduleMap> loadSchedules(Server& s, const Context& ctx);
Error saveSchedules(Server& s, const Context& ctx, const scheduleMap& m);
bool scheduleOwn(Server& s, const Context& ctx, int64_t person, const std::string& mac);
bool mayEditSchedule(Server& s, const Context& ctx, int64_t person, const std::string& mac);

struct scheduleView {
  std::vector<pausesched::Window> school;
  std::vector<pausesched::Window> weekend;
  std::string by;
  bool paused = false;
  int64_t until = 0;
  int64_t allowed_until = 0;
  bool day_off = false;
  int64_t next = 0;
  bool may_edit = false;
  void JsonFields(base::json::Fields& f);
};
scheduleView viewSchedule(Server& s, const Context& ctx, const scheduleMap& schedules,
                          const std::map<std::string, std::string>& names, int64_t person, const std::string& mac,
                          Time now);
std::string scheduleWords(const pausesched::Schedule& sc);
// The target's name in sentences, or a problem.
struct target {
  std::string name;
  std::string problem;
  std::string mac;  // trimmed and lower-cased
};
target scheduleTarget(Server& s, const Context& ctx, int64_t person, const std::string& mac);
void householdSchedule(Server& s, http::ResponseWriter& w, http::Request& r);
void householdScheduleExcept(Server& s, http::ResponseWriter& w, http::Request& r);
std::string liftSchedule(Server& s, const Context& ctx, const std::string& user, const std::string& mac);

// ---- daily allowances (allowances.cpp) ----

struct Allowance {
  int64_t school = 0;
  int64_t weekend = 0;
  std::string by;
  int64_t at = 0;
  void JsonFields(base::json::Fields& f);
};
using allowanceMap = std::map<std::string, Allowance>;

struct usageDay {
  std::string day;
  std::map<std::string, int64_t> used;
  std::map<std::string, int64_t> extra;
  std::map<std::string, std::string> no_limit;
  std::map<std::string, bool> said;
  void JsonFields(base::json::Fields& f);
};

struct allowanceView {
  int64_t school = 0;
  int64_t weekend = 0;
  std::string by;
  int64_t limit = 0;
  int64_t used = 0;
  int64_t extra = 0;
  int64_t left = 0;
  bool no_limit = false;
  bool out = false;
  int64_t until = 0;
  bool may_edit = false;
  void JsonFields(base::json::Fields& f);
};

Result<allowanceMap> loadAllowances(Server& s, const Context& ctx);
Error saveAllowances(Server& s, const Context& ctx, const allowanceMap& m);
// Today's usage; a store that cannot be read is an error, unreadable text a
// fresh day.
Result<usageDay> loadUsage(Server& s, const Context& ctx, Time now);
Error saveUsage(Server& s, const Context& ctx, const usageDay& u);
bool allowanceOut(const Allowance& a, const std::string& key, const usageDay& u, Time now);
Time nextMidnight(Time now);
std::vector<std::string> keyMACs(const std::string& key, const std::map<std::string, int64_t>& owners);
std::string hoursWords(int64_t minutes);
allowanceView viewAllowance(Server& s, const Context& ctx, const allowanceMap& allowances,
                            const std::map<std::string, std::string>& names, int64_t person, const std::string& mac,
                            const usageDay& u, Time now);
void householdAllowance(Server& s, http::ResponseWriter& w, http::Request& r);
void householdAllowanceExtra(Server& s, http::ResponseWriter& w, http::Request& r);
std::string liftAllowance(Server& s, const Context& ctx, const std::string& user, const std::string& mac);

// ---- the pause section's records (pauses.cpp) ----

struct hhPauseDevice {
  std::string mac;
  std::string label;
  std::optional<hhPauseInfo> paused;
  bool with_person = false;
  scheduleView schedule;
  allowanceView allowance;
  void JsonFields(base::json::Fields& f);
};

struct hhPausePerson {
  int64_t id = 0;
  std::string name;
  std::string colour;
  bool you = false;
  std::optional<hhPauseInfo> paused;
  std::vector<hhPauseDevice> devices;
  scheduleView schedule;
  allowanceView allowance;
  void JsonFields(base::json::Fields& f);
};

struct pauseSection {
  bool available = false;
  std::optional<std::vector<hhPausePerson>> people;
  std::optional<std::vector<hhPauseDevice>> house;
  std::optional<hhPauseInfo> everyone;
  void JsonFields(base::json::Fields& f);
};

// ---- the household page (page.cpp) ----

struct hhIn {
  Time Now;
  bool InternetKnown = false;
  bool Reachable = false;
  Time ConnAt;
  Time RebootAt;
  std::vector<std::string> Offline;
  std::vector<healthCheck> Health;
};

struct hhStatus {
  std::string State;
  std::string Title;
  std::string Sub;
  std::string Offer;
  void JsonFields(base::json::Fields& f);
};
hhStatus householdStatus(const hhIn& in);
// The status line as the page shows it now.
hhStatus statusNow(Server& s, const Context& ctx, Time now);

struct hhDevice {
  std::string MAC;
  std::string Label;
  void JsonFields(base::json::Fields& f);
};
struct hhPerson {
  int64_t ID = 0;
  std::string Name;
  std::string Colour;
  bool You = false;
  std::vector<hhDevice> Devices;
  void JsonFields(base::json::Fields& f);
};
struct atHomeResult {
  std::vector<hhPerson> people;
  std::vector<hhDevice> house;
};
atHomeResult atHome(Time now, const std::vector<store::DeviceSeen>& seen, const std::map<std::string, int64_t>& owners,
                    const std::map<std::string, std::string>& labels, const std::vector<store::Person>& people,
                    const std::string& username);
bool peerNotAnswering(Time now, Time last_seen, Time failed);

// The household time keys: decimal Unix seconds, the zero time when unset.
Time hhTime(Server& s, const Context& ctx, const std::string& key);
// Writes one of them; a failure is logged and returned.
Error hhSetTime(Server& s, const Context& ctx, const std::string& key, Time t);
bool adsAvailable(Server& s, const Context& ctx);
bool adsPaused(Server& s, const Context& ctx);
// Sets the list files aside, or puts them back; the caller holds the
// ad-pause lock and asks for the resolver's reload once it is released.
Error pauseBlocklists(Server& s);
// Whether any list file was set aside.
bool resumeBlocklists(Server& s);
// The network module's labels alone: kinds, else names.
std::map<std::string, std::string> pulseLabels(Server& s, const Context& ctx);
void handleHousehold(Server& s, http::ResponseWriter& w, http::Request& r);
void handleChecks(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- the household actions and the people (actions.cpp, people.cpp) ----

void handleHouseholdAction(Server& s, http::ResponseWriter& w, http::Request& r);
void handlePeople(Server& s, http::ResponseWriter& w, http::Request& r);
void handleAddPerson(Server& s, http::ResponseWriter& w, http::Request& r);
void handlePersonAction(Server& s, http::ResponseWriter& w, http::Request& r);
void handleDeviceOwner(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- shared words ----

// The first enabled administrator's first name, else "the administrator".
std::string adminName(Server& s, const Context& ctx);
// That name and the administrator's user name (empty when there is none).
std::pair<std::string, std::string> adminNamed(Server& s, const Context& ctx);
// text with its first letter in upper case.
std::string upperFirst(std::string text);
// trimmed and lower-cased.
std::string normMAC(std::string_view mac);
// The signed-in user's user name; empty without one.
std::string userNameOf(const Context& ctx);
// The person id of a rule key that is not a device's ("p:" and the id);
// 0 when it does not read as one.
int64_t keyPerson(const std::string& key);
// The answer of a household operation: {"ok": true} or the problem.
void answerProblem(http::ResponseWriter& w, const std::string& problem);
// The key of the person pause of id.
std::string personKey(int64_t id);

}  // namespace zevra::api

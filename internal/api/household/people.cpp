// The people of the household and the devices they own. The records and
// their checks are the store's; here the routes, and the pauses that must
// follow a person who goes or a device that changes hands.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/api/household/household.h"
#include "internal/api/household/pauses.h"
#include "internal/base/format/format.h"
#include "internal/conftext/conftext.h"

namespace zevra::api {

namespace json = base::json;

namespace {

struct peopleAnswer {
  std::vector<store::Person> people;
  std::vector<std::string> colours;
  std::map<std::string, int64_t> owners;
  void JsonFields(json::Fields& f) {
    f("people", people);
    f("colours", colours);
    f("owners", owners);
  }
};

struct personBody {
  std::string name;
  std::string colour;
  std::string username;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("colour", colour);
    f("username", username);
  }
};

struct personAction {
  std::string action;
  std::string name;
  std::string colour;
  std::string username;
  void JsonFields(json::Fields& f) {
    f("action", action, json::kRequired);
    f("name", name);
    f("colour", colour);
    f("username", username);
  }
};

struct ownerBody {
  std::string mac;
  int64_t person_id = 0;
  void JsonFields(json::Fields& f) {
    f("mac", mac, json::kRequired);
    f("person_id", person_id, json::kRequired);
  }
};

struct addedAnswer {
  bool ok = true;
  store::Person person;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("person", person);
  }
};

// Whether a person may be linked to the user name: none, an account of this
// machine, or the link the person has already (its account may have gone
// since, and the link is kept through other changes).
bool linkable(Server& s, const Context& ctx, const std::string& raw, const std::string& kept) {
  const std::string name(base::format::TrimSpace(raw));
  if (name.empty() || name == kept) return true;
  Result<std::vector<store::User>> users = s.cfg().Store->ListUsers(ctx);
  if (!users.ok()) return false;
  return std::any_of(users->begin(), users->end(), [&](const store::User& u) { return u.Username == name; });
}

// The user name a person is linked to now; empty for none or no such person.
std::string linkOf(Server& s, const Context& ctx, int64_t id) {
  for (const store::Person& p : s.cfg().Store->People(ctx).value_or(std::vector<store::Person>{})) {
    if (p.ID == id) return p.Username;
  }
  return "";
}

constexpr const char* kNoAccount = "There is no account with that user name.";

}  // namespace

void handlePeople(Server& s, http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::Person>> people = s.cfg().Store->People(r.ctx());
  if (!people.ok()) {
    httpx::Fail(w, http::kStatusInternalServerError, "people_failed", "The people could not be read.");
    return;
  }
  peopleAnswer a;
  a.people = std::move(*people);
  for (std::string_view c : store::PersonColours) a.colours.emplace_back(c);
  a.owners = s.cfg().Store->DeviceOwners(r.ctx()).value_or(std::map<std::string, int64_t>{});
  httpx::JSON(w, http::kStatusOK, a);
}

void handleAddPerson(Server& s, http::ResponseWriter& w, http::Request& r) {
  personBody body;
  if (!httpx::DecodeJSON(w, r, body)) return;
  if (!linkable(s, r.ctx(), body.username, "")) return answerProblem(w, kNoAccount);
  Result<store::Person> p = s.cfg().Store->AddPerson(r.ctx(), body.name, body.colour, body.username);
  if (!p.ok()) return answerProblem(w, p.error().message());
  s.hhAudit(r, "core.people.add", p->Name, "", true, "");
  httpx::JSON(w, http::kStatusOK, addedAnswer{true, *p});
}

void handlePersonAction(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::optional<int64_t> parsed = conftext::ParseInt(r.PathValue("id"));
  if (!parsed) {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "That is not a person.");
    return;
  }
  const int64_t id = *parsed;
  personAction body;
  if (!httpx::DecodeJSON(w, r, body)) return;
  Error err;
  if (body.action == "remove") {
    err = s.cfg().Store->RemovePerson(r.ctx(), id);
    // What lifting the person's pauses runs into is not this route's to say.
    if (err.ok() && s.cfg().Broker != nullptr) (void)resumePerson(s, r, id);
    if (err.ok()) s.syncNamedDevices(r.ctx());
  } else if (body.action == "update") {
    if (!linkable(s, r.ctx(), body.username, linkOf(s, r.ctx(), id))) return answerProblem(w, kNoAccount);
    err = s.cfg().Store->UpdatePerson(r.ctx(), id, body.name, body.colour, body.username);
  } else {
    httpx::Fail(w, http::kStatusBadRequest, "bad_request", "action must be update or remove.");
    return;
  }
  if (base::errors::Is(err, store::ErrPersonMissing)) {
    httpx::Fail(w, http::kStatusNotFound, "not_found", err.message());
    return;
  }
  if (!err.ok()) return answerProblem(w, err.message());
  // The target is the name the body gave; which row changed goes beside it.
  s.hhAudit(r, "core.people." + body.action, std::string(base::format::TrimSpace(body.name)),
            "person " + itoa(id), true, "");
  answerProblem(w, "");
}

void handleDeviceOwner(Server& s, http::ResponseWriter& w, http::Request& r) {
  ownerBody body;
  if (!httpx::DecodeJSON(w, r, body)) return;
  const std::string mac = normMAC(body.mac);
  int64_t from = 0;
  Error err;
  {
    // The owner before and the change are one step, so the pause hand-over
    // below never starts from an owner another request just replaced.
    std::lock_guard<std::mutex> lock(s.ownerMu());
    std::map<std::string, int64_t> owners =
        s.cfg().Store->DeviceOwners(r.ctx()).value_or(std::map<std::string, int64_t>{});
    if (auto it = owners.find(mac); it != owners.end()) from = it->second;
    err = s.cfg().Store->SetDeviceOwner(r.ctx(), body.mac, body.person_id);
  }
  if (!err.ok()) return answerProblem(w, err.message());
  s.syncNamedDevices(r.ctx());
  deviceGiven(s, r, mac, from, body.person_id);
  s.hhAudit(r, "core.people.device", mac, "person " + itoa(body.person_id), true, "");
  answerProblem(w, "");
}

void Server::syncNamedDevices(const Context& ctx) {
  if (cfg_.Broker == nullptr) return;
  struct device {
    std::string mac, name;
    void JsonFields(json::Fields& f) {
      f("mac", mac);
      f("name", name, json::kOmitEmpty);
    }
  };
  struct args {
    std::vector<device> devices;
    void JsonFields(json::Fields& f) { f("devices", devices); }
  } a;
  // Read and sent under one lock: a list read before a change is never
  // sent after the one read since.
  std::lock_guard<std::mutex> lock(namedMu_);
  Result<std::vector<std::pair<std::string, std::string>>> owned = cfg_.Store->OwnedDeviceNames(ctx);
  if (!owned.ok()) {
    cfg_.Logger.Printf("named devices: %v", owned.error());
    return;
  }
  for (const auto& [mac, name] : *owned) a.devices.push_back({mac, name});
  Result<std::string> text = json::Marshal(a);
  if (!text.ok()) return;
  if (*text == namedSent_) return;
  json::Raw result;
  if (Error err = cfg_.Broker->Call(ctx, "core.named.set", json::Raw(*text), &result, ownActor("-")); !err.ok()) {
    cfg_.Logger.Printf("named devices: the broker did not take them: %v", err);
    return;
  }
  namedSent_ = *text;
}

}  // namespace zevra::api

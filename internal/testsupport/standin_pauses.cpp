/*
 * Scripts three pause verbs on a StandinBroker over one map of pauses keyed by address. The
 * handlers run on the broker's connection threads while a test calls the setters and getters, so
 * mu_ guards both the map and the availability flag. The handlers capture this, so the object must
 * stay alive while the broker can still receive those verbs.
 */
#include "internal/testsupport/standin_pauses.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "internal/base/json/json.h"

namespace zevra::testsupport {

namespace json = base::json;
namespace proto = broker::proto;

namespace {

// Decodes the arguments of set and clear alike; clear uses only mac.
struct setArgs {
  std::string mac;
  std::string until;
  int64_t person = 0;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("until", until);
    f("person", person);
  }
};

struct entry {
  std::string mac;
  std::string until;
  std::string at;
  std::string by;
  int64_t person = 0;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("until", until, json::kOmitEmpty);
    f("at", at);
    f("by", by);
    f("person", person, json::kOmitEmpty);
  }
};

struct stateAnswer {
  bool available = false;
  std::vector<entry> paused;
  void JsonFields(json::Fields& f) {
    f("available", available);
    f("paused", paused);
  }
};

proto::Response answer(const proto::Request& req, const std::string& result) {
  proto::Response r;
  r.ID = req.ID;
  r.OK = true;
  r.Result = json::Raw(result);
  return r;
}

// UTC, as the Z suffix says; gmtime_r fills a local tm, since several connection threads may ask
// at once.
std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

StandinPauses::StandinPauses(StandinBroker& b) {
  b.on("core.pause.state", [this](const proto::Request& req) {
    stateAnswer a;
    {
      std::lock_guard<std::mutex> lock(mu_);
      a.available = available_;
      // Copied under the lock and encoded after it; the map's order lists the pauses sorted by
      // mac.
      for (const auto& [mac, p] : pauses_) a.paused.push_back(entry{p.mac, p.until, p.at, p.by, p.person});
    }
    return answer(req, *json::Marshal(a));
  });
  b.on("core.pause.set", [this](const proto::Request& req) {
    setArgs a;
    if (!json::Unmarshal(req.Args.view(), a).ok()) {
      proto::Response r;
      r.ID = req.ID;
      r.Error = proto::Error{"EBADARGS", "mac: not a hardware address"};
      return r;
    }
    Pause p{a.mac, a.until, nowText(), req.Actor.User, a.person};
    // put() takes mu_ itself, so this handler must not hold it: std::mutex is not recursive.
    put(p);
    return answer(req, R"({"ok":true})");
  });
  b.on("core.pause.clear", [this](const proto::Request& req) {
    setArgs a;
    (void)json::Unmarshal(req.Args.view(), a);
    bool was = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // erase returns 0 or 1 here; clearing an address with no pause still succeeds, and only
      // was_paused tells the difference.
      was = pauses_.erase(a.mac) > 0;
    }
    return answer(req, was ? R"({"ok":true,"was_paused":true})" : R"({"ok":true,"was_paused":false})");
  });
}

// Changes only what core.pause.state reports; set and clear work either way.
void StandinPauses::setAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mu_);
  available_ = available;
}

void StandinPauses::put(Pause p) {
  if (p.at.empty()) p.at = nowText();
  std::lock_guard<std::mutex> lock(mu_);
  // A second pause for the same mac replaces the first. The key is copied before the assignment
  // moves p's strings out.
  pauses_[p.mac] = std::move(p);
}

std::map<std::string, StandinPauses::Pause> StandinPauses::all() {
  std::lock_guard<std::mutex> lock(mu_);
  return pauses_;
}

void StandinPauses::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  pauses_.clear();
}

StandinPauses::Pause StandinPauses::of(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pauses_.find(mac);
  return it != pauses_.end() ? it->second : Pause{};
}

}  // namespace zevra::testsupport

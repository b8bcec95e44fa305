/*
 * Remembers, in a file and in memory, whether the profiles page still waits for an answer, and
 * offers that through two core verbs. InitProfile loads the file, or picks a first state from how
 * the machine looks and stores it. ProfilePending and answerProfile then share that state under
 * its own mutex. Before InitProfile has run, the first says no and the second returns an error.
 */
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/broker/modgate/gate.h"
#include "internal/broker/server/tools.h"
#include "internal/durable/durable.h"

namespace zevra::broker::modgate {

namespace {

namespace json = base::json;
using server::VerbResult;

// The one answer the profile question takes for now.
constexpr const char* kOnlyLater = "choice is \"later\"";

// The profile file's JSON form: compact, empty members left out.
struct profileWire {
  std::string state;
  std::string choice;
  std::string by;
  std::optional<base::time::Time> at;
  void JsonFields(json::Fields& f) {
    f("state", state);
    f("choice", choice, json::kOmitEmpty);
    f("by", by, json::kOmitEmpty);
    f("at", at, json::kOmitEmpty);
  }
};

struct profileArgs {
  std::string choice;
  void JsonFields(json::Fields& f) { f("choice", choice); }
  Error Problem() const {
    return choice == "later" ? Error() : proto::Errorf(proto::kEBADARGS, "%s", kOnlyLater);
  }
};

}  // namespace

// The caller must hold the profile's mutex or be the object's sole owner, since file is read here
// without a lock.
Error profileState::save() {
  profileWire w{file.state, file.choice, file.by, std::nullopt};
  // A zero time leaves the optional empty, so the member is omitted from the JSON.
  if (!file.at.IsZero()) w.at = file.at;
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(w));
  // Never into a directory of another account's the start refused.
  if (std::string why = server::StateDirRefused(base::fs::Dir(path)); !why.empty()) return Error::New(why);
  return durable::WriteFile(path, text, 0640);
}

void ModuleGate::InitProfile(bool already_router) {
  auto p = std::make_unique<profileState>();
  p->path = base::fs::Join(base::fs::Dir(cfg_.StatePath), "profile.json");
  // Beside the module state, below the directory the API's account may
  // write: read as that is.
  base::errors::Result<std::string> text = base::fs::ReadFileNoFollow(p->path);
  if (text.ok()) {
    profileWire w;
    // Text that parses but holds another state is treated like broken JSON: done in memory, with
    // the file left as it was.
    if (json::Unmarshal(*text, w).ok() && (w.state == "pending" || w.state == "done")) {
      p->file = profileFile{w.state, w.choice, w.by, w.at ? *w.at : base::time::Time()};
    } else {
      p->file = profileFile{"done", "", "unreadable profile.json", {}};
    }
  } else if (!base::fs::IsNotExist(text.error())) {
    log_.Printf("WARNING: could not read %s: %v", p->path, text.error());
    // The file may hold an answer that could not be read, so nothing is saved over it.
    p->file = profileFile{"done", "", "", {}};
  } else {
    size_t entries = 0;
    {
      std::shared_lock lock(mu_);
      entries = file_.Modules.size();
    }
    // already_router goes first, so such a machine is done even with no module entries. Otherwise
    // 0 entries give pending, and a single entry is enough for done.
    if (already_router) {
      p->file = profileFile{"done", "", "already a router when 1.98.0 was installed", now()};
    } else if (entries == 0) {
      p->file = profileFile{"pending", "", "", now()};
    } else {
      p->file = profileFile{"done", "", "already in use when 1.98.0 was installed", now()};
    }
    // No lock is needed, as p is not yet in profile_. After a failed save the chosen state still
    // holds in memory.
    if (Error err = p->save(); !err.ok()) log_.Printf("WARNING: could not record whether this machine is new: %v", err);
  }
  profile_ = std::move(p);
}

bool ModuleGate::ProfilePending() const {
  if (!profile_) return false;
  {
    std::lock_guard lock(profile_->mu);
    if (profile_->file.state != "pending") return false;
  }
  // An enabled choice hides the page but leaves the stored state pending, so switching that module
  // off again can bring the page back. The profile mutex is released by now and is not held while
  // the gate is asked.
  for (const std::string& id : ProfileChoices) {
    if (known(id) && Enabled(id)) return false;
  }
  return true;
}

Error ModuleGate::answerProfile(const std::string& choice, const std::string& by) {
  if (!profile_) return Error::New("the profile question is not set up on this device");
  std::lock_guard lock(profile_->mu);
  // A repeated answer succeeds without changing anything, so the first choice, name and time are
  // kept.
  if (profile_->file.state == "done") return Error();
  profileFile before = profile_->file;
  profile_->file = profileFile{"done", choice, by, now()};
  if (Error err = profile_->save(); !err.ok()) {
    // Without this, a retry would find done and report success though the save had failed.
    profile_->file = before;
    return err;
  }
  return Error();
}

Error registerProfileVerbs(server::Registry& reg, ModuleGate& g) {
  ZEVRA_RETURN_IF_ERROR(reg.Add({
      .Name = "core.profile.state",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Whether the profiles page is still to be shown after the first sign-in.",
      .Run = [&g](const Context&, const proto::Request&) -> base::errors::Result<VerbResult> {
        VerbResult::Map m;
        m["pending"] = g.ProfilePending();
        return VerbResult::FromMap(std::move(m));
      },
  }));
  return reg.Add(server::TypedVerb<profileArgs>(
      {
          .Name = "core.profile.answer",
          .Module = "core",
          .CoreOnly = true,
          .Summary = "Answer the profiles page: decide later.",
          .Mutates = true,
      },
      {
          .Run = [&g](const Context&, const profileArgs&, const proto::Request& req) -> base::errors::Result<VerbResult> {
            if (Error err = g.answerProfile("later", req.Actor.User); !err.ok()) return VerbResult::Declined(err.message());
            VerbResult::Map m;
            m["ok"] = true;
            return VerbResult::FromMap(std::move(m));
          },
          .BadArgs = kOnlyLater,
      }));
}

}  // namespace zevra::broker::modgate

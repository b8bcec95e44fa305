// The Jellyfin add-on: Jellyfin gets its first administrator from the
// zevra before its page opens to the network, the zevra keeps one API key
// (never a password) in jellyfin.json, shows and controls what Jellyfin's
// clients play, and hands transcoding to the graphics chip.
#include <re2/re2.h>

#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/path.h"
#include "internal/base/time/clock.h"
#include "internal/broker/apps/addons.h"
#include "internal/broker/proto/proto.h"

namespace zevra::broker::apps {

using server::VerbResult;

namespace {

// Covers the whole sign-in in connect(): the public facts, the first administrator if one is
// needed, and the making of the key.
constexpr base::time::Duration kConnectLimit = 30 * base::time::kSecond;
constexpr base::time::Duration kRevokeLimit = 10 * base::time::kSecond;
constexpr base::time::Duration kSessionsLimit = 5 * base::time::kSecond;
constexpr base::time::Duration kCommandLimit = 10 * base::time::kSecond;
constexpr base::time::Duration kGPULimit = 10 * base::time::kSecond;
constexpr base::time::Duration kPurgeRevokeLimit = 5 * base::time::kSecond;

// Sent by disconnect() as "problem" when the key could not be deleted in Jellyfin, or was not sent
// at all. The name in it must match the "Zevra" that connect() gives the key.
const char* kDashboardHint =
    "the zevra forgot its key, and Jellyfin did not answer to delete it; delete the key named Zevra in Jellyfin's "
    "dashboard (API Keys)";

struct connArgs {
  std::string username;
  std::string password;
  void JsonFields(json::Fields& f) {
    f("username", username);
    f("password", password);
  }
  // The limits count bytes, not characters: a name has 1 to 128 and a password 1 to 512, so an
  // accented letter in UTF-8 uses two or more.
  Error Problem() const {
    if (username.empty() || username.size() > 128 || password.empty() || password.size() > 512) {
      return proto::Errorf(proto::kEBADARGS, "args must be a Jellyfin name and password");
    }
    return Error();
  }
};

struct cmdArgs {
  std::string session;
  std::string command;
  void JsonFields(json::Fields& f) {
    f("session", session);
    f("command", command);
  }
  Error Problem() const {
    // Compiled once, at the first call, and shared by later ones. Letters, digits and hyphens
    // only, 1 to 64 of them: "a1-b2" passes, while "a/b" and "" are refused.
    static const RE2 sessionIDRE("^[A-Za-z0-9-]{1,64}$");
    if (!RE2::FullMatch(session, sessionIDRE)) return proto::Errorf(proto::kEBADARGS, "args must name a session");
    if (!jellyfin::CommandAction(command)) return proto::Errorf(proto::kEBADARGS, "command is pause, resume or stop");
    return Error();
  }
};

VerbResult okResult(VerbResult::Map extra = {}) {
  extra["ok"] = true;
  return VerbResult::FromMap(std::move(extra));
}

}  // namespace

// The field names are the format of jellyfin.json, so renaming one loses the value in records
// already saved. Only device_id is written even when empty.
void mediaKey::JsonFields(json::Fields& f) {
  f("key", Key, json::kOmitEmpty);
  f("device_id", DeviceID);
  f("connected_as", ConnectedAs, json::kOmitEmpty);
  f("connected_by", ConnectedBy, json::kOmitEmpty);
  f("connected", Connected, json::kOmitEmpty);
  f("set_up", SetUp, json::kOmitEmpty);
  f("hardware", Hardware, json::kOmitEmpty);
}

// Turns the two client errors a user can act on into plain sentences; other errors keep their own
// message.
std::string jellyfinProblem(const Error& err) {
  if (base::errors::Is(err, jellyfin::ErrNotAnswering)) return "Jellyfin is not answering; it may still be starting";
  if (base::errors::Is(err, jellyfin::ErrRefused)) {
    return "Jellyfin refused the zevra's key; it was deleted in Jellyfin -- connect again";
  }
  return err.message();
}

jellyfinAddon::jellyfinAddon(appsModule& m) : m_(m), app_(zevra::apps::Jellyfin()) {}

std::string jellyfinAddon::keyPath() const { return base::fs::Join(m_.cfg().MediaStateDir, "jellyfin.json"); }

// Read from the file at each call, with no copy kept in memory. Code that changes the record must
// therefore hold mu_ from its load to its save, or it may write back old values over another
// thread's change.
mediaKey jellyfinAddon::loadKey() const { return loadRecord<mediaKey>(keyPath()); }

Error jellyfinAddon::saveKey(const mediaKey& rec) const { return saveRecord(keyPath(), rec); }

// Gives the saved device ID, or makes and saves one at first use. It takes mu_, which is not
// recursive, so it must not be called with mu_ held. If the save fails, the new ID is still
// returned for this call.
std::string jellyfinAddon::deviceID() {
  std::lock_guard<std::mutex> l(mu_);
  mediaKey rec = loadKey();
  if (!rec.DeviceID.empty()) return rec.DeviceID;
  rec.DeviceID = "zevra-" + base::crypto::RandomHex(12);
  if (Error err = saveKey(rec); !err.ok()) m_.log().Printf("apps: jellyfin: %v", err);
  return rec.DeviceID;
}

// May call deviceID() when the record has no ID, so this too must be called without mu_ held.
jellyfin::Client jellyfinAddon::client(const mediaKey& rec) {
  return jellyfin::Client(m_.url(app_), rec.DeviceID.empty() ? deviceID() : rec.DeviceID, m_.cfg().Version);
}

// Returns "" when the port is held as expected, otherwise the reason it is not. Callers ask before
// they send a key or a password, so that neither goes to some other program listening on
// Jellyfin's port.
std::string jellyfinAddon::keyListener() const { return m_.listener(app_.WebPort(), app_); }

bool jellyfinAddon::ready() { return loadKey().SetUp; }

// Records whether Jellyfin has its administrator, and tells the gate only when that changed. The
// save comes first because the gate's ports() hook reads the flag back from the file through
// ready(); if the save fails, the gate is not told.
void jellyfinAddon::markSetUp(const Context& ctx, bool done) {
  {
    std::lock_guard<std::mutex> l(mu_);
    mediaKey rec = loadKey();
    if (rec.SetUp == done) return;
    rec.SetUp = done;
    if (Error err = saveKey(rec); !err.ok()) {
      m_.log().Printf("apps: jellyfin: %v", err);
      return;
    }
  }
  m_.log().Print(done ? "apps: Jellyfin has its administrator; its port opens to the local networks"
                      : "apps: Jellyfin is not set up; its port stays shut until it is");
  // Called after mu_ is released, so nothing the gate does in answer can block on this lock.
  if (m_.cfg().Gate != nullptr) m_.cfg().Gate->tellChanged(ctx);
}

// Chooses hardware transcoding once. A non-empty Hardware mark ends it at once, so a choice made
// later in Jellyfin is not overwritten. A failure leaves the mark empty, and the next connect() or
// info() tries again.
void jellyfinAddon::useGPU(const Context& ctx) {
  const mediaKey rec = loadKey();
  if (rec.Key.empty() || !rec.Hardware.empty()) return;
  auto [is, in] = m_.installed(app_);
  if (!is || in.GPU.empty()) return;
  if (std::string why = keyListener(); !why.empty()) {
    m_.log().Printf("apps: jellyfin: hardware transcoding not set yet: %s", why);
    return;
  }
  std::string mark;
  {
    base::context::Scoped limited(base::context::WithTimeout(ctx, kGPULimit));
    // The request runs without mu_, so a slow Jellyfin does not hold up other users of the record;
    // the price is the second load below.
    auto [changed, previous, err] = client(rec).UseVAAPI(limited, rec.Key, in.GPU);
    if (!err.ok()) {
      m_.log().Printf("apps: jellyfin: hardware transcoding not set yet: %s", jellyfinProblem(err));
      return;
    }
    if (changed) {
      m_.log().Printf("apps: Jellyfin transcodes on the graphics chip now (VA-API, %s)", in.GPU);
      mark = "vaapi";
    } else {
      m_.log().Printf("apps: Jellyfin already has hardware transcoding chosen (%s); left as it is", previous);
      mark = "left";
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  mediaKey now = loadKey();
  // The key may have changed during the request. If a disconnect() emptied it meanwhile, now.Key
  // is "" and differs from rec.Key, so the mark is dropped rather than written into a record it
  // does not belong to.
  if (now.Key != rec.Key) return;
  now.Hardware = mark;
  if (Error err = saveKey(now); !err.ok()) m_.log().Printf("apps: jellyfin: %v", err);
}

// Signs in with the given name and password, swaps them for an API key and saves only the key. The
// new key is saved before the old one is revoked, so a failed attempt leaves the earlier
// connection as it was.
VerbResult jellyfinAddon::connect(const Context& ctx, const std::string& user, const std::string& password,
                                  const proto::Actor& actor) {
  if (!m_.installed(app_).first) return VerbResult::Declined("Jellyfin is not installed");
  if (std::string why = keyListener(); !why.empty()) return VerbResult::Declined(why);
  const mediaKey old = loadKey();
  jellyfin::Client c = client(old);
  std::string key;
  bool made_admin = false;
  {
    base::context::Scoped limited(base::context::WithTimeout(ctx, kConnectLimit));
    Result<jellyfin::Info> facts = c.PublicInfo(limited);
    if (!facts.ok()) return VerbResult::Declined(jellyfinProblem(facts.error()));
    // Only a plain "false" leads to making an administrator. If Jellyfin leaves the value out, the
    // optional is empty, does not equal false, and the code goes straight to signing in.
    if (facts->StartupWizardCompleted == std::optional<bool>(false)) {
      if (Error err = c.FirstAdmin(limited, user, password); !err.ok()) {
        return VerbResult::Declined(jellyfinProblem(err));
      }
      m_.log().Printf("apps: made Jellyfin's administrator %s, by %s", user, actor.User);
      made_admin = true;
    }
    Result<std::string> made = c.Connect(limited, user, password, "Zevra");
    if (!made.ok()) return VerbResult::Declined(jellyfinProblem(made.error()));
    key = *made;
  }
  Error write;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Loaded again because info() may have changed SetUp or Hardware during the requests above;
    // taking them from old could undo that.
    const mediaKey current = loadKey();
    mediaKey rec;
    rec.Key = key;
    // Taken from the client, not from old, because client() may just have made the ID.
    rec.DeviceID = c.DeviceID();
    rec.ConnectedAs = user;
    rec.ConnectedBy = actor.User;
    rec.Connected = base::time::SystemClock().Now().UTC();
    rec.SetUp = current.SetUp;
    rec.Hardware = current.Hardware;
    write = saveKey(rec);
  }
  if (!write.ok()) {
    // No key stays in Jellyfin that the zevra does not know.
    base::context::Scoped limited(base::context::WithTimeout(ctx, kRevokeLimit));
    (void)c.Revoke(limited, key);
    return VerbResult::Declined("the key could not be kept: " + write.message());
  }
  // The comparison matters: if Jellyfin handed back the key already held, revoking the old one
  // would delete the key just saved. The result is ignored, since the new connection works either
  // way.
  if (!old.Key.empty() && old.Key != key) {
    base::context::Scoped limited(base::context::WithTimeout(ctx, kRevokeLimit));
    (void)c.Revoke(limited, old.Key);
  }
  m_.log().Printf("apps: connected to Jellyfin as %s, by %s", user, actor.User);
  // Both calls read the record again, so they must come after the save; useGPU() would return at
  // once if it found no key there.
  markSetUp(ctx, true);
  useGPU(ctx);
  VerbResult::Map extra;
  extra["made_administrator"] = made_admin;
  return okResult(std::move(extra));
}

VerbResult jellyfinAddon::disconnect(const Context& ctx, const proto::Actor& actor) {
  const mediaKey rec = loadKey();
  // Nothing to forget counts as success, so a second disconnect does no harm.
  if (rec.Key.empty()) return okResult();
  // Starts as an error so that a key that was not sent, because the port check failed, is reported
  // in the same way as one Jellyfin did not delete.
  Error revoked = Error::New("not sent");
  if (keyListener().empty()) {
    base::context::Scoped limited(base::context::WithTimeout(ctx, kRevokeLimit));
    revoked = client(rec).Revoke(limited, rec.Key);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    const mediaKey current = loadKey();
    // Starts from an empty record, which drops the key and who connected. DeviceID stays so a
    // later connection uses the same device, SetUp so the port stays open, and Hardware so that
    // useGPU() does not choose again.
    mediaKey kept;
    kept.DeviceID = current.DeviceID;
    kept.SetUp = current.SetUp;
    kept.Hardware = current.Hardware;
    if (Error err = saveKey(kept); !err.ok()) return VerbResult::Declined(err.message());
  }
  m_.log().Printf("apps: disconnected from Jellyfin, by %s", actor.User);
  VerbResult::Map extra;
  if (!revoked.ok()) extra["problem"] = kDashboardHint;
  return okResult(std::move(extra));
}

// Puts "sessions" in the map first, as an empty array, so each return carries it; effect() reads
// it with at(), which throws if it is absent.
VerbResult::Map jellyfinAddon::sessions(const Context& ctx) {
  VerbResult::Map out;
  out["sessions"] = json::Array();
  const mediaKey rec = loadKey();
  out["connected"] = !rec.Key.empty();
  if (rec.Key.empty()) return out;
  if (std::string why = keyListener(); !why.empty()) {
    out["problem"] = json::Value(why);
    return out;
  }
  base::context::Scoped limited(base::context::WithTimeout(ctx, kSessionsLimit));
  Result<std::vector<jellyfin::Session>> got = client(rec).Sessions(limited, rec.Key);
  if (!got.ok()) {
    out["problem"] = json::Value(jellyfinProblem(got.error()));
    return out;
  }
  json::Value list = toValue(*got);
  // Falls back to an empty array when the converted value is not one, so readers can rely on the
  // type.
  out["sessions"] = list.is_array() ? list : json::Value(json::Array());
  return out;
}

VerbResult jellyfinAddon::command(const Context& ctx, const std::string& session, const std::string& command) {
  const mediaKey rec = loadKey();
  if (rec.Key.empty()) return VerbResult::Declined("the zevra is not connected to Jellyfin");
  if (std::string why = keyListener(); !why.empty()) return VerbResult::Declined(why);
  base::context::Scoped limited(base::context::WithTimeout(ctx, kCommandLimit));
  if (Error err = client(rec).Command(limited, rec.Key, session, command); !err.ok()) {
    return VerbResult::Declined(jellyfinProblem(err));
  }
  return okResult();
}

// Counts the sessions whose "playing" is true. With no key, or when Jellyfin does not answer, the
// list is empty and so is the clause, and the module's sentence goes without it. Two playing
// sessions out of three give "2 things playing on Jellyfin stop with it".
std::string jellyfinAddon::effect(const Context& ctx) {
  const VerbResult::Map got = sessions(ctx);
  int playing = 0;
  for (const json::Value& s : got.at("sessions").as_array()) {
    const json::Value* p = s.as_object().if_contains("playing");
    if (p != nullptr && p->is_bool() && p->as_bool()) ++playing;
  }
  if (playing == 0) return "";
  if (playing == 1) return "something playing on Jellyfin stops with it";
  return base::format::Format("%d things playing on Jellyfin stop with it", playing);
}

std::map<std::string, json::Value> jellyfinAddon::info(const Context& ctx) {
  std::map<std::string, json::Value> out;
  const mediaKey rec = loadKey();
  out["connected"] = !rec.Key.empty();
  if (!rec.Key.empty()) {
    out["connected_as"] = json::Value(rec.ConnectedAs);
    out["connected_at"] = toValue(rec.Connected);
  }
  // Asked before the port check because no key goes with it. It has no limit of its own here and
  // runs under the caller's context.
  Result<jellyfin::Info> facts = client(rec).PublicInfo(ctx);
  if (!facts.ok()) {
    out["answering"] = false;
    out["problem"] = json::Value(jellyfinProblem(facts.error()));
    return out;
  }
  // A missing value counts as set up, in line with connect(), which makes an administrator only on
  // a plain "false".
  const bool set_up = facts->StartupWizardCompleted.value_or(true);
  out["answering"] = true;
  out["version"] = json::Value(facts->Version);
  out["server_name"] = json::Value(facts->ServerName);
  out["set_up"] = set_up;
  // What answers there is believed, and its ports opened, only once the
  // port is seen held by Jellyfin's own account.
  if (std::string why = keyListener(); !why.empty()) {
    out["problem"] = json::Value(why);
  } else {
    // Works both ways: if Jellyfin says it is not set up, the flag is cleared and the gate told,
    // so its ports leave the list again.
    markSetUp(ctx, set_up);
    useGPU(ctx);
  }
  auto [is, in] = m_.installed(app_);
  if (is && !in.GPU.empty()) {
    out["gpu"] = json::Value(in.GPU);
    // Loaded afresh because useGPU() may have written the mark a moment ago, and rec was read
    // before that.
    out["hardware"] = json::Value(loadKey().Hardware);
  }
  return out;
}

// Revoking the key is a best effort under a short limit. The record is removed whatever comes of
// it, so an app that is stopped or silent does not block the purge.
std::pair<std::string, Error> jellyfinAddon::purge(const Context& ctx) {
  const mediaKey rec = loadKey();
  if (!rec.Key.empty() && keyListener().empty()) {
    base::context::Scoped limited(base::context::WithTimeout(ctx, kPurgeRevokeLimit));
    (void)client(rec).Revoke(limited, rec.Key);
  }
  std::lock_guard<std::mutex> l(mu_);
  return removeRecord(keyPath(), "the zevra's key for Jellyfin");
}

// The handlers capture this as a bare pointer, so the add-on must live as long as the registry can
// run its verbs. The first registration that fails ends the method and is returned.
Error jellyfinAddon::registerVerbs(server::Registry& reg, const std::vector<server::UnveilPath>& needs) {
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<connArgs>(
      {
          .Name = "apps.jellyfin.connect",
          .Module = "apps",
          .Summary = "Connect the zevra to Jellyfin: sign in once as an administrator (made first, if Jellyfin has "
                     "none), make an API key, sign out; only the key is kept.",
          .Mutates = true,
          .Sensitive = true,
          .Needs = needs,
      },
      {
          .Run = [this](const Context& ctx, const connArgs& a, const proto::Request& req) -> Result<VerbResult> {
            // The password goes to connect() alone; the Detail text below is built from the
            // username only.
            return connect(ctx, a.username, a.password, req.Actor);
          },
          .Detail = [](const connArgs& a) { return "connected to Jellyfin as " + a.username; },
          .BadArgs = "args must be a Jellyfin name and password",
      })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<json::Raw>(
      {
          .Name = "apps.jellyfin.disconnect",
          .Module = "apps",
          .Summary = "Forget the zevra's key for Jellyfin, and delete it in Jellyfin when it answers.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = [this](const Context& ctx, const json::Raw&, const proto::Request& req) -> Result<VerbResult> {
            return disconnect(ctx, req.Actor);
          },
          .EmptyIsDefault = true,
          .NullIsEmpty = true,
      })));
  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<json::Raw>(
      {
          .Name = "apps.jellyfin.sessions",
          .Module = "apps",
          .Summary = "What Jellyfin's clients are playing.",
          .HighVolume = true,
          .Needs = needs,
      },
      {
          .Run = [this](const Context& ctx, const json::Raw&, const proto::Request&) -> Result<VerbResult> {
            // Problems with Jellyfin come back inside the map as "problem", not as a declined
            // verb, so the caller still gets "connected" and a list.
            return VerbResult::FromMap(sessions(ctx));
          },
          .EmptyIsDefault = true,
          .NullIsEmpty = true,
      })));
  return reg.Add(server::TypedVerb<cmdArgs>(
      {
          .Name = "apps.jellyfin.command",
          .Module = "apps",
          .Summary = "Pause, resume or stop what one of Jellyfin's clients is playing.",
          .Mutates = true,
          .Needs = needs,
      },
      {
          .Run = [this](const Context& ctx, const cmdArgs& a, const proto::Request&) -> Result<VerbResult> {
            return command(ctx, a.session, a.command);
          },
          .Detail = [](const cmdArgs& a) { return a.command + " Jellyfin session " + a.session; },
          .BadArgs = "args must name a session",
      }));
}

}  // namespace zevra::broker::apps

// The JSON forms of the store's records. Hashes, secrets, tokens and the
// de-duplication key of a moment have none.
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace json = base::json;
using json::kOmitEmpty;

// A fixed list in the order of the JSON members. The tests compare the written text whole, so
// moving a line or dropping a kOmitEmpty changes what readers get.
void User::JsonFields(json::Fields& f) {
  f("id", ID);
  f("username", Username);
  f("display_name", DisplayName);
  f("totp_enabled", TOTPEnabled);
  f("disabled", Disabled);
  // Left out while the time is unset. The flags around it are written even when false, so a reader
  // can tell false from absent.
  f("locked_until", LockedUntil, kOmitEmpty);
  f("must_change_password", MustChangePassword);
  f("share_password", SharePassword);
  f("created_at", CreatedAt);
  f("updated_at", UpdatedAt);
  f("roles", Roles);
}

void Role::JsonFields(json::Fields& f) {
  f("name", Name);
  f("description", Description);
  f("builtin", Builtin);
  f("grants", Grants);
}

void Stamp::JsonFields(json::Fields& f) {
  f("at", At);
  f("by", By);
}

void TOTPEvent::JsonFields(json::Fields& f) {
  f("username", Username);
  // A step of 0 and flags that are false are left out, and reading a text without them gives the
  // defaults back: no "wrong" member means Wrong is false.
  f("step", Step, kOmitEmpty);
  f("wrong", Wrong, kOmitEmpty);
  f("outside", Outside, kOmitEmpty);
  f("at", At);
}

void Session::JsonFields(json::Fields& f) {
  // The fingerprint serves as the id, so a session can be named without giving away its token or
  // CSRF value, neither of which is written.
  f("id", TokenFP);
  f("user_id", UserID);
  f("created_at", CreatedAt);
  f("last_seen", LastSeen);
  f("expires_at", ExpiresAt);
  f("remote_addr", RemoteAddr);
  f("user_agent", UserAgent);
  // 0 marks a browser's session, whose JSON then has no such member.
  f("phone_id", PhoneID, kOmitEmpty);
  f("second_factor", SecondFactor);
}

void Phone::JsonFields(json::Fields& f) {
  f("id", ID);
  f("user_id", UserID);
  f("username", Username);
  f("name", Name);
  f("created_at", CreatedAt);
  f("last_seen", LastSeen);
  f("last_addr", LastAddr);
  f("second_factor", SecondFactor);
}

void ShareAccount::JsonFields(json::Fields& f) {
  f("name", Name);
  f("note", Note, kOmitEmpty);
  f("created", Created);
  f("updated", Updated);
}

void ShareLogin::JsonFields(json::Fields& f) {
  f("username", Username);
  f("nt_hash", NTHash);
}

void Moment::JsonFields(json::Fields& f) {
  f("id", ID);
  f("ts", TS);
  f("source", Source);
  f("kind", Kind);
  f("level", Level);
  f("text", Text);
  f("detail", Detail, kOmitEmpty);
  f("link", Link, kOmitEmpty);
}

void AuditEntry::JsonFields(json::Fields& f) {
  f("id", ID);
  f("ts", TS);
  f("tier", Tier);
  f("actor", Actor);
  // An optional, so empty means not set rather than zero: a set actor id of 0 is still written as
  // "actor_id":0.
  f("actor_id", ActorID, kOmitEmpty);
  f("action", Action);
  f("target", Target, kOmitEmpty);
  f("result", Result);
  f("detail", Detail, kOmitEmpty);
  f("remote_addr", RemoteAddr, kOmitEmpty);
  f("request_id", RequestID, kOmitEmpty);
}

}  // namespace zevra::store

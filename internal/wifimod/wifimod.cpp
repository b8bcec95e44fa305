/*
 * Answers the Wi-Fi page from the broker's wifi.state joined with the lease file, and turns posted
 * settings into a wifi.conf.commit call. A request passes the permission guard, then a handler
 * that calls the broker in the requester's name and writes JSON. The pending, confirm, extend and
 * rollback routes need no code here beyond a verb name given to moduleframe's handlers. Nothing is
 * kept between requests, so every overview asks the broker and reads the leases anew.
 */
#include "internal/wifimod/wifimod.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/dnsmasqleases/dnsmasqleases.h"
#include "internal/hostapdconf/hostapdconf.h"
#include "internal/qr/qr.h"

namespace zevra::wifimod {

namespace {

namespace mf = moduleframe;
namespace json = base::json;
namespace http = base::http;
namespace ap = hostapdconf;

// In seconds. The commit sends it to the broker and the overview reports it to the page, so both
// work from one number.
inline constexpr int64_t kWindow = 180;

// The broker's reply to wifi.state, whose keys must match these names. A radio or settings left
// empty means the broker reported none, and overviewRoute treats that as a normal state.
struct state {
  std::string iface;
  std::optional<ap::Radio> radio;
  std::map<std::string, std::vector<int>> channels;
  std::optional<ap::Settings> settings;
  bool hand_written = false;
  bool running = false;
  bool lan = false;
  std::vector<std::string> problems;
  std::vector<ap::Station> stations;
  void JsonFields(json::Fields& f) {
    f("iface", iface);
    f("radio", radio);
    f("channels", channels);
    f("settings", settings);
    f("hand_written", hand_written);
    f("running", running);
    f("lan", lan);
    f("problems", problems);
    f("stations", stations);
  }
};

// A station as the page gets it. Name and address are left out when there is no lease, while
// counters of 0 are still written.
struct station {
  ap::Station s;
  std::string name, address;
  void JsonFields(json::Fields& f) {
    f("mac", s.MAC);
    f("signal_dbm", s.SignalDBm, json::kOmitEmpty);
    f("connected_sec", s.ConnectedSec);
    f("inactive_ms", s.InactiveMs);
    f("tx_mbps", s.TxMbps);
    f("rx_mbps", s.RxMbps);
    f("name", name, json::kOmitEmpty);
    f("address", address, json::kOmitEmpty);
  }
};

struct overview {
  std::string iface;
  bool radio = false, ap = true;
  std::map<std::string, std::vector<int>> channels;
  std::optional<ap::Settings> settings;
  bool hand_written = false, running = false, lan = false;
  std::vector<std::string> problems;
  std::vector<station> stations;
  std::optional<std::vector<std::string>> join_code;
  int64_t window_seconds = kWindow;
  void JsonFields(json::Fields& f) {
    f("iface", iface);
    f("radio", radio);
    f("ap", ap);
    f("channels", channels);
    f("settings", settings);
    f("hand_written", hand_written);
    f("running", running);
    f("lan", lan);
    f("problems", problems);
    f("stations", stations);
    f("join_code", join_code);
    f("window_seconds", window_seconds);
  }
};

// Missing settings, an empty SSID or a failed encoding give no code, which the page sees as a
// join_code of null; the rest of the overview is still answered.
std::optional<std::vector<std::string>> joinCode(const std::optional<ap::Settings>& s) {
  if (!s || s->SSID.empty()) return std::nullopt;
  auto code = qr::Encode(ap::QRText(s->SSID, s->Passphrase));
  if (!code.ok()) return std::nullopt;
  return code->Rows();
}

void overviewRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, "no broker connection");
  state st;
  if (auto err = env.broker->Call(r.ctx(), "wifi.state", json::Raw("{}"), &st, mf::actorOf(r)); !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  std::map<std::string, dnsmasqleases::Lease> by;
  // The leases only add names: if the file can't be read, the map stays empty and the stations are
  // listed without them. A failed broker call above, by contrast, ends the request.
  if (auto text = base::fs::ReadFile(env.Opt("leases")); text.ok()) {
    by = dnsmasqleases::ByMAC(dnsmasqleases::Parse(*text));
  }
  overview o;
  o.iface = st.iface;
  o.radio = st.radio.has_value();
  // Without a radio this is true, so false means a radio was reported and its AP flag is off.
  o.ap = st.radio ? st.radio->AP : true;
  o.channels = st.channels;
  o.settings = st.settings;
  o.hand_written = st.hand_written;
  o.running = st.running;
  o.lan = st.lan;
  o.problems = st.problems;
  for (const ap::Station& s : st.stations) {
    station out{s, "", ""};
    // The match is exact, so a MAC spelled differently from the lease map's key leaves the station
    // unnamed.
    if (auto it = by.find(s.MAC); it != by.end()) {
      out.name = it->second.Hostname;
      out.address = it->second.Address;
    }
    o.stations.push_back(std::move(out));
  }
  o.join_code = joinCode(st.settings);
  mf::writeJSON(w, 200, o);
}

struct applyBody {
  std::optional<ap::Settings> settings;
  void JsonFields(json::Fields& f) { f("settings", settings); }
};

// The arguments of wifi.conf.commit. The test compares window_sec and note as adjacent text, so
// the field order matters.
struct commitArgs {
  ap::Settings model;
  int64_t window_sec = kWindow;
  std::string note;
  void JsonFields(json::Fields& f) {
    f("model", model);
    f("window_sec", window_sec);
    f("note", note);
  }
};

void applyRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerError(w, "The privileged helper is not running.", 503);
  applyBody in;
  auto body = r.body.ReadAll();
  json::DecodeOptions opts;
  opts.first_value_only = true;
  if (!body.ok() || !json::Unmarshal(*body, in, opts).ok()) {
    return mf::answerError(w, "Expected the Wi-Fi's settings.", 400);
  }
  commitArgs args;
  // A body without settings still decodes; the model then keeps its defaults and goes to the
  // broker like that.
  if (in.settings) args.model = *in.settings;
  args.note = "Wi-Fi: " + args.model.SSID + ", " + args.model.Band + " GHz";
  // Kept raw so that an accepted reply reaches the page with whatever keys the broker put in it.
  json::Raw result;
  if (auto err = env.broker->Call(r.ctx(), "wifi.conf.commit", args, &result, mf::actorOf(r)); !err.ok()) {
    return mf::answerError(w, err.message());
  }
  // An empty reply is parsed as null, which is no object and so passes on as a success. Only a
  // boolean ok of false counts as a decline; a missing ok does not.
  auto v = json::Parse(result.empty() ? "null" : result.view());
  if (v.ok() && v->is_object()) {
    const json::Object& o = v->as_object();
    auto ok = o.find("ok");
    if (ok != o.end() && ok->value().is_bool() && !ok->value().as_bool()) {
      auto problem = o.find("problem");
      bool text = problem != o.end() && problem->value().is_string();
      // No status is given, and the answer is then a 200 with an error body, unlike the 503 and
      // 400 above.
      return mf::answerError(w, text ? std::string(problem->value().as_string()) : "");
    }
  }
  mf::writeJSON(w, 200, result);
}

}  // namespace

// Routes that only read ask for wifi.access, those that change something for wifi.write.
void Routes(httpx::Router& r, const mf::Env& env) {
  auto with = [&env](mf::EnvHandler fn) { return mf::withEnv(env, fn); };
  auto fwd = [&env](const char* verb) { return mf::forwarder(env, verb); };
  r.Handle("GET /overview", mf::guarded("wifi.access", with(overviewRoute)));
  r.Handle("POST /apply", mf::guarded("wifi.write", with(applyRoute)));
  r.Handle("GET /pending", mf::guarded("wifi.access", mf::pendingRoute(env, "wifi.conf.pending")));
  r.Handle("POST /confirm", mf::guarded("wifi.write", fwd("wifi.conf.confirm")));
  r.Handle("POST /extend", mf::guarded("wifi.write", fwd("wifi.conf.extend")));
  r.Handle("POST /rollback", mf::guarded("wifi.write", fwd("wifi.conf.rollback")));
}

}  // namespace zevra::wifimod

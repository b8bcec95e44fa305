// The machine-to-machine side of zevra-api: the fleet state that every
// fleet handler asks for first, the facts a machine tells its peers, the
// fleet endpoint's answers and text cleaning, and the fleet client. The
// pieces live in fleet.cpp (start-up and presence), fleet_endpoint.cpp,
// fleet_client.cpp, fleet_pair.cpp and fleet_page.cpp.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/http/conn.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/sync/sync.h"
#include "internal/fleet/fleet.h"
#include "internal/mdns/mdns.h"

namespace zevra::api {

// The account-sharing status of one peer, as its row on the fleet page
// shows it.
struct peerAccounts {
  Time last_ok;  // UTC; zero before the first exchange that succeeded
  std::string problem;
  std::vector<store::Change> refused;  // at the last exchange that succeeded
  void JsonFields(base::json::Fields& f);
};

// The account exchange's state.
struct accountsState {
  base::sync::Kick kick;  // one slot: an exchange soon
  std::mutex mu;          // guards the maps, never held across a request
  std::map<std::string, peerAccounts> status;  // fingerprint -> status
  std::set<std::string> busy;                  // exchanged by the loop now
};

// Everything the fleet keeps for the life of the process; made once by
// startFleet.
struct fleetState {
  fleet::Identity id;
  std::unique_ptr<mdns::MDNS> mdns;
  std::string name;
  int port = 0;
  // The configuration of fleet handshakes, made once from the identity.
  http::TLSServerConfigPtr tls;

  std::mutex mu;  // guards what follows
  bool router = false;  // the module "router" is there and on
  bool known = false;   // the LAN view has been learnt
  std::set<std::string> lan;
  std::set<std::string> reading;       // fingerprints being read now
  std::map<std::string, Time> failed;  // fingerprint -> last failed read
  std::map<std::string, int> misses;   // code + "|" + address -> wrong tries
  bool looking = false;  // a network refresh task runs
  bool again = false;    // the network changed while it ran

  accountsState accounts;
};

struct FactModule {
  std::string id;
  std::string name;
  void JsonFields(base::json::Fields& f);
};

struct FactStatus {
  std::string level;  // "good", "bad" or "unknown"
  std::string title;
  std::vector<std::string> problems;
  void JsonFields(base::json::Fields& f);
};

struct FactRelease {
  std::string version;
  std::string arch;
  int64_t size = 0;
  std::string sha256;
  void JsonFields(base::json::Fields& f);
};

// What a machine tells its peers at "/fleet/v1/facts".
struct Facts {
  int64_t v = 1;
  std::string name;
  std::string fingerprint;
  std::string version;
  std::vector<FactModule> modules;
  FactStatus status;
  int64_t uptime_sec = 0;
  Time at;
  std::vector<std::string> features;
  std::optional<FactRelease> release;
  void JsonFields(base::json::Fields& f);
};

// The reads of one startPeerReads call.
struct readWave {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
  void done() {
    std::lock_guard<std::mutex> lock(mu);
    if (--left == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return left == 0; });
  }
};

// The machine's name from its host name: up to the first dot (unless the
// dot comes first), "zevra" for none.
std::string fleetName(std::string_view hostname);

// Whether mDNS may be spoken on an interface, given the router mode and
// LAN view of the state.
bool speakOn(fleetState& f, const mdns::Interface& iface);

// Text from another machine made fit to store, show and log: valid UTF-8,
// trimmed, without control characters, at most n bytes.
std::string cleanText(std::string_view text, size_t n);

// Whether stored facts say the same as new ones, their times apart.
bool sameFacts(const std::string& stored, const Facts& now);

// The fleet's JSON answers: 200 with the value (text already encoded),
// and the fleet error.
void writeJSONText(http::ResponseWriter& w, const Result<std::string>& text);
template <class T>
void writeJSONOK(http::ResponseWriter& w, const T& value) {
  writeJSONText(w, base::json::Marshal(value));
}
void writeFleetErr(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);
// The plain-text refusal.
void fleetRefuse(http::ResponseWriter& w, int status, std::string_view text);

// The peer the guards matched, for the handlers behind them.
const store::Peer* peerOf(const http::Request& r);

// A connection to a peer with its certificate.
struct fleetConn {
  http::Conn conn;
  base::crypto::Certificate cert;
};

// The TLS client settings of fleet connections: this machine's identity,
// TLS 1.3, a full handshake each time and, with a pin, only that key.
http::TLSClientConfigPtr fleetClientTLS(const fleet::Identity& id, const std::string& pin);

// The miss table of code tries; the state's lock is taken inside.
bool mayTry(fleetState& f, const std::string& code, const std::string& addr);
void missed(fleetState& f, const std::string& code, const std::string& addr);

// The fleet routes' handlers (fleet_pair.cpp, fleet_endpoint.cpp).
void handleFleetPair(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetUnpair(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetFacts(Server& s, http::ResponseWriter& w, http::Request& r);
// GET "/api/fleet" (fleet_page.cpp).
void handleFleet(Server& s, http::ResponseWriter& w, http::Request& r);

// The row of the HTTPS certificate on the fleet page, or null.
base::json::Raw certificateRow(const std::string& fingerprint);

// ---- reaching a paired peer (fleet_accounts.cpp) ----

// One JSON request to a paired peer: its stored address, then every other
// address mDNS heard for it, 15 s each; the first address that takes the
// connection decides. answer gets the body of a 200.
Error askPeer(Server& s, const Context& ctx, fleetState& f, const store::Peer& p, const std::string& method,
              const std::string& path, const std::optional<std::string>& body, std::string* answer);
// The same with the body marshalled and a 200 answer decoded.
template <class In, class Out>
Error askPeerJSON(Server& s, const Context& ctx, fleetState& f, const store::Peer& p, const std::string& method,
                  const std::string& path, const In& body, Out* answer) {
  Result<std::string> text = base::json::Marshal(body);
  if (!text.ok()) return text.error();
  std::string got;
  ZEVRA_RETURN_IF_ERROR(askPeer(s, ctx, f, p, method, path, *text, answer != nullptr ? &got : nullptr));
  if (answer != nullptr) ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(got, *answer));
  return Error();
}
// The addresses a peer may answer at: the stored one, then what mDNS heard.
std::vector<std::string> peerAddresses(fleetState& f, const store::Peer& p);

// ---- the account exchange (fleet_accounts.cpp) ----

// The origin, the store's hooks and the exchange's loop; last in the
// fleet's start.
void startAccounts(Server& s, const Context& ctx, const std::shared_ptr<fleetState>& f);
void accountsKick(fleetState& f, Server& s);
void accountsLoop(Server& s, const Context& ctx, fleetState& f);
void syncAccounts(Server& s, const Context& ctx, fleetState& f);
void exchangeAccounts(Server& s, const Context& ctx, fleetState& f, const store::Peer& p);
void afterMerge(Server& s, const Context& ctx, const store::Peer& from, const store::MergeResult& result,
                const std::vector<store::Change>& before);
std::vector<store::Change> refusedBefore(fleetState& f, const std::string& fp);
void setAccountsStatus(Server& s, fleetState& f, const std::string& fp, const std::function<void(peerAccounts&)>& edit);
void dropAccountsStatus(fleetState& f, const std::string& fp);
std::optional<peerAccounts> accountsRow(fleetState& f, const store::Peer& p);
// Machine names by fingerprint: this one as "this zevra", then the paired.
std::map<std::string, std::string> zevraNames(Server& s, const Context& ctx);
std::string whereMade(const std::map<std::string, std::string>& names, const std::string& fp);
void pushSSHKeys(Server& s, const Context& ctx, const std::vector<std::string>& names);
void handleFleetAccounts(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- starting and ending account sharing (fleet_share.cpp) ----

// What the preview shows.
struct sharePlan {
  std::vector<store::Clash> clashes;
  std::vector<std::string> to_there;
  std::vector<std::string> to_here;
  void JsonFields(base::json::Fields& f);
};
// The set with every secret replaced by a digest of it.
store::AccountSet redacted(store::AccountSet set);
sharePlan planShare(const store::AccountSet& here, const store::AccountSet& there);
void handleFleetSharePreview(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetShare(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetShareEnd(Server& s, http::ResponseWriter& w, http::Request& r);
void handleSharePreview(Server& s, http::ResponseWriter& w, http::Request& r);
void handleShare(Server& s, http::ResponseWriter& w, http::Request& r);
void handleShareEnd(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace zevra::api

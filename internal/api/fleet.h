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
#include "internal/fleet/fleet.h"
#include "internal/mdns/mdns.h"

namespace zevra::api {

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

}  // namespace zevra::api

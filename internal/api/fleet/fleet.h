// The machine-to-machine side of zevra-api: the fleet state that every
// fleet handler asks for first, the facts a machine tells its peers, the
// fleet endpoint's answers and text cleaning, and the fleet client. The
// pieces live in fleet.cpp (start-up and presence), endpoint.cpp,
// client.cpp, pair.cpp and page.cpp.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/releases.h"
#include "internal/api/server.h"
#include "internal/api/vouched.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/http/client.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/proxy.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/base/net/ip.h"
#include "internal/base/net/udp.h"
#include "internal/base/sync/sync.h"
#include "internal/base/tls/tls.h"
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

// The through loop's state.
struct throughState {
  base::sync::Kick kick;
  std::mutex mu;     // guards told
  std::string told;  // the digest of the list told last
};

// One card stream served to a machine that sees this one.
struct peerStream {
  base::context::CancelFunc cancel;
  uint64_t id = 0;
};

// What this machine holds of one machine it sees.
struct peerView {
  std::string name;
  std::string short_;  // the first 16 characters of its fingerprint
  std::string fp;
  std::vector<homeEntry> catalog;            // what it offers, at most 64
  std::map<std::string, std::string> cards;  // its own key -> the card as taken here
  std::string state;                         // "checking", "online" or "gone"
  Time heard;
  std::map<std::string, std::string> pending;  // key here -> card waiting to be published
  bool timer = false;                          // a publication is waiting
};

// The card streams between machines.
struct peerHomeState {
  std::mutex mu;
  // stream key (asker, or paired peer "|" far asker) -> the stream
  std::map<std::string, peerStream> serving;
  uint64_t streams = 0;  // the ids handed to streams so far
  // the followed side
  std::map<std::string, base::context::CancelFunc> followers;
  std::map<std::string, peerView> views;
  bool listing = false;
  bool listed = false;
  base::time::SteadyTime listedAt;
  std::map<std::string, std::string> summaries;  // status card key -> JSON last published
};

// One piece of second-factor news.
struct totpWire {
  std::string id;  // 24 lower-case hex characters
  store::TOTPEvent event;
  void JsonFields(base::json::Fields& f);
};

// The ids of news made or met here, each handled once.
struct totpNews {
  std::mutex mu;
  std::map<std::string, Time> seen;
  // True when id is new; remembered from now on.
  bool first(const std::string& id, Time now);
};

// The way to one managed machine: a reverse proxy over fleet connections.
struct peerWay {
  http::ReverseProxy px;
  std::shared_ptr<http::Client> transport;
  Context ctx;  // ends with forgetPeerProxy, and every request through it
  base::context::CancelFunc cancel;
};

// Everything the fleet keeps for the life of the process; made once by
// startFleet.
struct fleetState {
  fleet::Identity id;
  Context life;  // the fleet's tasks end with it
  std::unique_ptr<mdns::MDNS> mdns;
  std::string name;
  int port = 0;
  // This machine's addresses now; set once, at the start.
  std::function<std::vector<base::net::IP>()> own;
  // The configuration of fleet handshakes, made once from the identity.
  base::tls::ServerConfigPtr tls;

  std::mutex mu;  // guards what follows
  bool router = false;  // the module "router" is there and on
  bool known = false;   // the LAN view has been learnt
  std::set<std::string> lan;
  std::set<std::string> wan;           // the uplink's ports, with the LAN view
  Time portsAsked;                     // when a sign-in last read them
  std::set<std::string> reading;       // fingerprints being read now
  std::map<std::string, Time> failed;  // fingerprint -> last failed read
  std::map<std::string, int> misses;   // code + "|" + address -> wrong tries
  bool looking = false;  // a network refresh task runs
  bool again = false;    // the network changed while it ran

  accountsState accounts;
  throughState through;
  peerHomeState peerHome;
  totpNews totp;
  std::mutex pxMu;  // guards ways
  std::map<std::string, std::shared_ptr<peerWay>> ways;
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

// The uplink's ports in the network module's overview: those it names
// "wan", and the one holding the default route unless that is a tunnel.
std::set<std::string> uplinksOf(const base::json::Value& overview);


// Whether mDNS may be spoken on an interface, given the router mode and
// LAN view of the state.
bool speakOn(fleetState& f, const mdns::Interface& iface);

// Text from another machine made fit to store, show and log: valid UTF-8,
// trimmed, without control characters, at most n bytes.
std::string cleanText(std::string_view text, size_t n);
// The error text of a peer's plain refusal: its status line, which is the
// peer's text as well, cleaned.
std::string answeredText(std::string_view status);

// A peer's facts as this machine keeps and shows them: the answer at most
// kMostFacts bytes (a larger one is refused), the name cleaned to 63 bytes
// and every other text to kPeerText.
constexpr size_t kMostFacts = 64 * 1024;
constexpr size_t kPeerText = 256;
void cleanFacts(Facts& facts);
// A facts answer read into out and cleaned; false, out untouched, for one
// over kMostFacts bytes or not facts at all.
bool parseFacts(const std::string& body, Facts& out);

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
base::tls::ClientConfigPtr fleetClientTLS(const fleet::Identity& id, const std::string& pin);

// The status of the other machine's error answer, carried by the error of
// a request that reached it.
struct fleetAnswered {
  int status = 0;
};
// 0 when the request got no answer.
int answeredStatus(const Error& err);

// A client whose one dial hands out conn; a second dial fails with "one
// request per connection", and nothing is kept alive.
void oneRequestOn(http::Client& client, const http::Conn& conn);

// The miss table of code tries; the state's lock is taken inside. A try
// is counted before its proof is checked, so that tries at once count as
// many as tries one after another: false, and nothing counted, once three
// are. A right one is given back.
bool reserveTry(fleetState& f, const std::string& code, const std::string& addr);
void giveBackTry(fleetState& f, const std::string& code, const std::string& addr);

// The fleet routes' handlers (pair.cpp, endpoint.cpp).
void handleFleetPair(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetUnpair(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetFacts(Server& s, http::ResponseWriter& w, http::Request& r);
// GET "/api/fleet" (page.cpp).
void handleFleet(Server& s, http::ResponseWriter& w, http::Request& r);

// The row of the HTTPS certificate on the fleet page, or null.
base::json::Raw certificateRow(const std::string& fingerprint);

// ---- reaching a paired peer (accounts.cpp) ----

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

// Every address a request to one machine tries, in turn, within this.
inline constexpr Duration kReachWithin = 15 * base::time::kSecond;
// The first of addrs that answers with pin's key (any key when empty), its
// address in used; every try within kReachWithin of ctx, and each within
// the dial's own limit.
Result<fleetConn> dialAny(Server& s, const Context& ctx, fleetState& f, const std::vector<std::string>& addrs,
                          const std::string& pin, std::string* used = nullptr);

// ---- the account exchange (accounts.cpp) ----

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

// ---- releases between machines (release.cpp; the spool they go through
// is declared in releases.h) ----

// The kept release when this machine runs it and no upgrade awaits
// confirmation.
std::optional<FactRelease> offeredRelease(Server& s, const Context& ctx);

// A sharing peer and the newer release its facts announce.
struct releaseOffer {
  store::Peer peer;
  FactRelease release;
};
// What a fetch over one fleet connection got.
struct fetched {
  http::Header header;
  int64_t bytes = 0;
};
// The least a fetch must move: a fetch that moves fewer than bytes in any
// window of that length, the answer's head included, is given up.
struct movingFloor {
  int64_t bytes = 4096;
  Duration window = 60 * base::time::kSecond;
};
// One GET on c into the spool, at most limit bytes.
Result<fetched> fleetFetch(const Context& ctx, fleetConn& c, const std::string& path, spooled& into, int64_t limit,
                           const movingFloor& floor = {});
Result<base::json::Value> fetchRelease(Server& s, const Context& ctx, fleetState& f, const releaseOffer& offer);
// Newest first; with ask, stale facts are read again first.
std::vector<releaseOffer> releaseOffers(Server& s, const Context& ctx, fleetState& f, bool ask);
// The stage result, nothing when there was nothing to do, or why not.
Result<std::optional<base::json::Value>> lookForRelease(Server& s, const Context& ctx, fleetState& f,
                                                        const std::string& fp, bool asked);
void followReleases(Server& s, const Context& ctx, fleetState& f);
void handleFleetRelease(Server& s, http::ResponseWriter& w, http::Request& r);
void handleUpgradeFromZevra(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- machines seen through peers (through.cpp) ----

// A told machine as it arrives; its certificate is checked one by one.
struct throughIn {
  std::string fingerprint;
  std::string cert;  // standard base64 of the DER
  std::string name;
  std::string address;
  int64_t hops = 0;
  void JsonFields(base::json::Fields& f);
};
// Whether host can only lead back to this machine, whose addresses are
// own: a loopback, unspecified or multicast address, a loopback name, or
// one of own.
bool reachesOnlyHere(const std::string& host, const std::vector<base::net::IP>& own);
// The addresses of this machine's interfaces now.
std::vector<base::net::IP> ownAddresses();
// Whether an address another machine told (a peer's list, an
// announcement) may be dialled: a relay name, or one that does not lead
// back here. Stored and paired addresses are not held to it.
bool toldDialable(fleetState& f, const std::string& address);
// The told address when it is one to keep, else empty; own are this
// machine's addresses.
std::string cleanAddress(const std::string& address, const std::vector<base::net::IP>& own);
// A told list checked entry by entry, in fingerprint order; own is this
// machine's fingerprint, here its addresses (now's when not given).
std::vector<store::Through> checkThrough(const std::vector<throughIn>& told, const std::string& own);
std::vector<store::Through> checkThrough(const std::vector<throughIn>& told, const std::string& own,
                                         const std::vector<base::net::IP>& here);
std::string throughDigest(const std::vector<store::Through>& list);
std::string seenDigest(Server& s, const Context& ctx);
// What this machine tells asker (empty: everything), at most 256.
Result<std::vector<store::Through>> telling(Server& s, const Context& ctx, const std::string& asker);
// The paired machines, then those seen through them.
Result<std::vector<store::Peer>> seenPeers(Server& s, const Context& ctx);
Result<store::Peer> seenPeer(Server& s, const Context& ctx, const std::string& fp);
void throughKick(fleetState& f);
Result<std::vector<store::Through>> askThrough(Server& s, const Context& ctx, fleetState& f, const store::Peer& p);
void refreshThrough(Server& s, const Context& ctx, fleetState& f);
void throughLoop(Server& s, const Context& ctx, fleetState& f);
void handleFleetZevras(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetZevrasChanged(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- reaching far machines (far.cpp) ----

// An open answer of a fleet GET; its client and connection live with it.
struct fleetResponse {
  std::shared_ptr<http::Client> client;
  http::Response resp;
  http::Conn conn;
  std::string addr;  // the address that answered directly; empty through a via peer
  void close();
};
// X-Fleet-Hops: absent or not a number 8, at most 8, negative 0.
int hopBudget(const http::Request& r);
// One GET on c; a 200 answer's body unread.
Result<fleetResponse> fleetGet(const Context& ctx, fleetConn& c, const std::string& path,
                               const std::map<std::string, std::string>& headers);
// A fleet path of a seen machine: directly, else through its via peer.
Result<fleetResponse> seenOpen(Server& s, const Context& ctx, fleetState& f, const std::string& path, int budget,
                               const std::string& for_fp, const store::Peer& t);
void handleFleetVia(Server& s, http::ResponseWriter& w, http::Request& r);
// The longest line of a card stream, as read from a peer or passed on.
constexpr size_t kMostStreamLine = 1310720;
// Passes a far answer on line by line, each with its line feed, until the
// far end stops, send fails, a line is longer than kMostStreamLine or
// asker (the context of the one it is passed to) ends. Reads only what the
// next line needs, so nothing grows past the longest line.
void relayLines(const Context& asker, const base::fs::LineReader::Source& far,
                const std::function<bool(std::string_view)>& send);
void readFar(Server& s, const Context& ctx, fleetState& f, const store::Peer& t);

// ---- Home cards served to peers (cards.cpp) ----

peerHomeState& peerHome(fleetState& f);
// The Home catalogue without private, chart, audit and activity cards.
std::vector<homeEntry> peerOffered(Server& s);
// A text that changes whenever a key or a card type of the list does.
std::string catalogKeys(const std::vector<homeEntry>& entries);
// Ends every stream served to fp, and every one it relays.
void endPeerStreams(fleetState& f, const std::string& fp);
// Ends every stream whose asker is no longer seen.
void endUnseenStreams(Server& s, const Context& ctx, fleetState& f);
void handleFleetCards(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- peer cards on the Home page (peer_home.cpp) ----

// At most 8 problems; the level and title they give.
FactStatus withTitle(FactStatus st);
FactStatus peerStatus(const peerView& v);
std::optional<FactStatus> storedStatus(const store::Peer& p);
cards::Card summaryCard(const std::string& name, const std::string& state, const peerView* v,
                        const std::optional<FactStatus>& stored, Time last_seen);
// The view of p, made when missing; none when p is not followed. Under
// the lock.
peerView* following(peerHomeState& ph, const store::Peer& p);
void peerHeard(Server& s, fleetState& f, const std::string& line, const store::Peer& p);
void peerGone(Server& s, fleetState& f, const store::Peer& p);
// One connection to p's card stream; why it ended.
std::string streamPeer(Server& s, const Context& ctx, fleetState& f, const store::Peer& p);
void followPeer(Server& s, const Context& ctx, fleetState& f, store::Peer p);

// ---- remote management (manage.cpp; the request it vouches for is
// declared in vouched.h) ----

bool peerPathAllowed(const std::string& method, const std::string& path, const std::string& escaped);
std::optional<store::User> userNamed(Server& s, const Context& ctx, const std::string& name);
void handleFleetProxy(Server& s, http::ResponseWriter& w, http::Request& r, const http::Handler& routes);
std::shared_ptr<peerWay> peerProxy(Server& s, fleetState& f, const store::Peer& p);
void forgetPeerProxy(fleetState& f, const std::string& fp);
void handlePeer(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- second-factor news (totp.cpp) ----

void startTOTPNews(Server& s, const std::shared_ptr<fleetState>& f);
// Tells every sharing peer but from, and waits for them.
void passTOTP(Server& s, const Context& ctx, fleetState& f, const totpWire& wire, const std::string& from);
void handleFleetTOTP(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- the download-site check (site.cpp) ----

// "site.json": the daily look's state.
struct siteState {
  bool off = false;
  Time tried;
  bool ok = false;
  std::string latest;
  std::string problem;
  void JsonFields(base::json::Fields& f);
};
std::string sitePath(const Server& s);
siteState readSite(Server& s);
Error updateSite(Server& s, const std::function<void(siteState&)>& change);
bool siteDue(Server& s, Time now);
Result<std::optional<base::json::Value>> lookOnSite(Server& s, const Context& ctx, bool asked);
void siteTick(Server& s, const Context& ctx);
void handleUpgradeCheck(Server& s, http::ResponseWriter& w, http::Request& r);
void handleUpgradeSite(Server& s, http::ResponseWriter& w, http::Request& r);

// ---- starting and ending account sharing (share.cpp) ----

// What the preview shows.
struct sharePlan {
  std::vector<store::Clash> clashes;
  std::vector<std::string> to_there;
  std::vector<std::string> to_here;
  // What keeping the other machine's copy ends here, by the keys of the
  // start's choices ("account/ann"): its password would replace this one's.
  std::map<std::string, std::string> if_kept_there;
  void JsonFields(base::json::Fields& f);
};
// The set with every secret replaced by a digest of it.
store::AccountSet redacted(store::AccountSet set);
// The plan of sharing this machine's set (here) with the concealed set of
// the machine called peer.
sharePlan planShare(const store::AccountSet& here, const store::AccountSet& there,
                    const std::string& peer = "the other zevra");
void handleFleetSharePreview(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetShare(Server& s, http::ResponseWriter& w, http::Request& r);
void handleFleetShareEnd(Server& s, http::ResponseWriter& w, http::Request& r);
void handleSharePreview(Server& s, http::ResponseWriter& w, http::Request& r);
void handleShare(Server& s, http::ResponseWriter& w, http::Request& r);
void handleShareEnd(Server& s, http::ResponseWriter& w, http::Request& r);

inline constexpr const char* kNoFleet = "This zevra has no fleet identity.";

}  // namespace zevra::api

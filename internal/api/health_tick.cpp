// The health tick: the readings gathered from the modules and a name
// look-up, the checks kept for the Home card and the household page, and
// the activity moments for problems that begin and end.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/format/format.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/ip.h"
#include "internal/base/net/net.h"

namespace zevra::api {

namespace json = base::json;
using base::format::Errorf;
using base::format::Format;

namespace {

constexpr int64_t kWeekSeconds = 7 * 24 * 3600;
constexpr int64_t kHourSeconds = 3600;
constexpr Duration kLookUpLimit = 3 * base::time::kSecond;

// The list of links is optional so that healthTick can tell a reply without one from a reply with
// an empty one: LinkKnow is set only when it holds a value.
struct lineReading {
  lineReport line;
  std::optional<std::vector<linkInfo>> links;
  void JsonFields(json::Fields& f) {
    f("line", line);
    f("links", links);
  }
};

// The module's reply arrives as a generic JSON value, so it is written back to text and parsed
// again into T. An error from the request, the writing or the parsing is returned as it is; use
// out only when the result is OK.
template <class T>
Error readModule(Server& s, const Context& ctx, const std::string& id, const std::string& path,
                 const std::string& grant, T& out) {
  json::Value v;
  ZEVRA_RETURN_IF_ERROR(s.moduleGetAs(ctx, id, path, grant, &v));
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(v));
  return json::Unmarshal(text, out);
}

// Without a module registry, or without a module whose ID is "router", the answer is false.
bool routerOn(const Server& s) {
  if (s.cfg().Modules == nullptr) return false;
  for (const modreg::Module& m : s.cfg().Modules->List()) {
    if (m.ID == "router") return m.Enabled;
  }
  return false;
}

// How many answer records of type a DNS reply holds.
int answersOf(const unsigned char* msg, int len, int type) {
  ns_msg parsed;
  if (ns_initparse(msg, len, &parsed) != 0) return 0;
  int n = 0;
  // Records of another type are passed over, so a reply that holds only an alias (CNAME) counts as
  // 0 for an A query, just as a reply that cannot be parsed does.
  for (int i = 0; i < ns_msg_count(parsed, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&parsed, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == type) ++n;
  }
  return n;
}

}  // namespace

Error lookUpWith(const Context& ctx, const std::string& server, const std::string& name) {
  // The address to ask: a bare IP address on port 53 (an IPv6 one in
  // square brackets, or bare), an IP address and port as given; anything
  // else is the system's own resolver configuration.
  std::vector<std::string> servers;
  if (std::optional<base::net::IP> ip = base::net::IP::Parse(server); ip) {
    servers.push_back(base::net::JoinHostPort(ip->String(), "53"));
  } else if (Result<base::net::HostPort> hp = base::net::SplitHostPort(server); hp.ok()) {
    std::optional<base::net::IP> hip = base::net::IP::Parse(hp->host);
    // A port counts only with digits alone, at most five of them, and a value below 65536: "65535"
    // is taken, "65536" and "dns" are not. The length is tested before atoi runs, so the number
    // always fits an int.
    if (hip && !hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string::npos &&
        hp->port.size() < 6 && std::atoi(hp->port.c_str()) < 65536) {
      servers.push_back(base::net::JoinHostPort(hip->String(), hp->port));
    } else if (hip && hp->port.empty()) {
      servers.push_back(base::net::JoinHostPort(hip->String(), "53"));
    }
  }
  if (servers.empty()) {
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return Errorf("resolver: cannot start");
    for (int i = 0; i < st.nscount && i < MAXNS; ++i) {
      char text[INET6_ADDRSTRLEN] = {};
      const sockaddr_in& a = st.nsaddr_list[i];
      // The entries of nsaddr_list have room for IPv4 only. The C library keeps IPv6 servers
      // behind pointers at the same index, so each slot is tried as IPv4 first and then through
      // its pointer, which may be null.
      const sockaddr_in6* a6 = st._u._ext.nsaddrs[i];
      if (a.sin_family == AF_INET && ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) != nullptr) {
        servers.push_back(base::net::JoinHostPort(text, std::to_string(ntohs(a.sin_port))));
      } else if (a6 != nullptr && a6->sin6_family == AF_INET6 &&
                 ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text) != nullptr) {
        servers.push_back(base::net::JoinHostPort(text, std::to_string(ntohs(a6->sin6_port))));
      }
    }
    // The addresses have been copied to text by now, as the state and what it points to are
    // released here. Closing before the check for an empty list covers that return as well.
    res_nclose(&st);
    if (servers.empty()) return Errorf("no name server to ask");
  }
  return lookUpAt(ctx, servers, name);
}

// Sends an A and an AAAA query to every server and polls the sockets until something settles the
// matter. One address of either kind is success, and a server that does not know the name ends the
// look-up with an error. Otherwise it goes on until both queries are done, the deadline passes or
// ctx is cancelled.
Error lookUpAt(const Context& ctx, const std::vector<std::string>& servers, const std::string& name) {
  // Every server is asked for both kinds of address at once, and one
  // deadline bounds the whole look-up: a resolver that tries its servers
  // in turn, each with a time-out of its own, outlasts any bound put on it.
  base::time::Time deadline = base::time::SystemClock().Now().Add(kLookUpLimit);
  // The caller's deadline can shorten the three seconds but never lengthen them.
  if (auto d = ctx.Deadline(); d.has_value() && d->Before(deadline)) deadline = *d;

  struct asked {
    int type;
    uint16_t id;
    bool done = false;
    int refused = 0;  // servers that turned it down
  };
  std::vector<asked> queries;
  std::vector<std::string> wire;
  for (int type : {ns_t_a, ns_t_aaaa}) {
    unsigned char q[NS_PACKETSZ];
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return Errorf("resolver: cannot start");
    // This only builds the packet; nothing is sent yet. The resolver state is needed for the
    // building alone, so it is closed before the result is looked at.
    int n = res_nmkquery(&st, ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0, nullptr, q, sizeof q);
    res_nclose(&st);
    // A DNS header takes 12 bytes. A name that cannot be encoded, such as one with a label longer
    // than 63 characters, gives -1 and ends here.
    if (n < 12) return Errorf("%s is not a name that can be looked up", name);
    // The id is the first two bytes of the packet, high byte first: 0x12 0x34 gives 0x1234.
    // Replies are matched to their query by it.
    queries.push_back({type, static_cast<uint16_t>(q[0] << 8 | q[1])});
    wire.emplace_back(reinterpret_cast<char*>(q), static_cast<size_t>(n));
  }
  // One connected socket per server: a reply is taken only from the
  // server it was sent to.
  std::vector<base::net::Conn> conns;
  Error dial_failed;
  for (const std::string& to : servers) {
    Result<base::net::Conn> c = base::net::Dial("udp", to, base::time::kSecond);
    // A server that cannot be dialled is left out, and its error matters only when no server is
    // left at all.
    if (!c.ok()) {
      dial_failed = c.error();
      continue;
    }
    // A query that could not be sent is not reported here; it shows later as a missing answer,
    // bounded by the deadline.
    for (const std::string& q : wire) (void)c->Write(q);
    conns.push_back(std::move(*c));
  }
  if (conns.empty()) return dial_failed.ok() ? Errorf("no name server to ask") : dial_failed;

  // The last failure a server answered, with its own text; a time-out with
  // none gives "no answer".
  std::string failed;
  // A query is done when no more is expected of it: a server said there is no address of its type,
  // or every connected server turned it down.
  auto all_done = [&] {
    for (const asked& a : queries) {
      if (!a.done) return false;
    }
    return true;
  };
  char buf[4096];
  while (!ctx.Done() && base::time::SystemClock().Now().Before(deadline) && !all_done()) {
    bool got = false;
    for (base::net::Conn& c : conns) {
      Result<size_t> n = c.TryRead(buf, sizeof buf);
      if (!n.ok() || *n < 12) continue;
      got = true;
      const auto* msg = reinterpret_cast<const unsigned char*>(buf);
      const uint16_t id = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
      asked* which = nullptr;
      for (asked& a : queries) {
        // A query that is done no longer matches, so late replies to it from other servers are
        // dropped.
        if (a.id == id && !a.done) which = &a;
      }
      ns_msg parsed;
      if (which == nullptr || ns_initparse(msg, static_cast<int>(*n), &parsed) != 0) continue;
      const int rcode = ns_msg_getflag(parsed, ns_f_rcode);
      if (rcode == ns_r_noerror) {
        if (answersOf(msg, static_cast<int>(*n), which->type) > 0) return Error();
        // No error and no record of this type settles this type only. A name with just an IPv6
        // address gives an empty A reply, and the AAAA reply can still bring success.
        which->done = true;
      } else if (rcode == ns_r_nxdomain) {
        // This code is about the name itself and not one record type, so there is no point in
        // waiting for the other query.
        return Errorf("%s is not known", name);
      } else {
        failed = rcode == ns_r_servfail  ? "the name server failed (SERVFAIL)"
                 : rcode == ns_r_refused ? "the name server refused the query (REFUSED)"
                                         : Format("the name server answered error code %d", rcode);
        // Every server turned it down: no answer is coming.
        if (++which->refused >= static_cast<int>(conns.size())) which->done = true;
      }
    }
    // The pause comes only after a pass in which no socket had a reply, so waiting replies are
    // taken without delay.
    if (!got) base::time::SystemClock().Sleep(10 * base::time::kMillisecond);
  }
  // A recorded failure goes before the general texts: when one server answers SERVFAIL and the
  // others stay silent until the deadline, the caller reads about the failure and not "no answer".
  if (!failed.empty()) return Errorf("%s", failed);
  if (all_done()) return Errorf("no address for %s", name);
  return Errorf("no answer");
}

Server::lookUp Server::lookUpName(const Context& ctx) {
  lookUp out;
  out.server = routerOn(*this) ? "127.0.0.1" : "this machine's resolver";
  auto [limited, cancel] = base::context::WithTimeout(ctx, kLookUpLimit);
  const std::string name = cfg_.ProbeName.empty() ? kProbeName : cfg_.ProbeName;
  // A steady clock keeps the measured time right when the system time is set in between.
  auto t0 = std::chrono::steady_clock::now();
  out.err = cfg_.LookUp ? cfg_.LookUp(limited, out.server, name) : lookUpWith(limited, out.server, name);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  out.ms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) / 1000.0;
  return out;
}

// Returns a copy, empty until the first tick has finished. It takes healthMu_ and not healthRun_,
// so a page does not wait for a whole tick with its network calls.
std::vector<healthCheck> Server::healthNow() {
  std::lock_guard<std::mutex> lock(healthMu_);
  return healthLast_;
}

// Compares the checks with the stored track and returns the moments to tell and the next track,
// without storing anything. The next track is built from nothing, so an id without a check falls
// out of it. A problem is told at its first failure, and its end at the second OK in a row.
healthMomentsResult healthMoments(const healthTrack& prev, const std::vector<healthCheck>& checks) {
  healthMomentsResult r;
  auto moment = [](std::string level, std::string text) {
    store::Moment m;
    m.Source = "core";
    m.Kind = "health";
    m.Link = "household";
    m.Level = std::move(level);
    m.Text = std::move(text);
    return m;
  };
  for (const healthCheck& c : checks) {
    auto was = prev.open.find(c.ID);
    bool open_before = was != prev.open.end();
    if (!c.OK) {
      if (!open_before && !c.Start.empty()) r.said.push_back(moment(c.Level, c.Start));
      // Only the open entry is carried on, not the count of OKs, so a failure between two OKs
      // starts the count again. The closing text is taken afresh at each failure.
      if (!c.Start.empty()) r.next.open[c.ID] = c.End;
    } else if (open_before) {
      auto f = prev.fine.find(c.ID);
      int64_t n = f == prev.fine.end() ? 0 : f->second;
      // The first OK keeps the problem open with a count of 1. At the second, neither map gets the
      // id again, which closes the problem.
      if (n == 0) {
        r.next.open[c.ID] = was->second;
        r.next.fine[c.ID] = 1;
      } else if (!was->second.empty()) {
        r.said.push_back(moment("good", was->second));
      }
    }
  }
  return r;
}

// Collects the readings, judges them, updates the stored speeds and track, tells the moments and
// publishes the checks. healthRun_ is held throughout because both stored settings are read,
// changed and written back: two ticks at once could overwrite each other's work or tell a moment
// twice. A module or broker that cannot be read leaves its part of the input at the defaults.
void Server::healthTick(const Context& ctx) {
  std::lock_guard<std::mutex> run(healthRun_);
  healthIn in;
  in.Now = now();
  in.Machine = routerOn(*this) ? "the router" : "the machine";
  lineReading line;
  if (readModule(*this, ctx, "net", "/line", "net.access", line).ok()) {
    in.Line = line.line;
    if (line.links.has_value()) {
      in.Links = *line.links;
      in.LinkKnow = true;
    }
  }
  sysReport sys;
  if (readModule(*this, ctx, "sys", "/overview", "sys.access", sys).ok()) in.Sys = sys;
  if (cfg_.Broker != nullptr) {
    broker::proto::Actor actor;
    actor.User = "health";
    brokerAudit audit;
    if (cfg_.Broker->Call(ctx, "core.audit.state", std::nullopt, &audit, actor).ok()) in.Audit = audit;
  }
  lookUp probe = lookUpName(ctx);
  {
    // The lock is taken after the look-up, so healthNow is not held up by a slow name server. The
    // count of failures lives in memory only and starts at 0 in a new Server.
    std::lock_guard<std::mutex> lock(healthMu_);
    in.DNS.Known = true;
    in.DNS.Ms = probe.ms;
    in.DNS.Server = probe.server;
    if (!probe.err.ok()) {
      ++healthDNSFails_;
      in.DNS.Err = probe.err.message();
    } else {
      healthDNSFails_ = 0;
    }
    in.DNS.Fails = healthDNSFails_;
  }
  in.DNS.Name = cfg_.ProbeName.empty() ? kProbeName : cfg_.ProbeName;

  store::Store& st = *cfg_.Store;
  Result<std::string> speeds_text = st.HouseholdGet(ctx, "health.speeds");
  if (speeds_text.ok() && !speeds_text->empty()) (void)json::Unmarshal(*speeds_text, in.Speeds);

  // The checks must be judged against the speeds as they were stored, before the loop below renews
  // them.
  std::vector<healthCheck> checks = evaluateHealth(in);

  // The best speed of each cable: a slower one within the week is a
  // warning, and the record is written at most hourly while nothing moves.
  const int64_t now_s = in.Now.Unix();
  bool changed = false;
  for (const linkInfo& l : in.Links) {
    if (!l.up || l.speed_mbps <= 0) continue;
    auto it = in.Speeds.find(l.name);
    // A cable at 1000 that drops to 100 keeps its record of 1000, age and all, so the drop stays
    // visible. Once the record is 604800 seconds old, 100 replaces it.
    bool renew = it == in.Speeds.end() || l.speed_mbps >= it->second.Max || now_s - it->second.At >= kWeekSeconds;
    if (!renew) continue;
    // With the speed unchanged, a renewal within the hour stays in this tick's copy. The stored
    // time then keeps ageing, so after 30 minutes nothing is written and after 61 minutes it is.
    if (it == in.Speeds.end() || it->second.Max != l.speed_mbps || now_s - it->second.At > kHourSeconds) {
      changed = true;
    }
    in.Speeds[l.name] = speedSeen{l.speed_mbps, now_s};
  }
  if (changed) {
    if (Result<std::string> text = json::Marshal(in.Speeds); text.ok()) {
      (void)st.HouseholdSet(ctx, "health.speeds", *text);
    }
  }

  healthTrack prev;
  Result<std::string> track_text = st.HouseholdGet(ctx, "health.track");
  // A track that cannot be parsed is replaced by an empty one, so nothing half-read is used;
  // problems still going on are then told again.
  if (track_text.ok() && !track_text->empty() && !json::Unmarshal(*track_text, prev).ok()) prev = healthTrack{};
  healthMomentsResult moments = healthMoments(prev, checks);
  Result<std::string> next_text = json::Marshal(moments.next);
  // The texts are compared so that a tick that changes nothing writes nothing.
  if (next_text.ok() && (!track_text.ok() || *next_text != *track_text)) {
    (void)st.HouseholdSet(ctx, "health.track", *next_text);
  }
  // The track is stored before the moments are added: a stop in between can lose a moment, but not
  // tell it twice.
  for (store::Moment& m : moments.said) addMoment(ctx, std::move(m));

  std::lock_guard<std::mutex> lock(healthMu_);
  healthLast_ = std::move(checks);
}

// Rows holds the problems, More holds the problems and then the fine checks, and Figures holds a
// few short readings. The first problem gives the card its level and message.
cards::Card healthCard(const std::vector<healthCheck>& checks) {
  cards::Card c;
  c.Type = "list";
  c.Level = "good";
  c.List = cards::List{};
  cards::List& list = *c.List;
  if (checks.empty()) {
    list.Empty = "Not looked at yet.";
    return c;
  }
  std::vector<const healthCheck*> problems;
  // Two passes put the "bad" problems first and keep the order of checks within each group. The
  // pointers refer into checks, so they serve only within this call.
  for (const healthCheck& h : checks) {
    if (!h.OK && h.Level == "bad") problems.push_back(&h);
  }
  for (const healthCheck& h : checks) {
    if (!h.OK && h.Level != "bad") problems.push_back(&h);
  }
  auto row = [](const healthCheck& h) {
    cards::Row r;
    r.Name = h.Name;
    r.Detail = h.Figure;
    r.Link = "household";
    if (!h.OK) {
      r.Level = h.Level;
      r.Detail = h.Title + " · " + h.Figure;
    } else if (!h.Known && h.Figure.empty()) {
      r.Detail = "not measured yet";
    }
    return r;
  };
  if (!problems.empty()) {
    c.Level = problems[0]->Level;
    c.Msg = problems[0]->Title;
    c.Note = problems.size() == 1 ? "1 problem" : base::format::Format("%d problems", problems.size());
  } else {
    c.Note = base::format::Format("all %d fine", checks.size());
  }
  for (const healthCheck* h : problems) {
    list.Rows.push_back(row(*h));
    list.More.push_back(row(*h));
  }
  for (const healthCheck& h : checks) {
    if (h.OK) list.More.push_back(row(h));
  }
  // The outer loop fixes the order as loss, delay, heat, whatever the order of the checks.
  for (const char* id : {"loss", "delay", "heat"}) {
    for (const healthCheck& h : checks) {
      if (h.ID == id && h.OK && h.Known && !h.Short.empty()) list.Figures.push_back(h.Short);
    }
  }
  // With neither problems nor figures the list would be blank, so it says for example "All 3
  // checks are fine."
  if (problems.empty() && list.Figures.empty()) {
    list.Empty = base::format::Format("All %d checks are fine.", checks.size());
  }
  return c;
}

}  // namespace zevra::api

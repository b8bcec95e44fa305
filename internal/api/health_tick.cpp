// The health tick: the readings gathered from the modules and a name
// look-up, the checks kept for the Home card and the household page, and
// the activity moments for problems that begin and end.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "internal/api/server.h"
#include "internal/base/format/format.h"
#include "internal/base/net/addr.h"

namespace zevra::api {

namespace json = base::json;
using base::format::Errorf;

namespace {

constexpr int64_t kWeekSeconds = 7 * 24 * 3600;
constexpr int64_t kHourSeconds = 3600;
constexpr Duration kLookUpLimit = 3 * base::time::kSecond;

struct lineReading {
  lineReport line;
  std::optional<std::vector<linkInfo>> links;
  void JsonFields(json::Fields& f) {
    f("line", line);
    f("links", links);
  }
};

template <class T>
Error readModule(Server& s, const Context& ctx, const std::string& id, const std::string& path,
                 const std::string& grant, T& out) {
  json::Value v;
  ZEVRA_RETURN_IF_ERROR(s.moduleGetAs(ctx, id, path, grant, &v));
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(v));
  return json::Unmarshal(text, out);
}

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
  for (int i = 0; i < ns_msg_count(parsed, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&parsed, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == type) ++n;
  }
  return n;
}

}  // namespace

Error lookUpWith(const Context& ctx, const std::string& server, const std::string& name) {
  // The address to ask: a bare IP address on port 53, an address and port
  // as given; anything else is the system's own resolver configuration.
  std::string host = server;
  int port = 53;
  bool own = false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    own = true;
  } else if (Result<base::net::HostPort> hp = base::net::SplitHostPort(server); hp.ok()) {
    if (::inet_pton(AF_INET, hp->host.c_str(), &v4) == 1 && !hp->port.empty() &&
        hp->port.find_first_not_of("0123456789") == std::string::npos && hp->port.size() < 6) {
      own = true;
      port = std::atoi(hp->port.c_str());
    }
  }

  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return Errorf("resolver: cannot start");
  struct closer {
    struct __res_state* st;
    ~closer() { res_nclose(st); }
  } close_state{&st};
  // One try within what is left of the caller's time, in whole seconds as
  // the resolver counts them.
  int64_t left_ms = kLookUpLimit.Milliseconds();
  if (auto deadline = ctx.Deadline(); deadline.has_value()) {
    left_ms = std::min<int64_t>(left_ms, deadline->Sub(base::time::SystemClock().Now()).Milliseconds());
  }
  if (left_ms <= 0) return Errorf("no answer");
  st.retrans = static_cast<int>(std::max<int64_t>(1, left_ms / 1000));
  st.retry = 1;
  if (own) {
    st.nscount = 1;
    st.nsaddr_list[0].sin_family = AF_INET;
    st.nsaddr_list[0].sin_addr = v4;
    st.nsaddr_list[0].sin_port = htons(static_cast<uint16_t>(port));
  }
  st.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);

  unsigned char answer[4096];
  for (int type : {ns_t_a, ns_t_aaaa}) {
    if (ctx.Done()) return Errorf("no answer");
    int n = res_nquery(&st, name.c_str(), ns_c_in, type, answer, sizeof answer);
    if (n >= 0) {
      if (answersOf(answer, n, type) > 0) return Error();
      continue;
    }
    switch (st.res_h_errno) {
      case TRY_AGAIN:
        return Errorf("no answer");
      case HOST_NOT_FOUND:
        return Errorf("%s is not known", name);
      case NO_DATA:
        continue;
      default:
        return Errorf("%s", hstrerror(st.res_h_errno));
    }
  }
  return Errorf("no address for %s", name);
}

Server::lookUp Server::lookUpName(const Context& ctx) {
  lookUp out;
  out.server = routerOn(*this) ? "127.0.0.1" : "this machine's resolver";
  auto [limited, cancel] = base::context::WithTimeout(ctx, kLookUpLimit);
  const std::string name = cfg_.ProbeName.empty() ? kProbeName : cfg_.ProbeName;
  auto t0 = std::chrono::steady_clock::now();
  out.err = cfg_.LookUp ? cfg_.LookUp(limited, out.server, name) : lookUpWith(limited, out.server, name);
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  out.ms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) / 1000.0;
  return out;
}

std::vector<healthCheck> Server::healthNow() {
  std::lock_guard<std::mutex> lock(healthMu_);
  return healthLast_;
}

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
      if (!c.Start.empty()) r.next.open[c.ID] = c.End;
    } else if (open_before) {
      auto f = prev.fine.find(c.ID);
      int64_t n = f == prev.fine.end() ? 0 : f->second;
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
  lookUp probe = lookUpName(ctx);
  {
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

  std::vector<healthCheck> checks = evaluateHealth(in);

  // The best speed of each cable: a slower one within the week is a
  // warning, and the record is written at most hourly while nothing moves.
  const int64_t now_s = in.Now.Unix();
  bool changed = false;
  for (const linkInfo& l : in.Links) {
    if (!l.up || l.speed_mbps <= 0) continue;
    auto it = in.Speeds.find(l.name);
    bool renew = it == in.Speeds.end() || l.speed_mbps >= it->second.Max || now_s - it->second.At >= kWeekSeconds;
    if (!renew) continue;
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
  if (track_text.ok() && !track_text->empty() && !json::Unmarshal(*track_text, prev).ok()) prev = healthTrack{};
  healthMomentsResult moments = healthMoments(prev, checks);
  Result<std::string> next_text = json::Marshal(moments.next);
  if (next_text.ok() && (!track_text.ok() || *next_text != *track_text)) {
    (void)st.HouseholdSet(ctx, "health.track", *next_text);
  }
  for (store::Moment& m : moments.said) addMoment(ctx, std::move(m));

  std::lock_guard<std::mutex> lock(healthMu_);
  healthLast_ = std::move(checks);
}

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
  for (const char* id : {"loss", "delay", "heat"}) {
    for (const healthCheck& h : checks) {
      if (h.ID == id && h.OK && h.Known && !h.Short.empty()) list.Figures.push_back(h.Short);
    }
  }
  if (problems.empty() && list.Figures.empty()) {
    list.Empty = base::format::Format("All %d checks are fine.", checks.size());
  }
  return c;
}

}  // namespace zevra::api

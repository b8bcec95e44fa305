/*
 * Answers the module's HTTP requests by reading the machine or by passing a verb to the broker.
 * routes registers the handlers, and guard puts a permission check in front of those it wraps.
 * Local reads go through overview, readClients, conntrack and the counter files, and each result
 * is copied into a small answer struct that names its JSON members. Broker reads go through
 * readVerb, which leaves the answer for a failure to its caller, and writes go through forward.
 * The handlers share one routeDeps by pointer, so it has to be filled in before requests arrive
 * and outlive the router.
 */
#include "internal/netmod/routes.h"

#include "internal/base/json/json.h"
#include "internal/base/time/clock.h"
#include "internal/broker/proto/proto.h"
#include "internal/cards/cards.h"
#include "internal/conntrack/conntrack.h"
#include "internal/homecards/homecards.h"
#include "internal/homecards/net.h"
#include "internal/moduleframe/moduleframe.h"
#include "internal/netmod/checks.h"
#include "internal/netmod/readers.h"

namespace zevra::netmod {

namespace http = base::http;
namespace json = base::json;
namespace li = linuxnetinfo;
using http::Request;
using http::ResponseWriter;

namespace {

// Strips ASCII white space from both ends and gives an empty string when nothing else is there.
// Once the first search has found a character the second cannot fail: in " 192.168.1. " they find
// 1 and 10, so 10 - 1 + 1 = 10 characters are kept.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

struct overviewAnswer {
  std::vector<li::Interface> interfaces;
  std::vector<li::Fact> facts;
  void JsonFields(json::Fields& f) {
    f("interfaces", interfaces);
    f("facts", facts);
  }
};

struct factsAnswer {
  std::vector<li::Fact> facts;
  void JsonFields(json::Fields& f) { f("facts", facts); }
};

// at is in milliseconds and is taken just after the counters are read, so a caller can work out a
// rate from two answers: the difference in bytes over the difference in at.
struct countersAnswer {
  std::string interface;
  uint64_t bytes_in = 0, bytes_out = 0;
  int64_t at = 0;
  void JsonFields(json::Fields& f) {
    f("interface", interface);
    f("bytes_in", bytes_in);
    f("bytes_out", bytes_out);
    f("at", at);
  }
};

struct connectionsAnswer {
  int count = 0, max = 0;
  void JsonFields(json::Fields& f) {
    f("count", count);
    f("max", max);
  }
};

struct hostsAnswer {
  std::vector<conntrack::Host> hosts;
  std::string scope;
  void JsonFields(json::Fields& f) {
    f("hosts", hosts);
    f("scope", scope);
  }
};

// lineRoute fills either links or links_unavailable, and the empty one is left out of the JSON. A
// failure to read the interfaces therefore does not hide the line report.
struct lineAnswer {
  netprobe::Report line;
  int every_seconds = 10;
  std::optional<std::vector<netprobe::Link>> links;
  std::string links_unavailable;
  void JsonFields(json::Fields& f) {
    f("line", line);
    f("every_seconds", every_seconds);
    f("links", links, json::kOmitEmpty);
    f("links_unavailable", links_unavailable, json::kOmitEmpty);
  }
};

// Wraps a handler so that it runs only if the request carries the permission; otherwise deny
// writes the answer and h is not called. The permission is kept as a view, so the text behind it
// must live as long as the route.
http::Handler guard(std::string_view permission, http::Handler h) {
  return [permission, h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!allowed(r, permission)) return deny(w, permission);
    h(w, r);
  };
}

// Looks for a broker error inside err and compares its code. An error of another kind, such as one
// that never came from the broker, simply gives false.
bool isCode(const Error& err, std::string_view code) {
  const broker::proto::Error* e = base::errors::As<broker::proto::Error>(err);
  return e != nullptr && e->Code == code;
}

// A read passed on to the broker: the verb's result, or the route's own
// answer for a failure or a missing broker.
void readVerb(ResponseWriter& w, Request& r, const routeDeps& d, std::string_view verb,
              const std::function<void(ResponseWriter&, const Error*)>& otherwise) {
  // A null error tells otherwise that there is no broker, as opposed to a call that failed. The
  // pointer passed further down refers to a local variable, so otherwise must not keep it.
  if (d.broker == nullptr) return otherwise(w, nullptr);
  json::Raw result;
  Error err = d.broker->CallRaw(r.ctx(), verb, json::Raw("{}"), &result, actorOf(r));
  if (!err.ok()) return otherwise(w, &err);
  // The broker's JSON is passed on without being decoded. An empty result is sent as null because
  // an empty body would not be valid JSON.
  writeRawJSON(w, 200, result.empty() ? "null" : result.view());
}

// Builds the failure answer for readVerb: the broker's own message when the call failed, or the
// given text when there was no broker to call.
std::function<void(ResponseWriter&, const Error*)> unavailableOr(std::string without) {
  return [without = std::move(without)](ResponseWriter& w, const Error* err) {
    writeUnavailable(w, err != nullptr ? err->message() : without);
  };
}

// Builds only the cards the request asks for, so an unwanted one costs no reading or probe. A
// source that fails is described within its own card and the answer stays 200, which keeps one
// failure from taking the others down.
void cardsRoute(ResponseWriter& w, Request& r, const routeDeps& d) {
  cards::Reply reply;
  if (homecards::Wants(r, "traffic")) {
    auto [wan, names] = d.cards->topology(r.ctx());
    std::map<std::string, std::pair<double, double>> counters;
    for (const std::string& n : names) {
      // The name becomes part of a path under sys_net, so one that fails the check is never looked
      // up.
      if (!validIfaceName(n)) continue;
      // An interface whose counters cannot be read is left out of the sample but stays in names,
      // which Traffic receives in full.
      if (auto c = ifaceCounters(n, d.sys_net); c.ok()) {
        counters[n] = {static_cast<double>(c->first), static_cast<double>(c->second)};
      }
    }
    // Nanoseconds become seconds with a fraction, so 1,500,000,000 would be 1.5. The time is taken
    // once, so that the rates and the card refer to the same moment.
    const double now = static_cast<double>(base::time::SystemClock().Now().UnixNano()) / 1e9;
    reply.Cards["traffic"] = homecards::Traffic(now, d.cards->rates.Sample(counters, now), wan, names);
  }
  if (homecards::Wants(r, "connections")) {
    Result<std::pair<int, int>> c = conntrack::ReadCounts();
    if (!c.ok()) {
      reply.Cards["connections"] = homecards::Connections(0, 0, "not reporting", {});
    } else if (c->second == 0) {
      // A maximum of 0 means there is no connection table, which is a different message from
      // counts that could not be read.
      reply.Cards["connections"] = homecards::Connections(0, 0, "the kernel is not tracking connections", {});
    } else {
      // The count joins the history only after a good reading, so failures leave no false zeros in
      // the curve. Each request that gets here adds a point.
      reply.Cards["connections"] =
          homecards::Connections(c->first, c->second, "", d.cards->conns.Add(static_cast<double>(c->first)));
    }
  }
  if (homecards::Wants(r, "internet")) {
    Reach reach = probeReach(r.ctx(), d.probe, d.ip);
    reply.Cards["internet"] = homecards::Internet(reach.reachable, reach.target, reach.detail);
  }
  writeJSON(w, 200, reply);
}

// Lists the hosts holding connections, chosen in one of two ways. Address prefixes in the lan
// parameter are used as given and need no look at the interfaces; without any, the networks come
// from the machine's own facts and its addresses are gathered beside them.
void hostsRoute(ResponseWriter& w, Request& r, const routeDeps& d) {
  std::vector<std::string> prefixes;
  std::string lan = r.url.Query().Get("lan");
  size_t pos = 0;
  // The comparison includes lan.size() so that the piece after the last comma is visited too; pos
  // then becomes size + 1 and ends the loop. " 192.168.1. ,," yields three pieces, of which two
  // are empty and dropped, and an absent parameter yields one empty piece and so no prefixes.
  while (pos <= lan.size()) {
    size_t comma = lan.find(',', pos);
    if (comma == std::string::npos) comma = lan.size();
    std::string piece = trimSpace(std::string_view(lan).substr(pos, comma - pos));
    if (!piece.empty()) prefixes.push_back(piece);
    pos = comma + 1;
  }
  Result<std::vector<conntrack::Host>> hosts = std::vector<conntrack::Host>{};
  std::string scope = "lan";
  if (!prefixes.empty()) {
    hosts = conntrack::ReadHosts(prefixes);
  } else {
    Result<Overview> o = overview(r.ctx(), d.ip);
    if (!o.ok()) return writeUnavailable(w, "the interfaces could not be read: " + o.error().message());
    auto [nets, sc] = hostNetworks(o->facts);
    // The scope is "network" when the machine has no LAN, which tells the caller that the hosts
    // are not necessarily LAN clients.
    scope = sc;
    std::vector<base::net::Prefix> networks;
    for (const std::string& n : nets) {
      // Text that does not parse is skipped and does not fail the request. Masked clears the host
      // bits, so the prefix names the network whatever address it was written with.
      if (auto p = base::net::Prefix::Parse(n)) networks.push_back(p->Masked());
    }
    std::vector<base::net::IP> own;
    for (const std::string& a : ownAddresses()) {
      if (auto ip = base::net::IP::Parse(a)) own.push_back(*ip);
    }
    hosts = conntrack::ReadHostsKeep(conntrack::KeepOn(networks, own));
  }
  if (!hosts.ok()) return writeUnavailable(w, hosts.error().message());
  // The first ten are kept in the order conntrack returns them. The size test matters because
  // resize would otherwise pad a shorter list with empty hosts.
  if (hosts->size() > 10) hosts->resize(10);
  writeJSON(w, 200, hostsAnswer{std::move(*hosts), scope});
}

void lineRoute(ResponseWriter& w, Request& r, const routeDeps& d) {
  lineAnswer a;
  // Without a prober the report keeps its default value and the links are still answered.
  if (d.line != nullptr) a.line = d.line->Report();
  Result<Overview> o = overview(r.ctx(), d.ip);
  if (!o.ok()) {
    a.links_unavailable = o.error().message();
  } else {
    // The path is copied so that the port speed callback owns what it uses and does not refer back
    // to d.
    const std::string sys_net = d.sys_net;
    a.links = netprobe::Links(o->interfaces, o->facts, d.cards->lastWAN(r.ctx()),
                              [sys_net](const std::string& n) { return portSpeed(n, sys_net); });
  }
  writeJSON(w, 200, a);
}

void clientsRoute(ResponseWriter& w, Request& r, const routeDeps& d) {
  Result<ClientList> list = readClients(r.ctx(), d.leases, d.acct, d.logger, d.ip);
  if (!list.ok()) {
    d.logger.Printf("clients: %v", list.error());
    return writeUnavailable(w, list.error().message());
  }
  // The array is put together by hand because marshalClientView already returns finished JSON for
  // each client; the comma goes before every element but the first, and no clients gives an empty
  // array.
  std::string out = "{\"clients\":[";
  bool first = true;
  for (const clientView& v : withDevices(list->clients, d.id)) {
    out += (first ? "" : ",") + marshalClientView(v);
    first = false;
  }
  writeRawJSON(w, 200, out + "]}");
}

}  // namespace

void forward(ResponseWriter& w, Request& r, broker::Client* client, const base::log::Logger& logger,
             std::string_view verb) {
  moduleframe::Forwarding how;
  how.body = moduleframe::BodyRule::kAlways;
  moduleframe::forward(w, r, client, logger, verb, how);
}

// Most dependencies are looked at when a request comes in, but flows is tested here, once. Setting
// it after this call would not add its routes. The handlers for events and cards use hub and cards
// directly, so those two must be set.
void routes(httpx::Router& router, const routeDeps& d) {
  const routeDeps* dp = &d;
  router.Handle("GET /events", guard(kReadPermission, [dp](ResponseWriter& w, Request& r) {
                  dp->hub->Serve(w, r, dp->stop);
                }));
  router.Handle("GET /overview", [dp](ResponseWriter& w, Request& r) {
    Result<Overview> o = overview(r.ctx(), dp->ip);
    if (!o.ok()) {
      dp->logger.Printf("overview: %v", o.error());
      return writeUnavailable(w, o.error().message());
    }
    writeJSON(w, 200, overviewAnswer{o->interfaces, o->facts});
  });
  router.Handle("GET /counters", [dp](ResponseWriter& w, Request& r) {
    const std::string name = trimSpace(r.url.Query().Get("interface"));
    // The check comes before the counters are touched because the name comes from the request and
    // ends up in a file path. A blank parameter trims to nothing and is refused in the same way.
    if (name.empty() || !validIfaceName(name)) return denyBadInterface(w);
    auto c = ifaceCounters(name, dp->sys_net);
    if (!c.ok()) return writeUnavailable(w, c.error().message());
    writeJSON(w, 200, countersAnswer{name, c->first, c->second, base::time::SystemClock().Now().UnixMilli()});
  });
  router.Handle("GET /line", guard(kReadPermission, [dp](ResponseWriter& w, Request& r) { lineRoute(w, r, *dp); }));
  router.Handle("GET /reachability",
                [dp](ResponseWriter& w, Request& r) { writeJSON(w, 200, probeReach(r.ctx(), dp->probe, dp->ip)); });
  router.Handle("GET /connections", guard(kReadPermission, [](ResponseWriter& w, Request&) {
                  Result<std::pair<int, int>> c = conntrack::ReadCounts();
                  if (!c.ok()) return writeUnavailable(w, c.error().message());
                  // A zero maximum is reported as unavailable, since a count out of 0 would look
                  // like a full or broken table.
                  if (c->second == 0) return writeUnavailable(w, "the kernel is not tracking connections");
                  writeJSON(w, 200, connectionsAnswer{c->first, c->second});
                }));
  router.Handle("GET /cards", guard(kReadPermission, [dp](ResponseWriter& w, Request& r) { cardsRoute(w, r, *dp); }));
  router.Handle("GET /connections/hosts",
                guard(kReadPermission, [dp](ResponseWriter& w, Request& r) { hostsRoute(w, r, *dp); }));
  router.Handle("GET /facts", [dp](ResponseWriter& w, Request& r) {
    Result<Overview> o = overview(r.ctx(), dp->ip);
    if (!o.ok()) {
      dp->logger.Printf("facts: %v", o.error());
      return writeUnavailable(w, o.error().message());
    }
    writeJSON(w, 200, factsAnswer{o->facts});
  });
  router.Handle("GET /sharing", [dp](ResponseWriter& w, Request& r) {
    readVerb(w, r, *dp, "fw.sharing.get", [](ResponseWriter& w, const Error* err) {
      // The firewall module is switched off: the machine is no router.
      if (err != nullptr && isCode(*err, "ENOTENABLED")) return writeRawJSON(w, 200, R"({"router":false,"sharing":false})");
      // Other failures stay unavailable and are not turned into "no router", so the caller can
      // tell a known state from an unknown one.
      writeUnavailable(w, err != nullptr ? err->message() : "no broker connection");
    });
  });
  router.Handle("GET /open", [dp](ResponseWriter& w, Request& r) {
    readVerb(w, r, *dp, "core.firewall.open", unavailableOr("no broker connection"));
  });
  router.Handle("POST /sharing", guard(kWritePermission, [dp](ResponseWriter& w, Request& r) {
                  // Forwarded like the other writes, but a refusal is not logged.
                  forward(w, r, dp->broker, base::log::Logger("", [](std::string_view) {}), "fw.sharing.set");
                }));
  router.Handle("GET /interfaces", guard(kReadPermission, [dp](ResponseWriter& w, Request& r) {
                  readVerb(w, r, *dp, "net.iface.list", unavailableOr("the privileged helper is not running"));
                }));
  for (const auto& [path, verb] : std::vector<std::pair<std::string, std::string>>{
           {"POST /interfaces/render", "net.iface.render"}, {"POST /interfaces/apply", "net.iface.commit"}}) {
    // verb = verb copies the string into the handler. The table is a temporary that is gone after
    // the loop, so a reference to its entry would dangle by the time a request arrives.
    router.Handle(path, guard(kWritePermission, [dp, verb = verb](ResponseWriter& w, Request& r) {
                    forward(w, r, dp->broker, dp->logger, verb);
                  }));
  }
  // Any failure here, a missing broker included, is answered as nothing pending with status 200,
  // so a caller cannot tell the two apart from this answer.
  router.Handle("GET /pending", guard(kReadPermission, [dp](ResponseWriter& w, Request& r) {
                  readVerb(w, r, *dp, "net.iface.pending",
                           [](ResponseWriter& w, const Error*) { writeRawJSON(w, 200, R"({"pending":null})"); });
                }));
  for (const auto& [path, verb] : std::vector<std::pair<std::string, std::string>>{
           {"POST /confirm", "net.iface.confirm"}, {"POST /rollback", "net.iface.rollback"}}) {
    router.Handle(path, guard(kWritePermission, [dp, verb = verb](ResponseWriter& w, Request& r) {
                    forward(w, r, dp->broker, dp->logger, verb);
                  }));
  }
  router.Handle("GET /clients", [dp](ResponseWriter& w, Request& r) { clientsRoute(w, r, *dp); });
  router.Handle("GET /pulse", guard(kReadPermission, [dp](ResponseWriter& w, Request&) {
                  if (dp->pulse == nullptr) return writeUnavailable(w, "not sampling");
                  // The pulse's view is written as it stands, so it has to be complete JSON.
                  writeRawJSON(w, 200, dp->pulse->view());
                }));
  if (d.flows != nullptr) {
    router.Handle("GET /flows", [dp](ResponseWriter& w, Request& r) { handleFlows(w, r, *dp->flows, dp->pulse); });
    router.Handle("GET /names", [dp](ResponseWriter& w, Request& r) { handleNames(w, r, *dp->flows); });
  }
}

}  // namespace zevra::netmod

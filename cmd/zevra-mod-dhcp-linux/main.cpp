// zevra-mod-dhcp-linux: the address pool, the leases in and out of it and
// the reserved addresses, with DHCP changes applied through the broker's
// "dns.conf." verbs. It has no /extend: the DNS module's pending change is
// the one zevra-api lists for this configuration.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/dnsmasqleases/dnsmasqleases.h"
#include "internal/moduleframe/moduleframe.h"

namespace {

namespace mf = zevra::moduleframe;
namespace json = zevra::base::json;
namespace http = zevra::base::http;
using zevra::dnsmasqleases::Lease;

// An IPv4 address (also in IPv4-mapped IPv6 form) as a number.
std::optional<uint32_t> ipv4(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    uint32_t v = 0;
    for (int i = 12; i < 16; ++i) v = v << 8 | a6.s6_addr[i];
    return v;
  }
  return std::nullopt;
}

int64_t poolSize(const std::string& from, const std::string& to) {
  auto a = ipv4(from), b = ipv4(to);
  if (!a || !b) return 0;
  int64_t n = static_cast<int64_t>(*b) - static_cast<int64_t>(*a) + 1;
  return n < 0 ? 0 : n;
}

bool inPool(const std::string& addr, const std::string& from, const std::string& to) {
  auto x = ipv4(addr), a = ipv4(from), b = ipv4(to);
  return x && a && b && *a <= *x && *x <= *b;
}

json::Value get(const json::Object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? json::Value(nullptr) : it->value();
}

std::string text(const json::Object& o, const char* key) {
  json::Value v = get(o, key);
  return v.is_string() ? std::string(v.as_string()) : "";
}

void overviewRoute(const mf::Env& env, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, "no broker connection");
  auto actor = mf::actorOf(r);
  json::Raw stored;
  if (auto err = env.broker->CallRaw(r.ctx(), "dns.conf.model", json::Raw("{}"), &stored, actor); !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  json::Value model = mf::member(stored, "model");
  if (!model.is_object()) {
    json::Raw def;
    if (env.broker->CallRaw(r.ctx(), "dns.conf.default", json::Raw("{}"), &def, actor).ok()) {
      model = mf::member(def, "model");
    }
  }
  if (!model.is_object()) {
    return mf::answerUnavailable(w, "the zevra has no stored DHCP settings for this machine");
  }
  const json::Object& m = model.as_object();
  std::string from = text(m, "dhcp_from"), to = text(m, "dhcp_to");
  std::vector<Lease> leases;
  if (auto file = zevra::base::fs::ReadFile(env.Opt("leases")); file.ok()) {
    for (auto& [mac, l] : zevra::dnsmasqleases::ByMAC(zevra::dnsmasqleases::Parse(*file))) leases.push_back(l);
  }
  std::stable_sort(leases.begin(), leases.end(), [](const Lease& a, const Lease& b) { return a.Address < b.Address; });
  int64_t in_use = 0;
  json::Array views;
  for (const Lease& l : leases) {
    if (inPool(l.Address, from, to)) ++in_use;
    auto v = json::ToRaw(l);
    auto parsed = json::Parse(v.ok() ? v->view() : "null");
    views.push_back(parsed.ok() ? *parsed : json::Value(nullptr));
  }
  json::Object out;
  out["model"] = model;
  out["interface"] = get(m, "interface");
  out["from"] = from;
  out["to"] = to;
  out["size"] = poolSize(from, to);
  out["in_use"] = in_use;
  out["outside"] = static_cast<int64_t>(leases.size()) - in_use;
  out["lease_hours"] = get(m, "lease_hours");
  out["router"] = get(m, "router");
  out["dns_server"] = get(m, "dns_server");
  out["reservations"] = get(m, "static_leases");
  out["leases"] = std::move(views);
  mf::writeJSON(w, 200, json::Value(std::move(out)));
}

bool isDir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  mf::Params p;
  p.program = "zevra-mod-dhcp-linux";
  p.prefix = "dhcp: ";
  p.options = {{"leases", "/var/lib/misc/dnsmasq.leases", "dnsmasq's lease file"}};
  p.broker = mf::BrokerUse::kOptional;
  p.no_broker = "no -broker: the configuration cannot be read or changed";
  p.broker_timeout = 30 * zevra::base::time::kSecond;
  p.write_timeout = 15 * zevra::base::time::kSecond;
  p.stale_fatal = true;
  p.paths = [](const mf::Env& env) {
    std::vector<mf::Unveiled> paths = {{"/var/lib/misc", "r"},
                                       {zevra::base::fs::Dir(env.socket), "rwc"},
                                       {"/run/zevra", "rwc"},
                                       {"/proc/self", "r"}};
    if (isDir("/usr/share/ieee-data")) paths.push_back({"/usr/share/ieee-data", "r"});
    return paths;
  };
  p.forwarding.body = mf::BodyRule::kAlways;
  p.routes = [](zevra::httpx::Router& r, const mf::Env& env) {
    auto with = [&env](mf::EnvHandler fn) { return mf::withEnv(env, fn); };
    auto fwd = [&env](const char* verb) { return mf::forwarder(env, verb); };
    r.Handle("GET /overview", mf::guarded("dhcp.access", with(overviewRoute)));
    r.Handle("POST /render", mf::guarded("dns.conf.write", fwd("dns.conf.render")));
    r.Handle("POST /apply", mf::guarded("dns.conf.write", mf::checkThenCommitRoute(env)));
    r.Handle("GET /pending", mf::guarded("dhcp.access", mf::pendingRoute(env, "dns.conf.pending")));
    r.Handle("POST /confirm", mf::guarded("dns.conf.write", fwd("dns.conf.confirm")));
    r.Handle("POST /rollback", mf::guarded("dns.conf.write", fwd("dns.conf.rollback")));
  };
  mf::Main(p, argc, argv);
}

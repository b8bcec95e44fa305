/*
 * Serves the DHCP module's routes and does the address arithmetic behind them. The overview
 * fetches the stored settings from the broker, or the default ones, reads the lease file, counts
 * the leases inside the pool and adds what the device identifier knows of each. The other routes
 * hand their requests to the frame's handlers for the dns.conf settings. Addresses are compared as
 * numbers from ipv4, so both spellings of an IPv4 address count alike.
 */
#include "internal/dhcpmod/dhcpmod.h"

#include <arpa/inet.h>

#include <algorithm>

#include "internal/base/fs/file.h"

namespace zevra::dhcpmod {

namespace {

namespace mf = moduleframe;
namespace http = base::http;
using dnsmasqleases::Lease;

// A missing member reads as null, so the overview still carries its key.
json::Value get(const json::Object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? json::Value(nullptr) : it->value();
}

// A value of another type reads as empty text: a dhcp_to of 7 becomes "", and the pool size then
// 0.
std::string text(const json::Object& o, const char* key) {
  json::Value v = get(o, key);
  return v.is_string() ? std::string(v.as_string()) : "";
}

// Turns a record into a JSON value by writing it out and parsing it again; if either step fails
// the result is null.
template <typename T>
json::Value asValue(T& record) {
  auto raw = json::ToRaw(record);
  auto parsed = json::Parse(raw.ok() ? raw->view() : "null");
  return parsed.ok() ? *parsed : json::Value(nullptr);
}

void overviewRoute(const mf::Env& env, devid::Identifier* id, http::ResponseWriter& w, http::Request& r) {
  if (env.broker == nullptr) return mf::answerUnavailable(w, "no broker connection");
  auto actor = mf::actorOf(r);
  json::Raw stored;
  if (auto err = env.broker->CallRaw(r.ctx(), "dns.conf.model", json::Raw("{}"), &stored, actor); !err.ok()) {
    return mf::answerUnavailable(w, err.message());
  }
  json::Value model = mf::member(stored, "model");
  // The stored entries the rendering passes over, and why.
  json::Value problems = mf::member(stored, "problems");
  // Only a call that succeeds without a model gets this far; a failed one has already been
  // answered with its error.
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
  // A lease file that cannot be read counts as one without leases, so the settings are still
  // shown.
  if (auto file = base::fs::ReadFile(env.Opt("leases")); file.ok()) {
    for (auto& [mac, l] : dnsmasqleases::ByMAC(dnsmasqleases::Parse(*file))) leases.push_back(l);
  }
  std::stable_sort(leases.begin(), leases.end(), [](const Lease& a, const Lease& b) { return a.Address < b.Address; });
  int64_t in_use =
      std::count_if(leases.begin(), leases.end(), [&](const Lease& l) { return inPool(l.Address, from, to); });
  json::Object out;
  // Has to be a copy: m refers into model and is read again below.
  out["model"] = model;
  out["interface"] = get(m, "interface");
  out["from"] = from;
  out["to"] = to;
  out["size"] = poolSize(from, to);
  out["in_use"] = in_use;
  // The remainder, so in_use and outside add up to the leases listed. Without a valid pool all of
  // them are outside.
  out["outside"] = static_cast<int64_t>(leases.size()) - in_use;
  out["lease_hours"] = get(m, "lease_hours");
  out["router"] = get(m, "router");
  out["dns_server"] = get(m, "dns_server");
  out["reservations"] = get(m, "static_leases");
  if (problems.is_array()) out["problems"] = problems;
  out["leases"] = withDevices(leases, id);
  mf::writeJSON(w, 200, json::Value(std::move(out)));
}

}  // namespace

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

json::Array withDevices(const std::vector<Lease>& leases, devid::Identifier* id) {
  json::Array out;
  // Copied, since asValue takes its record by a non-const reference.
  for (Lease l : leases) {
    json::Value v = asValue(l);
    if (id != nullptr && !l.MAC.empty() && v.is_object()) {
      devid::Identity who = id->Identify(l.MAC, l.Hostname);
      if (!who.Empty()) v.as_object()["device"] = asValue(who);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The overview handler keeps a reference to env, so env has to outlive the router as well. Reading
// needs dhcp.access, while whatever renders or changes settings needs dns.conf.write.
void Routes(httpx::Router& r, const mf::Env& env, devid::Identifier* id) {
  auto fwd = [&env](const char* verb) { return mf::forwarder(env, verb); };
  r.Handle("GET /overview", mf::guarded("dhcp.access", [&env, id](http::ResponseWriter& w, http::Request& req) {
             overviewRoute(env, id, w, req);
           }));
  r.Handle("POST /render", mf::guarded("dns.conf.write", fwd("dns.conf.render")));
  r.Handle("POST /apply", mf::guarded("dns.conf.write", mf::checkThenCommitRoute(env)));
  r.Handle("GET /pending", mf::guarded("dhcp.access", mf::pendingRoute(env, "dns.conf.pending")));
  r.Handle("POST /confirm", mf::guarded("dns.conf.write", fwd("dns.conf.confirm")));
  r.Handle("POST /rollback", mf::guarded("dns.conf.write", fwd("dns.conf.rollback")));
}

}  // namespace zevra::dhcpmod

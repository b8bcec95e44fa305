/*
 * Builds the nftables script that counts packets per hardware address, and turns nft's JSON
 * listing back into counts per address. Render passes its addresses through Clean before writing
 * any text, then declares one named counter and one rule for each. Parse reads a listing through
 * ReadListing and looks the counters up again by address. The two halves share no state:
 * CounterName is the link between them, so a change to its format must suit both the loaded table
 * and the reader.
 */
#include "internal/nftusage/nftusage.h"

#include <algorithm>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <re2/re2.h>

#include "internal/base/format/format.h"
#include "internal/conftext/conftext.h"

namespace zevra::nftusage {
namespace {

using base::errors::Error;
using base::format::Errorf;
using base::format::Format;

const RE2& MACPattern() {
  // Accepts lowercase digits only, so the text has to be lowercased before it is matched. The
  // function-local static compiles the expression once.
  static const RE2 re("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
  return re;
}

const RE2& PortPattern() {
  // Quotes, spaces and line breaks are left out, so a matching name cannot end the quoted string
  // it is put into. Linux allows an interface name at most 15 characters.
  static const RE2 re("^[A-Za-z0-9_.@-]{1,15}$");
  return re;
}

// A shape error of nft's answer, worded like a JSON decoder's.
Error ShapeError(std::string_view what, const boost::json::value& v) {
  const char* kind = "value";
  switch (v.kind()) {
    case boost::json::kind::string: kind = "string"; break;
    case boost::json::kind::array: kind = "array"; break;
    case boost::json::kind::object: kind = "object"; break;
    case boost::json::kind::bool_: kind = "bool"; break;
    case boost::json::kind::double_:
    case boost::json::kind::int64:
    case boost::json::kind::uint64: kind = "number"; break;
    case boost::json::kind::null: kind = "null"; break;
  }
  return Error::New(Format("cannot read a JSON %s as %s", kind, what));
}

// An unsigned counter value; null reads as 0, as a JSON decoder does.
Result<uint64_t> Unsigned(const boost::json::value& v, std::string_view key) {
  if (v.is_null()) return uint64_t{0};
  if (v.is_uint64()) return v.get_uint64();
  // Boost.JSON stores a plain number that fits as int64 and uses uint64 only above that range:
  // 1500 arrives here, 9223372036854775808 in the branch above. Negative numbers and fractions
  // fall through to the error.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return ShapeError(Format("the unsigned integer %s", key), v);
}

Result<std::string> Text(const boost::json::value& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return std::string(v.get_string());
  return ShapeError(Format("the text %s", key), v);
}

struct Counter {
  std::string name;
  std::string table;
  Count count;
};

// One counter object of the listing; members other than these are ignored.
Result<Counter> ReadCounter(const boost::json::object& o) {
  Counter c;
  if (const auto* v = o.if_contains("name")) { ZEVRA_ASSIGN_OR_RETURN(c.name, Text(*v, "name")); }
  if (const auto* v = o.if_contains("table")) { ZEVRA_ASSIGN_OR_RETURN(c.table, Text(*v, "table")); }
  if (const auto* v = o.if_contains("packets")) {
    ZEVRA_ASSIGN_OR_RETURN(c.count.Packets, Unsigned(*v, "packets"));
  }
  if (const auto* v = o.if_contains("bytes")) {
    ZEVRA_ASSIGN_OR_RETURN(c.count.Bytes, Unsigned(*v, "bytes"));
  }
  return c;
}

// The counters of this table by name, from the whole listing.
Result<std::map<std::string, Count>> ReadListing(std::string_view text) {
  // With an error code, malformed text comes back as an error instead of an exception.
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return Error::New(ec.message());
  std::map<std::string, Count> by_name;
  if (doc.is_null()) return by_name;
  if (!doc.is_object()) return ShapeError("the listing object", doc);
  const auto* list = doc.get_object().if_contains("nftables");
  // A listing without the list counts as one without counters, not as an error.
  if (list == nullptr || list->is_null()) return by_name;
  if (!list->is_array()) return ShapeError("the list nftables", *list);
  for (const auto& entry : list->get_array()) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return ShapeError("an entry of nftables", entry);
    const auto* counter = entry.get_object().if_contains("counter");
    // The list also holds objects of other kinds, such as tables, chains and rules; they have no
    // counter member and are passed over.
    if (counter == nullptr || counter->is_null()) continue;
    if (!counter->is_object()) return ShapeError("the counter object", *counter);
    ZEVRA_ASSIGN_OR_RETURN(Counter c, ReadCounter(counter->get_object()));
    // Counter names are unique only within a table, so another table may hold the same one.
    if (c.table != kTable) continue;
    by_name[c.name] = c.count;  // a name listed twice keeps the last
  }
  return by_name;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Count& c) {
  jv = {{"packets", c.Packets}, {"bytes", c.Bytes}};
}

// Gives "u_aabbcc001122" for "AA:BB:CC:00:11:22". The prefix matters because an nft identifier
// cannot start with a digit.
std::string CounterName(std::string_view mac) {
  std::string name = "u_";
  for (char ch : conftext::AsciiLower(mac)) {
    if (ch != ':') name += ch;
  }
  return name;
}

// Trims and lowercases before comparing, so " AA:BB:CC:00:11:22" and "aa:bb:cc:00:11:22" become
// one entry; blank entries are dropped. The first malformed address fails the whole list. Sorting
// makes the result independent of the input order.
Result<std::vector<std::string>> Clean(const std::vector<std::string>& macs) {
  std::vector<std::string> out;
  for (const auto& entry : macs) {
    std::string mac = conftext::AsciiLower(conftext::TrimSpace(entry));
    if (mac.empty() || std::find(out.begin(), out.end(), mac) != out.end()) continue;
    if (!RE2::FullMatch(mac, MACPattern())) {
      return Errorf("nftusage: %q is not a hardware address", mac);
    }
    out.push_back(std::move(mac));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> Render(const std::vector<std::string>& macs, std::string_view lan, Time now) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> clean, Clean(macs));
  if (!lan.empty() && !RE2::FullMatch(lan, PortPattern())) {
    return Errorf("nftusage: %q is not an interface name", lan);
  }
  // Without an interface name the rules match on any interface. The trailing space separates the
  // match from the "ether saddr" that follows.
  std::string port_match = lan.empty() ? std::string() : Format("iifname %q ", lan);

  std::string s;
  s += "#!/usr/sbin/nft -f\n";
  s += Format("# generated by the zevra, %s\n", conftext::UTCSeconds(now));
  s += "# What each device sends to the internet, for the daily allowance.\n";
  s += "# Counters only: this table accepts everything and filters nothing.\n";
  s += "\n";
  // Declaring the table empty and deleting it makes the one load replace
  // the table whole, with every counter back at zero.
  s += Format("table inet %s { }\n", kTable);
  // Deleting a table that does not exist is an error, which is why the empty declaration must come
  // first: it lets the very first load succeed.
  s += Format("delete table inet %s\n", kTable);
  s += "\n";
  s += Format("table inet %s {\n", kTable);
  for (const auto& mac : clean) s += Format("\tcounter %s { }\n", CounterName(mac));
  s += "\n";
  s += "\tchain forward {\n";
  // Chains on one hook run in ascending priority, so packets already dropped by a chain at 0 are
  // not counted here. The forward hook sees routed traffic, not the machine's own.
  s += "\t\ttype filter hook forward priority 10; policy accept;\n";
  for (const auto& mac : clean) {
    // The rule has no verdict, so a counted packet simply goes on. It matches the source address,
    // which leaves out what the device receives.
    s += Format("\t\t%sether saddr %s counter name %q\n", port_match, mac, CounterName(mac));
  }
  s += "\t}\n";
  s += "}\n";
  return s;
}

Result<std::map<std::string, Count>> Parse(std::string_view nft_json,
                                           const std::vector<std::string>& macs) {
  auto by_name = ReadListing(nft_json);
  if (!by_name.ok()) return Errorf("nftusage: reading nft's answer: %w", by_name.error());
  std::map<std::string, Count> out;
  for (const auto& given : macs) {
    std::string mac = conftext::AsciiLower(given);
    auto it = by_name->find(CounterName(mac));
    // A device without a counter is left out instead of reported as zero. Result keys are
    // lowercase, whatever the caller passed.
    if (it != by_name->end()) out[mac] = it->second;
  }
  return out;
}

}  // namespace zevra::nftusage

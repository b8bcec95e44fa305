// The little JSON the store itself reads and writes: key lists, the check
// of preference bodies, and the Home member of the 'core' body.
#include <algorithm>
#include <cstdio>
#include <map>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace json = base::json;

namespace {

// A canonical text of a parsed value: members sorted by name, no white
// space, numbers as double-precision values.
void canonical(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      // All three number kinds go through double, so 1, 1.0 and 1e0 give the same text. Whole
      // numbers beyond 2^53 are compared only as closely as a double can hold them.
      double d = v.is_double() ? v.get_double()
                 : v.is_int64() ? static_cast<double>(v.get_int64())
                                : static_cast<double>(v.get_uint64());
      char buf[40];
      // Seventeen significant digits tell any two different doubles apart, and the longest such
      // text, about 24 characters, fits the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      out += buf;
      break;
    }
    case boost::json::kind::string:
      out += json::Quote(std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      // Order counts in an array, so the elements are not sorted: [1,2] and [2,1] stay different.
      for (const json::Value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        canonical(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      // Sorts pointers, which leaves the parsed value untouched and copies no members.
      std::vector<const boost::json::key_value_pair*> members;
      for (const boost::json::key_value_pair& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        out += json::Quote(std::string_view(kv->key().data(), kv->key().size()));
        out.push_back(':');
        canonical(out, kv->value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string encodeStrings(const std::vector<std::string>& list) {
  // A list of strings always encodes.
  return json::Marshal(list).value_or("[]");
}

bool validJSON(std::string_view text) { return json::Valid(text); }

// Gives nothing for an empty body, one that does not decode into named members, and one whose
// "home" is absent or null. {"home":null} gives nothing, while {"home":{}} gives {}.
std::optional<std::string> homeOf(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::map<std::string, json::Raw> members;
  if (!json::Unmarshal(body, members).ok()) return std::nullopt;
  auto it = members.find("home");
  if (it == members.end() || it->second.empty() || it->second.IsNull()) return std::nullopt;
  return it->second.text();
}

bool sameJSON(std::string_view a, std::string_view b) {
  Result<json::Value> va = json::Parse(a);
  Result<json::Value> vb = json::Parse(b);
  if (!va.ok() || !vb.ok()) return a == b;
  std::string ca, cb;
  // For example, {"b":2.0,"a":1} and {"a":1,"b":2} both become {"a":1,"b":2} and count as the
  // same.
  canonical(ca, *va);
  canonical(cb, *vb);
  return ca == cb;
}

}  // namespace zevra::store

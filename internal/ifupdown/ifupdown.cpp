#include "internal/ifupdown/ifupdown.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>

#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/ip.h"
#include "internal/conftext/conftext.h"

namespace zevra::ifupdown {
namespace {

using base::errors::Error;
using base::format::Format;
using conftext::Fields;
using conftext::TrimSpace;

const RE2& ifaceNameRE() {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9._@:-]{0,14}$");
  return re;
}

const std::set<std::string, std::less<>>& knownMethods() {
  static const std::set<std::string, std::less<>> methods = {"dhcp",     "static", "manual",
                                                             "loopback", "ppp",    "bootp"};
  return methods;
}

bool IsOwnedKey(const std::string& key, const std::string& method) {
  return key == "address" || key == "netmask" || key == "gateway" ||
         (key == "dns-nameservers" && method == "static");
}

// A line's pieces joined: each piece that goes on in the next has its
// final backslash taken away and the next joined to it. What still ends in
// backslashes is the file's last line, which has no next line to go on in.
std::string joinedPieces(std::string_view raw) {
  std::string out;
  for (;;) {
    const size_t nl = raw.find('\n');
    out.append(raw.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    if (!out.empty() && out.back() == '\\') out.pop_back();
    raw.remove_prefix(nl + 1);
  }
}

// Backslashes that end the file's last line go on in nothing: ifup drops
// them all.
void dropEndingBackslashes(std::string& joined) {
  while (!joined.empty() && joined.back() == '\\') joined.pop_back();
}

// A line's text as ifup reads it.
std::string joinedText(std::string_view raw) {
  std::string out = joinedPieces(raw);
  dropEndingBackslashes(out);
  return out;
}

// Every name an "auto" or "allow-hotplug" line lists.
std::vector<std::string> autoNames(const Line& l) {
  std::vector<std::string> words = Fields(joinedText(l.Raw));
  if (!words.empty()) words.erase(words.begin());
  return words;
}

bool namesIface(const Line& l, std::string_view name) {
  if (l.Kind != kAuto) return false;
  auto names = autoNames(l);
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Keyword(const Line& l) {
  auto words = Fields(joinedText(l.Raw));
  return words.empty() ? std::string("auto") : words[0];
}

// The "auto" line that remains when name is taken off l: nothing when l
// named only that interface.
std::optional<Line> WithoutName(const Line& l, std::string_view name) {
  std::vector<std::string> others;
  for (auto& n : autoNames(l)) {
    if (n != name) others.push_back(std::move(n));
  }
  if (others.empty()) return std::nullopt;
  Line out;
  out.Kind = std::string(kAuto);
  out.Raw = Keyword(l) + " " + conftext::Join(others, " ");
  // A last name that ends in a backslash had a blank after it, or it would
  // have gone on in the next line: it keeps one.
  if (out.Raw.back() == '\\') out.Raw += ' ';
  out.Iface = others[0];
  return out;
}

Line AutoLine(std::string_view name) {
  Line l;
  l.Kind = std::string(kAuto);
  l.Raw = "auto " + std::string(name);
  l.Iface = std::string(name);
  return l;
}

Line IfaceLine(const Interface& want) {
  Line l;
  l.Kind = std::string(kIface);
  l.Raw = Format("iface %s %s %s", want.Name, want.Family, want.Method);
  l.Iface = want.Name;
  l.Family = want.Family;
  l.Method = want.Method;
  return l;
}

std::vector<Line> zevraOptions(const Interface& i) {
  std::vector<Line> out;
  if (i.Method != "static") return out;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    Line l;
    l.Kind = std::string(kOption);
    l.Raw = Format("\t%s %s", key, value);
    l.Key = key;
    l.Value = value;
    out.push_back(std::move(l));
  };
  add("address", i.Address);
  add("netmask", i.Netmask);
  add("gateway", i.Gateway);
  std::string dns;
  for (const auto& d : i.DNS) dns += (dns.empty() ? "" : " ") + d;
  add("dns-nameservers", dns);
  return out;
}

// Inserts lines at pos in out. A line before pos that ends in a backslash
// (only the file's last line can, and never a comment, though a line of
// backslashes alone, which reads as blank, can) would go on in the first of
// them: it goes on in blank lines first, one for each backslash its joined
// text ends in, as ifup takes one away for each line it joins; that is how
// ifup read it at the end of the file, and it reads back as one line.
void InsertAfterEnded(std::vector<Line>& out, size_t pos, const std::vector<Line>& lines) {
  const std::string_view first =
      pos > 0 ? TrimSpace(std::string_view(out[pos - 1].Raw).substr(0, out[pos - 1].Raw.find('\n'))) : "";
  if (pos > 0 && (first.empty() || first[0] != '#')) {
    const std::string joined = joinedPieces(out[pos - 1].Raw);
    const size_t kept = joined.find_last_not_of('\\');
    out[pos - 1].Raw.append(joined.size() - (kept == std::string::npos ? 0 : kept + 1), '\n');
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), lines.begin(), lines.end());
}

bool IsAddr(const std::string& s) { return base::net::IP::Parse(s).has_value(); }

Error validate(const Interface& i) {
  if (i.Family != "inet" && i.Family != "inet6") return base::errors::New("family must be inet or inet6");
  if (!knownMethods().count(i.Method)) {
    return base::errors::New(Format("%q is not a method this zevra writes", i.Method));
  }
  if (i.Method != "static") return Error();
  if (i.Address.empty()) return base::errors::New("a static interface needs an address");
  if (i.Address.find('/') == std::string::npos) {
    if (!IsAddr(i.Address)) return base::errors::New("the address is not an address");
    if (i.Netmask.empty()) return base::errors::New("an address without a prefix needs a netmask");
    if (!IsAddr(i.Netmask)) return base::errors::New("the netmask is not an address");
  } else {
    if (!base::net::Prefix::Parse(i.Address)) {
      return base::errors::New("the address is not an address with a prefix");
    }
    // A netmask beside a prefix is redundant, but it is still written into
    // a file that root acts on, so it must be an address all the same.
    if (!i.Netmask.empty() && !IsAddr(i.Netmask)) return base::errors::New("the netmask is not an address");
  }
  if (!i.Gateway.empty() && !IsAddr(i.Gateway)) return base::errors::New("the gateway is not an address");
  if (i.DNS.size() > 3) return base::errors::New("three DNS servers at most");
  for (const auto& d : i.DNS) {
    if (!IsAddr(d)) return base::errors::New(Format("the DNS server %q is not an address", d));
  }
  return Error();
}

bool covers(const std::string& address, const std::string& netmask, const base::net::IP& ip) {
  if (address.empty()) return false;
  base::net::IP caller = ip.Unmap();
  if (address.find('/') != std::string::npos) {
    auto p = base::net::Prefix::Parse(address);
    return p && p->Unmap().Contains(caller);
  }
  auto a = base::net::IP::Parse(address);
  auto m = base::net::IP::Parse(netmask);
  if (!a || !m || !a->Has4() || !m->Has4() || !caller.Is4()) return false;
  auto ab = a->As4(), mb = m->As4(), cb = caller.As4();
  for (int i = 0; i < 4; ++i) {
    if ((ab[i] & mb[i]) != (cb[i] & mb[i])) return false;
  }
  return true;
}

// The words that begin something other than an option of the stanza
// above ("iface", "auto" and "allow-hotplug" are read on their own).
bool startsStanza(std::string_view word) {
  return word == "mapping" || word == "source" || word == "source-directory" || word == "rename" ||
         word == "no-auto-down" || word == "no-scripts" || word.rfind("allow-", 0) == 0;
}

}  // namespace

File Parse(std::string_view text) {
  File f;
  bool in_stanza = false;
  const std::vector<std::string> pieces = conftext::Split(text, '\n');
  for (size_t i = 0; i < pieces.size(); ++i) {
    Line l;
    l.Raw = pieces[i];
    std::string_view trimmed = TrimSpace(l.Raw);
    if (trimmed.empty() || trimmed[0] == '#') {
      l.Kind = std::string(kComment);
      f.Lines.push_back(std::move(l));
      continue;
    }
    // A line that ends in a backslash goes on in the next one, as ifup
    // reads it; the pieces stay one line, so the file renders as it was.
    std::string joined = l.Raw;
    // The empty piece after the file's last newline is no line to go on in.
    const size_t lines = !pieces.empty() && pieces.back().empty() ? pieces.size() - 1 : pieces.size();
    while (!joined.empty() && joined.back() == '\\' && i + 1 < lines) {
      joined.pop_back();
      joined += pieces[++i];
      l.Raw += "\n" + pieces[i];
    }
    dropEndingBackslashes(joined);
    trimmed = TrimSpace(joined);
    auto words = Fields(trimmed);
    // A continuation onto a blank line joins to nothing, which ifup skips
    // as it skips a blank line.
    if (words.empty()) {
      l.Kind = std::string(kComment);
      f.Lines.push_back(std::move(l));
      continue;
    }
    auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
    if (words[0] == "iface") {
      l.Kind = std::string(kIface);
      l.Iface = word(1);
      l.Family = word(2);
      l.Method = word(3);
      in_stanza = true;
    } else if (words[0] == "auto" || words[0] == "allow-hotplug") {
      l.Kind = std::string(kAuto);
      l.Iface = word(1);
      in_stanza = false;
    } else if (in_stanza && !startsStanza(words[0])) {
      // Indented or not, as ifup takes it.
      l.Kind = std::string(kOption);
      l.Key = words[0];
      words.erase(words.begin());
      l.Value = conftext::Join(words, " ");
    } else {
      l.Kind = std::string(kOther);
      in_stanza = false;
    }
    f.Lines.push_back(std::move(l));
  }
  if (!f.Lines.empty() && f.Lines.back().Kind == kComment && f.Lines.back().Raw.empty()) {
    f.Lines.pop_back();
  }
  return f;
}

std::string File::Render() const {
  std::string out;
  for (const auto& l : Lines) {
    out += l.Raw;
    out += '\n';
  }
  return out;
}

std::vector<Interface> File::Interfaces() const {
  // Every name an auto line lists counts, not just the first: ifup -a
  // brings all of them up.
  std::set<std::string, std::less<>> autos;
  for (const auto& l : Lines) {
    if (l.Kind != kAuto) continue;
    for (auto& n : autoNames(l)) autos.insert(std::move(n));
  }
  std::vector<Interface> out;
  std::optional<Interface> cur;
  auto close = [&] {
    if (cur) out.push_back(std::move(*cur));
    cur.reset();
  };
  for (const auto& l : Lines) {
    if (l.Kind == kIface) {
      close();
      cur.emplace();
      cur->Name = l.Iface;
      cur->Family = l.Family;
      cur->Method = l.Method;
      cur->Auto = autos.count(l.Iface) > 0;
    } else if (l.Kind == kOption) {
      if (!cur) continue;
      if (l.Key == "address") {
        cur->Address = l.Value;
      } else if (l.Key == "netmask") {
        cur->Netmask = l.Value;
      } else if (l.Key == "gateway") {
        cur->Gateway = l.Value;
      } else if (l.Key == "dns-nameservers" && cur->Method == "static") {
        cur->DNS = Fields(l.Value);
      } else {
        cur->Extra++;
      }
    } else if (l.Kind == kOther) {
      close();
    }
  }
  close();
  return out;
}

Error File::SetInterface(const Interface& want) {
  if (!RE2::FullMatch(want.Name, ifaceNameRE())) {
    return base::errors::New(Format("%q is not an interface name", want.Name));
  }
  ZEVRA_RETURN_IF_ERROR(validate(want));

  const std::vector<Line> fresh = zevraOptions(want);
  std::vector<Line> out;
  bool seen_auto = false;
  bool named = false;        // some stanza of the name exists, any family
  bool replaced = false;     // a stanza of the wanted family was rewritten
  bool in_target = false;    // inside a stanza being rewritten
  bool in_sibling = false;   // inside a stanza of the name for another family
  size_t first_stanza = 0;   // where the name's first stanza starts in out
  size_t after_sibling = 0;  // just past the name's last other-family stanza
  for (const auto& l : Lines) {
    if (l.Kind == kAuto && namesIface(l, want.Name)) {
      seen_auto = true;
      in_target = in_sibling = false;
      if (want.Auto) {
        out.push_back(l);
      } else if (auto rest = WithoutName(l, want.Name)) {
        out.push_back(std::move(*rest));  // the other interfaces stay auto
      }
      continue;
    }
    if (l.Kind == kIface && l.Iface == want.Name) {
      if (!named) first_stanza = out.size();
      named = true;
      in_target = in_sibling = false;
      if (l.Family == want.Family) {
        out.push_back(IfaceLine(want));
        out.insert(out.end(), fresh.begin(), fresh.end());
        in_target = replaced = true;
      } else {
        out.push_back(l);
        in_sibling = true;
        after_sibling = out.size();
      }
      continue;
    }
    if (in_target || in_sibling) {
      // Comments and blank lines inside a stanza do not end it: the options
      // after them still belong to the same interface.
      if (l.Kind == kOption) {
        if (in_target && IsOwnedKey(l.Key, want.Method)) continue;
        out.push_back(l);
        if (in_sibling) after_sibling = out.size();
        continue;
      }
      if (l.Kind == kComment) {
        out.push_back(l);
        continue;
      }
      in_target = in_sibling = false;
    }
    out.push_back(l);
  }

  std::vector<Line> stanza{IfaceLine(want)};
  stanza.insert(stanza.end(), fresh.begin(), fresh.end());
  if (!named) {
    if (want.Auto) stanza.insert(stanza.begin(), AutoLine(want.Name));
    InsertAfterEnded(out, out.size(), stanza);
  } else {
    if (!replaced) {
      // The interface has stanzas for the other family only: the new one
      // goes beside them, and they stay as they are.
      InsertAfterEnded(out, after_sibling, stanza);
    }
    if (want.Auto && !seen_auto) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(first_stanza), AutoLine(want.Name));
    }
  }
  Lines = std::move(out);
  return Error();
}

Decision File::Evaluate(std::string_view remote_addr) const {
  std::string host(remote_addr);
  if (auto hp = base::net::SplitHostPort(remote_addr); hp.ok()) host = hp->host;
  auto ip = base::net::IP::Parse(host);
  if (!ip) return {false, false, "the zevra does not know which address this request came from"};
  if (ip->IsLoopback()) {
    return {false, true, "this request came from the machine itself, which no interface change can cut off"};
  }
  auto stanzas = Interfaces();
  for (const auto& s : stanzas) {
    if (s.Method == "static" && covers(s.Address, s.Netmask, *ip)) {
      return {false, true, "the caller's address is still on " + s.Name};
    }
  }
  bool any_static = false;
  for (const auto& s : stanzas) {
    if (s.Method == "dhcp" || s.Method == "bootp" || s.Method == "ppp") {
      return {false, false,
              "an interface takes its address from DHCP, so what it will be reachable on is not in this file"};
    }
    any_static = any_static || s.Method == "static";
  }
  if (!any_static) return {false, false, "no interface in this configuration has an address the zevra can read"};
  return {true, true, "no interface in this configuration would be reachable from " + host};
}

std::vector<Line> File::Stanza(std::string_view name) const {
  std::vector<Line> out;
  bool in_stanza = false;
  for (const auto& l : Lines) {
    if (namesIface(l, name)) {
      if (autoNames(l).size() > 1) {
        Line own;
        own.Kind = std::string(kAuto);
        own.Iface = std::string(name);
        own.Raw = Keyword(l) + " " + std::string(name);
        out.push_back(std::move(own));
      } else {
        out.push_back(l);
      }
      in_stanza = false;
    } else if (l.Kind == kIface) {
      in_stanza = l.Iface == name;
      if (in_stanza) out.push_back(l);
    } else if (l.Kind == kOption) {
      if (in_stanza) out.push_back(l);
    } else if (l.Kind != kComment) {
      // A comment inside a stanza does not end it; anything else does.
      in_stanza = false;
    }
  }
  return out;
}

void File::ReplaceStanza(std::string_view name, const std::vector<Line>& lines) {
  std::vector<Line> out;
  bool in_stanza = false;
  bool placed = false;
  auto place = [&] {
    if (placed) return;
    out.insert(out.end(), lines.begin(), lines.end());
    placed = true;
  };
  for (const auto& l : Lines) {
    if (namesIface(l, name)) {
      place();
      if (auto rest = WithoutName(l, name)) out.push_back(std::move(*rest));
      in_stanza = false;
    } else if (l.Kind == kIface && l.Iface == name) {
      place();
      in_stanza = true;
    } else if (l.Kind == kOption && in_stanza) {
      // dropped with its stanza
    } else {
      out.push_back(l);
      if (l.Kind != kOption && l.Kind != kComment) in_stanza = false;
    }
  }
  if (!placed && !lines.empty()) {
    if (!out.empty() && !TrimSpace(out.back().Raw).empty()) {
      Line blank;
      blank.Kind = std::string(kComment);
      out.push_back(std::move(blank));
    }
    out.insert(out.end(), lines.begin(), lines.end());
  }
  Lines = std::move(out);
}

}  // namespace zevra::ifupdown

namespace zevra::ifupdown {

using base::json::kOmitEmpty;

void Line::JsonFields(base::json::Fields& f) {
  f("kind", Kind);
  f("raw", Raw);
  f("iface", Iface, kOmitEmpty);
  f("family", Family, kOmitEmpty);
  f("method", Method, kOmitEmpty);
  f("key", Key, kOmitEmpty);
  f("value", Value, kOmitEmpty);
}

void File::JsonFields(base::json::Fields& f) { f("lines", Lines); }

void Interface::JsonFields(base::json::Fields& f) {
  f("name", Name);
  f("auto", Auto);
  f("family", Family);
  f("method", Method);
  f("address", Address, kOmitEmpty);
  f("netmask", Netmask, kOmitEmpty);
  f("gateway", Gateway, kOmitEmpty);
  f("dns", DNS, kOmitEmpty);
  f("extra", Extra);
}

}  // namespace zevra::ifupdown

/*
 * Answers questions about the kernel's connection table, trying a netlink dump first and the text
 * file second. The host readers take source addresses through dump, ReadFlows takes whole entries
 * through dumpFlows, and both turn to fallback when the dump fails. Sources then pass a keep test,
 * are counted per address and sorted. The paths and the two dump functions are globals read
 * without a lock, so replacing them while a reader runs is a data race.
 */
#include "internal/conntrack/conntrack.h"

#include <algorithm>
#include <map>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"

namespace zevra::conntrack {

using base::format::Errorf;

std::string tablePath = "/proc/net/nf_conntrack";
std::string acctPath = "/proc/sys/net/netfilter/nf_conntrack_acct";
std::string timestampPath = "/proc/sys/net/netfilter/nf_conntrack_timestamp";
std::string countPath = "/proc/sys/net/netfilter/nf_conntrack_count";
std::string maxPath = "/proc/sys/net/netfilter/nf_conntrack_max";

const Error ErrNoTable = Error::New(
    "the kernel does not give the connection table (nf_conntrack_netlink is not loaded, and "
    "CONFIG_NF_CONNTRACK_PROCFS is not enabled), so connections cannot be broken down by device");

// Declared ahead so that the two replaceable functions below can start out with them.
Result<std::vector<std::string>> dumpTable();
Result<std::vector<Flow>> dumpFlowsTable();

std::function<Result<std::vector<std::string>>()> dump = dumpTable;
std::function<Result<std::vector<Flow>>()> dumpFlows = dumpFlowsTable;

void Host::JsonFields(base::json::Fields& f) {
  f("addr", Addr);
  f("connections", Connections);
}

void Flow::JsonFields(base::json::Fields& f) {
  using base::json::kOmitEmpty;
  // Fields marked kOmitEmpty are left out when zero or empty; the others are written even then, so
  // a flow without a reply tuple still shows "rsrc":"".
  f("id", ID, kOmitEmpty);
  f("proto", Proto);
  f("src", Src);
  f("dst", Dst);
  f("sport", SPort, kOmitEmpty);
  f("dport", DPort, kOmitEmpty);
  f("rsrc", RSrc);
  f("rdst", RDst);
  f("rsport", RSPort, kOmitEmpty);
  f("rdport", RDPort, kOmitEmpty);
  f("state", State, kOmitEmpty);
  f("replied", Replied);
  f("assured", Assured);
  f("bytes_orig", BytesOrig);
  f("bytes_reply", BytesReply);
  f("packets_orig", PacketsOrig);
  f("packets_reply", PacketsReply);
  f("counted", Counted);
  f("start", Start, kOmitEmpty);
}

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The second search cannot fail, because b has already found a character that is not blank.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A missing file and one that holds no number both read 0: a kernel
// without connection tracking has neither.
Result<int> readInt(const std::string& path) {
  Result<std::string> text = base::fs::ReadFile(path);
  if (!text.ok()) {
    if (base::fs::IsNotExist(text.error())) return 0;
    return text.error();
  }
  std::string_view t = trim(*text);
  if (t.empty() || t.size() > 10) return 0;
  int64_t v = 0;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    i = 1;
  }
  // A sign alone holds no number.
  if (i == t.size()) return 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 0;
    v = v * 10 + (t[i] - '0');
  }
  return static_cast<int>(neg ? -v : v);
}

bool isOne(const std::string& path) {
  Result<std::string> text = base::fs::ReadFile(path);
  return text.ok() && trim(*text) == "1";
}

// The text file when the dump failed.
Result<std::string> fallback(const Error& netlink) {
  Result<std::string> text = base::fs::ReadFile(tablePath);
  if (!text.ok()) {
    // Only ErrNoTable is wrapped with %w; the netlink error goes in as text, so Is does not find
    // it in the result.
    if (base::fs::IsNotExist(text.error())) return Errorf("%w; netlink said: %v", ErrNoTable, netlink);
    return text.error();
  }
  return text;
}

std::vector<Host> countSources(const std::vector<std::string>& sources,
                               const std::function<bool(std::string_view)>& keep) {
  std::map<std::string, int> counts;
  for (const std::string& s : sources) {
    // An empty source stands for an entry without a readable address and is dropped before keep is
    // asked.
    if (!s.empty() && keep(s)) ++counts[s];
  }
  return sorted(std::vector<std::pair<std::string, int>>(counts.begin(), counts.end()));
}

std::function<bool(std::string_view)> byPrefix(const std::vector<std::string>& prefixes) {
  return [prefixes](std::string_view s) {
    if (prefixes.empty()) return true;
    for (const std::string& p : prefixes) {
      if (!p.empty() && s.substr(0, p.size()) == p) return true;
    }
    return false;
  };
}

Result<std::vector<std::string>> sources() {
  Result<std::vector<std::string>> d = dump();
  if (d.ok()) return d;
  ZEVRA_ASSIGN_OR_RETURN(std::string text, fallback(d.error()));
  return procSources(text);
}

}  // namespace

std::vector<Host> sorted(const std::vector<std::pair<std::string, int>>& counts) {
  std::vector<Host> out;
  out.reserve(counts.size());
  for (const auto& [addr, n] : counts) out.push_back(Host{addr, n});
  std::stable_sort(out.begin(), out.end(), [](const Host& a, const Host& b) {
    if (a.Connections != b.Connections) return a.Connections > b.Connections;
    return a.Addr < b.Addr;
  });
  return out;
}

Result<std::pair<int, int>> ReadCounts() {
  // The two files are read one after the other, so the count and the limit are not from the same
  // instant.
  ZEVRA_ASSIGN_OR_RETURN(int count, readInt(countPath));
  ZEVRA_ASSIGN_OR_RETURN(int limit, readInt(maxPath));
  return std::make_pair(count, limit);
}

Result<std::vector<Host>> ReadHosts(const std::vector<std::string>& lan_prefixes) {
  return ReadHostsKeep(byPrefix(lan_prefixes));
}

Result<std::vector<Host>> ReadHostsKeep(const std::function<bool(std::string_view)>& keep) {
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> s, sources());
  return countSources(s, keep);
}

std::vector<Host> ParseHosts(std::string_view table, const std::vector<std::string>& lan_prefixes) {
  return countSources(procSources(table), byPrefix(lan_prefixes));
}

std::function<bool(std::string_view)> KeepOn(std::vector<base::net::Prefix> networks, std::vector<base::net::IP> own) {
  return [networks = std::move(networks), own = std::move(own)](std::string_view text) {
    std::optional<base::net::IP> ip = base::net::IP::Parse(text);
    if (!ip) return false;
    // Own addresses are refused first, because they usually lie inside one of the networks and
    // would pass the check below.
    for (const base::net::IP& o : own) {
      if (o == *ip) return false;
    }
    for (const base::net::Prefix& n : networks) {
      if (n.Contains(*ip)) return true;
    }
    return false;
  };
}

Result<std::vector<Flow>> ReadFlows() {
  Result<std::vector<Flow>> d = dumpFlows();
  if (d.ok()) return d;
  ZEVRA_ASSIGN_OR_RETURN(std::string text, fallback(d.error()));
  // The text table gives a connection's age, not its start, so the current time goes along: an age
  // of 40 seconds at 1700000000 gives a start of 1699999960.
  return ParseFlowsProc(text, base::time::Unix(::time(nullptr)));
}

std::string ProtoName(uint8_t proto) {
  switch (proto) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    case 47: return "gre";
    case 58: return "icmpv6";
    case 132: return "sctp";
    case 136: return "udplite";
    // A protocol without a name here is given as its decimal number, so 2 becomes "2".
    default: return std::to_string(proto);
  }
}

std::pair<bool, bool> Accounting() { return {isOne(acctPath), isOne(timestampPath)}; }

// Tries both settings even when the first fails, and reports all failures in one error. A setting
// that already reads 1 is not written, so a call with both on changes nothing and needs no write
// permission.
Error EnsureAccounting() {
  std::vector<std::string> failed;
  for (const std::string& path : {acctPath, timestampPath}) {
    if (isOne(path)) continue;
    if (Error err = base::fs::WriteFile(path, "1\n", 0644); !err.ok()) {
      failed.push_back(base::format::Format("%s: %v", path, err));
    }
  }
  if (failed.empty()) return Error();
  std::string joined;
  for (const std::string& f : failed) joined += (joined.empty() ? "" : "; ") + f;
  return Errorf("connection accounting could not be switched on: %s", joined);
}

}  // namespace zevra::conntrack

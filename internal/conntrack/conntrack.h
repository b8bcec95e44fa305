// The kernel's connection-tracking table: how full it is, how many
// connections each address started, and every connection with its
// counters, read by one netfilter-netlink dump per call and, where the
// kernel gives no netlink access, from /proc/net/nf_conntrack. Also the
// two kernel settings that make counters and start times available.
//
// Nothing is kept between calls, so every operation may run in several
// tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/time.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::conntrack {

using base::errors::Error;
using base::errors::Result;

struct Host {
  std::string Addr;
  int Connections = 0;
  void JsonFields(base::json::Fields& f);
  bool operator==(const Host&) const = default;
};

// One tracked connection; "orig" is the direction of its first packet.
struct Flow {
  uint32_t ID = 0;
  std::string Proto;
  std::string Src, Dst;
  uint16_t SPort = 0, DPort = 0;
  std::string RSrc, RDst;
  uint16_t RSPort = 0, RDPort = 0;
  std::string State;
  bool Replied = false;
  bool Assured = false;
  uint64_t BytesOrig = 0, BytesReply = 0;
  uint64_t PacketsOrig = 0, PacketsReply = 0;
  bool Counted = false;
  int64_t Start = 0;
  void JsonFields(base::json::Fields& f);
  bool operator==(const Flow&) const = default;
};

// The files read and written; settings so that tests use a tree of their
// own. Set before any task starts.
extern std::string tablePath;      // /proc/net/nf_conntrack
extern std::string acctPath;       // /proc/sys/net/netfilter/nf_conntrack_acct
extern std::string timestampPath;  // /proc/sys/net/netfilter/nf_conntrack_timestamp
extern std::string countPath;      // /proc/sys/net/netfilter/nf_conntrack_count
extern std::string maxPath;        // /proc/sys/net/netfilter/nf_conntrack_max

// Neither netlink nor the text file gives the table. Readers wrap it with
// the netlink failure; Is(err, ErrNoTable) still holds.
extern const Error ErrNoTable;

// The orig source address of every entry, and every entry as a Flow; the
// netlink dumps unless a test replaces them.
extern std::function<Result<std::vector<std::string>>()> dump;
extern std::function<Result<std::vector<Flow>>()> dumpFlows;

// Entries and limit; a missing file or one that holds no number reads 0.
Result<std::pair<int, int>> ReadCounts();
// Connections per orig source, busiest first; with prefixes, only
// sources beginning with one of the non-empty ones.
Result<std::vector<Host>> ReadHosts(const std::vector<std::string>& lan_prefixes);
Result<std::vector<Host>> ReadHostsKeep(const std::function<bool(std::string_view)>& keep);
// An address that parses, is none of own and lies in one of networks.
std::function<bool(std::string_view)> KeepOn(std::vector<base::net::Prefix> networks,
                                             std::vector<base::net::IP> own);
std::vector<Host> ParseHosts(std::string_view table, const std::vector<std::string>& lan_prefixes);
Result<std::vector<Flow>> ReadFlows();
std::vector<Flow> ParseFlowsProc(std::string_view table, base::time::Time now);
std::string ProtoName(uint8_t proto);
// Ends one tracked connection, found by its orig tuple (and its id, when
// it has one), so the next packet of it is judged afresh by the firewall.
// One that is gone already is no failure. TCP and UDP only.
Error Delete(const Flow& f);
// Whether accounting and time stamps are on.
std::pair<bool, bool> Accounting();
Error EnsureAccounting();

// ---- The pieces, for tests and benchmarks ----

// The payload of the first attribute of type t in a run of netlink
// attributes (flag bits masked off); none when absent.
std::optional<std::string_view> child(std::string_view attrs, uint16_t t);
// One dump entry (after its netlink header) as a Flow; none without a
// valid orig tuple.
std::optional<Flow> flowOf(std::string_view entry);
// The orig source address alone; empty when none.
std::string sourceOf(std::string_view entry);
// Splits the datagrams of a dump and hands each entry to fn: true when the
// dump ended (done, or an acknowledgement), an error for a kernel error
// code or a datagram that does not split.
Result<bool> dumpDatagram(std::string_view datagram, const std::function<void(std::string_view)>& fn);
std::vector<std::string> procSources(std::string_view table);
// The netlink request that deletes the entry of f; empty for a flow it
// cannot name (not TCP or UDP, or addresses that do not read).
std::string deleteRequest(const Flow& f, uint32_t seq);
std::vector<Host> sorted(const std::vector<std::pair<std::string, int>>& counts);

}  // namespace zevra::conntrack

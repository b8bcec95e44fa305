// Which network owns an address: a public IP-range-to-owner table (ranges,
// AS numbers, countries and owners' descriptions), kept on disk with the
// state of its downloads, loaded into sorted ranges and searched by
// halving. The table is fetched again once a week when the server says it
// changed; the one in use is replaced only by a download that loads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/http/client.h"
#include "internal/base/json/json.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/time.h"

namespace zevra::owners {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
using base::time::Time;

// The address a keeper without one downloads from: the public combined
// IPv4 and IPv6 table, gzip-compressed.
inline constexpr const char* kDefaultURL = "https://iptoasn.com/data/ip2asn-combined.tsv.gz";

struct Owner {
  uint32_t ASN = 0;
  std::string Name;
  std::string Country;  // two letters, or empty

  bool operator==(const Owner&) const = default;
  void JsonFields(base::json::Fields& f);
};

class Table {
 public:
  // The owner of the range holding addr; an IPv4-mapped address is looked
  // up as its IPv4 address.
  std::optional<Owner> Lookup(const base::net::IP& addr) const;
  // The ranges of both families.
  size_t Len() const { return v4_.size() + v6_.size(); }

 private:
  friend Result<std::shared_ptr<const Table>> Parse(const base::fs::LineReader::Source& in);
  struct u128 {
    uint64_t hi = 0, lo = 0;
    auto operator<=>(const u128&) const = default;
  };
  // Ranges of one owner share its entry, referred to by index.
  struct span4 {
    uint32_t first, last;
    int32_t who;
  };
  struct span6 {
    u128 first, last;
    int32_t who;
  };
  std::vector<span4> v4_;
  std::vector<span6> v6_;
  std::vector<Owner> owners_;
};

// The table from its uncompressed text: lines of first address, last
// address, AS number, country and description, separated by tabs. Lines
// that do not give a routed range of one family are skipped.
Result<std::shared_ptr<const Table>> Parse(const base::fs::LineReader::Source& in);
// The table from the gzip file at path, decompressed as it is read.
Result<std::shared_ptr<const Table>> Load(const std::string& path);

// What is known of the downloads, as "ip2asn.json" keeps it.
struct State {
  std::string ETag;
  std::string Modified;
  Time LastTry;  // in the machine's local zone
  Time LastOK;
  std::string LastError;
  int64_t Ranges = 0;

  void JsonFields(base::json::Fields& f);
};

class Keeper {
 public:
  std::string Dir;
  std::string URL;  // empty: kDefaultURL
  base::http::Client* Client = nullptr;  // none: a client of the keeper's own

  // Reads the state file and loads the table file. An error only when the
  // table file exists and does not load; the keeper then has no table.
  Error Open();
  std::optional<Owner> Lookup(const base::net::IP& addr);
  State Now();
  // Whether a download should be tried at now.
  bool Due(Time now);
  // One download attempt at now, recorded in the state and its file.
  // Callers run one at a time.
  Error Fetch(const Context& ctx, Time now);

 private:
  // Downloads into the table file; the new table, or none for a 304.
  Result<std::shared_ptr<const Table>> download(const Context& ctx, State& st, bool have_table);
  void writeState(const State& st);

  std::mutex mu_;  // guards table_ and state_
  std::shared_ptr<const Table> table_;
  State state_;
  std::unique_ptr<base::http::Client> own_;
};

// The owner's name as people read it: the brand after " - ", without the
// company form, and a name in capitals (an AS handle) in title case.
// Letters change case in ASCII and in the Latin blocks of Unicode.
std::string Short(const Owner& o);

}  // namespace zevra::owners

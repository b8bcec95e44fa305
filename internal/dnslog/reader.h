// The reader half of the query log: today's tally of questions and
// blocked answers, read incrementally. Each Look reads only what was
// appended since the previous one, and starts a new day when the keeper
// has started the file again (it is shorter than what was read, or its
// first bytes changed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::dnslog {

struct ClientCount {
  std::string client;
  int64_t n = 0;
  void JsonFields(base::json::Fields& f);
  bool operator==(const ClientCount&) const = default;
};

struct NameCount {
  std::string name;
  int64_t n = 0;
  std::vector<ClientCount> by;
  void JsonFields(base::json::Fields& f);
  bool operator==(const NameCount&) const = default;
};

struct Today {
  base::time::Time Started;  // zero when no marker was seen
  std::string Why;
  std::string First;  // "06:25", or empty
  int64_t Questions = 0;
  int64_t Blocked = 0;
  std::vector<NameCount> Top;
  std::vector<ClientCount> Asking;
};

// The bounds of one day's maps, whatever the log holds.
struct Limits {
  size_t clients = 2000;   // distinct asking clients
  size_t askers = 20000;   // names with a remembered last asker
  size_t blocked = 10000;  // distinct blocked names
};

// The tally since the file was started.
class Day {
 public:
  explicit Day(Limits limits = {}) : limits_(limits) {}

  // Tallies the lines of text (each ended by a newline or the text's end).
  void Feed(std::string_view text);
  std::vector<NameCount> TopBlocked(size_t n) const;
  std::vector<ClientCount> Asking(size_t n) const;

  base::time::Time Started;
  std::string Why;
  std::string First;
  int64_t Questions = 0;
  int64_t Blocked = 0;

 private:
  struct named {
    int64_t n = 0;
    std::map<std::string, int64_t> by;
  };
  void line(std::string_view l);

  Limits limits_;
  std::map<std::string, named> blocked_;
  std::map<std::string, int64_t> asking_;
  std::map<std::string, std::string> last_asker_;
  int64_t lines_ = 0;
};

// The map as a list, highest count first, equal counts by key, cut to n.
std::vector<ClientCount> top(const std::map<std::string, int64_t>& m, size_t n);

// The first 256 bytes of the file, fewer when it is shorter, nothing when
// it cannot be opened.
std::string readHead(const std::string& path);

class Reader {
 public:
  explicit Reader(std::string path, Limits limits = {}, size_t read_most = 67108864)
      : Path(std::move(path)), limits_(limits), read_most_(read_most) {}

  // Reads what is new, then the day's figures with the topN most blocked
  // names and the askN clients that asked most.
  base::errors::Result<Today> Look(size_t topN, size_t askN);

  const std::string Path;

 private:
  Limits limits_;
  size_t read_most_;
  std::mutex mu_;
  std::optional<Day> day_;
  int64_t offset_ = 0;
  std::string part_;
  std::string head_;
};

}  // namespace zevra::dnslog

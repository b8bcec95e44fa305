// The bound on the audit rows that input from beyond the household can
// cause: refused sign-ins, which anyone who reaches the machine may send as
// fast as it answers, and the refusals of what a sharing machine reports.
// Within one round (a minute of the server's, or one exchange with a peer)
// the first few rows are written as they come. Past those, each is only
// counted, by its action and result, by its cause (the row's detail) and by
// where it came from, and the round's end writes one row per action and
// result that carries the counts. What a round keeps is bounded as well:
// past a number of sources, or of causes, the rest are counted together.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time/time.h"
#include "internal/store/store.h"

namespace zevra::api {

using base::time::Time;

// Where a caller's refusals are counted: an IPv4 address as itself, an
// IPv6 address by its /64 (one network, whose owner may fill it with
// addresses at will); any other text as it stands.
std::string auditSource(std::string_view addr);

// The details of the summary rows begin with this.
inline constexpr std::string_view kHeldBack = "held back ";

class auditBound {
 public:
  // The rows a round writes as they come.
  explicit auditBound(int free_rows) : free_(free_rows) {}

  // Whether e may be written as it stands; when not, it was counted under
  // source.
  bool admit(const store::AuditEntry& e, std::string_view source);
  // The summary rows of what this round held back, one per action and
  // result (none when nothing was), stamped at; a new round begins.
  std::vector<store::AuditEntry> close(Time at);
  // The rows held back in this round so far.
  int64_t heldBack() const { return held_back_; }

  // The most sources and causes one action keeps apart, and the most of
  // each a summary names.
  static constexpr size_t kKeptSources = 256;
  static constexpr size_t kKeptCauses = 16;
  static constexpr size_t kNamedSources = 8;
  static constexpr size_t kNamedCauses = 4;

 private:
  struct counts {
    int64_t total = 0;
    std::map<std::string, int64_t> sources;
    int64_t other_sources = 0;
    std::map<std::string, int64_t> causes;
    int64_t other_causes = 0;
  };
  const int free_;
  int written_ = 0;
  int64_t held_back_ = 0;
  // By action, then result.
  std::map<std::pair<std::string, std::string>, counts> held_;
};

}  // namespace zevra::api

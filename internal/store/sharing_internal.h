// The content comparisons and small rules of account sharing, shared by
// the merge, the clash resolutions and their tests; not for other
// components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"

namespace zevra::store {

// Same description and the same grants, in any order. Names, the built-in
// flag and stamps do not count.
bool sameRole(const SharedRole& a, const SharedRole& b);
// Same content. Without with_home the Home member and the NT hash do not
// count; stamps and Updated never do.
bool sameAccount(const SharedAccount& a, const SharedAccount& b, bool with_home);
// Two raw JSON texts mean the same; texts that do not parse compare by
// their bytes, and an empty text equals only another empty one.
bool jsonEqual(std::string_view a, std::string_view b);
std::vector<std::string> sortedCopy(std::vector<std::string> v);
// Whether a grant from another machine may be stored.
bool validGrant(std::string_view g);
// Why a version made too far ahead of this machine's clock is refused.
std::string aheadWhat(const Stamp& v);

// How far ahead of this machine's clock another machine's stamp may lie.
inline constexpr int64_t kAheadLimitMs = 24 * 3600 * 1000;
// The largest Home member taken from another machine.
inline constexpr size_t kMaxHomeBytes = 16384;

}  // namespace zevra::store

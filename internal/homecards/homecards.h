// The home cards only a module program builds (zevra-api builds the
// others itself from what it knows).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/http/message.h"
#include "internal/cards/cards.h"

namespace zevra::homecards {

// Whether a /cards request asks for the card id: an absent or empty "ids"
// asks for every card, else the first value's comma-separated pieces are
// compared exactly.
bool Wants(const base::http::Request& r, std::string_view id);

// The "dns" card from the resolver's figures; problem is the statistics
// reader's, empty when the figures are fresh.
cards::Card DNS(int64_t queries, int64_t cache_size, const std::string& problem, double hit_rate);

}  // namespace zevra::homecards

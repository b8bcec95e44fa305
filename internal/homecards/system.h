// The system module's "status" card.
#pragma once

#include "internal/cards/cards.h"
#include "internal/sysinfo/sysinfo.h"

namespace zevra::homecards {

// The processor load with memory and the fullest disk beside it; "bad"
// once a disk is 90 % full.
cards::Card Status(const sysinfo::Report& r);

}  // namespace zevra::homecards

// The NAS module's cards: "disks", whether the disks and mirrors are well,
// and "shares", who uses the shares now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/time/time.h"
#include "internal/cards/cards.h"

namespace zevra::homecards {

// One NAS disk as the card sees it.
struct NASDisk {
  std::string Name;
  bool Mounted = false;
  bool Mirror = false;  // a two-disk mirror
  int64_t Missing = 0;  // the mirror's absent disks
  std::string Op;       // the mirror work under way
  int64_t Copied = 0;   // per cent of it done
  int64_t Errors = 0;   // read and write errors
  int64_t Damaged = 0;  // damaged copies the last check left unrepaired
  int64_t Bytes = 0;
  int64_t Free = 0;
};

// One user connected to the shares from one machine.
struct ShareSession {
  std::string User;
  std::string Machine;
  std::vector<std::string> Shares;  // the shares open
  base::time::Time Since;
  void JsonFields(base::json::Fields& f) {
    f("user", User);
    f("machine", Machine);
    f("shares", Shares);
    f("since", Since);
  }
};

cards::Card Disks(const std::vector<NASDisk>& disks);
cards::Card Shares(int64_t shares, const std::vector<ShareSession>& sessions);
// The cards for a broker that did not answer.
cards::Card DisksNotReporting();
cards::Card SharesNotReporting();

}  // namespace zevra::homecards

// The accountant: keeps the "zevra_acct" table loaded for the current set
// of household addresses and reads its counters back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/log/log.h"

namespace zevra::netmod {

class accountant {
 public:
  using Counts = std::pair<std::map<std::string, uint64_t>, std::map<std::string, uint64_t>>;

  // nft is the command that runs nft (a setting, so tests can run it in a
  // namespace of their own).
  explicit accountant(base::log::Logger logger, std::vector<std::string> nft = {"nft"})
      : logger_(std::move(logger)), nft_(std::move(nft)) {}

  // Loads the table when the set of addresses differs from the loaded one.
  // A refused list or a failed load stops accounting for good; a load cut
  // short because ctx ended (a client that hung up) does not, and the next
  // call tries again.
  void reconcile(const base::context::Context& ctx, const std::vector<std::string>& addresses);
  // Whether counts exist: enabled and loaded.
  bool running();
  // Bytes in and out by address, or nothing when no counts are available.
  std::optional<Counts> read(const base::context::Context& ctx, const std::vector<std::string>& addresses);

 private:
  std::mutex mu_;  // held across a load, so loads never overlap
  std::string lastNFT_;
  std::chrono::system_clock::time_point since_{};
  bool disabled_ = false;
  base::log::Logger logger_;
  const std::vector<std::string> nft_;
};

}  // namespace zevra::netmod

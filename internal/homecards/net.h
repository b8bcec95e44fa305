// The network module's cards: how full the connection table is, whether
// the line out works, and the bytes per second through each interface,
// with the two small samplers behind them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/cards/cards.h"

namespace zevra::homecards {

// A problem text replaces the figures (the table cannot be read, or the
// kernel tracks nothing); the sparkline shows from two points on.
cards::Card Connections(int64_t count, int64_t limit, const std::string& problem,
                        const std::vector<double>& sparkline);
cards::Card Internet(bool reachable, const std::string& target, const std::string& detail);
// rates: interface name to (received, sent) bytes per second.
cards::Card Traffic(double at, const std::map<std::string, std::pair<double, double>>& rates, const std::string& wan,
                    const std::vector<std::string>& choices);

// A short history of numbers, oldest first.
class Spark {
 public:
  int Keep = 0;  // 0 or less: 40
  // Appends v and gives a copy of what is kept.
  std::vector<double> Add(double v);

 private:
  std::mutex mu_;
  std::vector<double> vals_;
};

// Byte rates from counters read whenever a card is asked for. A rate needs
// two readings less than 5 s apart with neither counter gone down, so a
// request after a pause starts afresh instead of averaging over the pause.
class Rates {
 public:
  // counters: name to (received, sent); at in seconds.
  std::map<std::string, std::pair<double, double>> Sample(const std::map<std::string, std::pair<double, double>>& counters,
                                                          double at);

 private:
  struct reading {
    double rx = 0, tx = 0, at = 0;
  };
  std::mutex mu_;
  std::map<std::string, reading> prev_;
};

}  // namespace zevra::homecards

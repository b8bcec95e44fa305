// A stand-in for the broker's pause verbs on a StandinBroker: it keeps one
// pause per address as the broker does, with the caller's user name as who
// set it, so tests of the household side see their pauses land and end.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/testsupport/standin_broker.h"

namespace zevra::testsupport {

class StandinPauses {
 public:
  struct Pause {
    std::string mac;
    std::string until;  // RFC 3339 as sent; empty: until resumed
    std::string at;
    std::string by;
    int64_t person = 0;
  };

  // Answers core.pause.state, core.pause.set and core.pause.clear on b.
  explicit StandinPauses(StandinBroker& b);

  // Whether the machine routes the household's traffic.
  void setAvailable(bool available);
  // Sets a pause as if a caller had.
  void put(Pause p);
  std::map<std::string, Pause> all();
  // Forgets every pause.
  void clear();
  // The pause of mac, or one with an empty mac when there is none.
  Pause of(const std::string& mac);

 private:
  std::mutex mu_;
  bool available_ = true;
  std::map<std::string, Pause> pauses_;
};

}  // namespace zevra::testsupport

/*
 * Decodes ip's neighbour listing into Neighbor records, keeping the first state of each, and
 * decides which of them count as present.
 */
#include "internal/base/json/json.h"
#include "internal/linuxnetinfo/linuxnetinfo.h"

namespace zevra::linuxnetinfo {

namespace json = base::json;

namespace {

struct neighJSON {
  std::string dst, dev, lladdr;
  std::vector<std::string> state;
  void JsonFields(json::Fields& f) {
    f("dst", dst);
    f("dev", dev);
    f("lladdr", lladdr);
    f("state", state);
  }
};

}  // namespace

// An empty State passes, and so does STALE; a neighbour is ruled out by a missing link-layer
// address or by one of these three states.
bool Neighbor::Present() const {
  return !LLAddr.empty() && State != "NOARP" && State != "FAILED" && State != "INCOMPLETE";
}

void Neighbor::JsonFields(json::Fields& f) {
  f("addr", Addr);
  f("interface", Interface);
  f("lladdr", LLAddr, json::kOmitEmpty);
  f("state", State);
}

Result<std::vector<Neighbor>> ParseNeighShow(std::string_view text) {
  auto records = json::Decode<std::vector<neighJSON>>(text);
  if (!records.ok()) return records.error();
  std::vector<Neighbor> out;
  for (const neighJSON& r : *records) {
    // Calling front() on an empty list is undefined, hence the test.
    out.push_back(Neighbor{r.dst, r.dev, r.lladdr, r.state.empty() ? "" : r.state.front()});
  }
  return out;
}

}  // namespace zevra::linuxnetinfo

#include "internal/sysmod/sysmod.h"

#include <gtest/gtest.h>

namespace zevra::sysmod {
namespace {

TEST(UnitName, OnlyTheUnitsOfApps) {
  auto names = [](const std::string& id) { return id == "media" ? std::string("Media Box") : std::string(); };
  struct Case {
    std::string unit, name;
  };
  for (const Case& c : std::vector<Case>{
           {"zevra-media.service", "Media Box"},
           {"zevra-media", "Media Box"},
           {"zevra-other.service", ""},  // no such app
           {"zevra-api.service", ""},    // the system's own programs
           {"media.service", ""},
           {"zevra-media.socket", ""},  // only a service is an app's
           {"my-zevra-media.service", ""},
           {".service", ""},
       }) {
    EXPECT_EQ(unitName(c.unit, names), c.name) << c.unit;
  }
}

}  // namespace
}  // namespace zevra::sysmod

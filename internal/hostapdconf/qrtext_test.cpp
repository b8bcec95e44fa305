/*
 * Compares whole QR texts with expected ones: an empty passphrase, values with nothing to escape,
 * and values holding quotes, commas, semicolons, colons and backslashes.
 */
#include <gtest/gtest.h>

#include "internal/hostapdconf/hostapdconf.h"

namespace zevra::hostapdconf {
namespace {

TEST(QRText, Escapes) {
  struct Case {
    const char* ssid;
    const char* pass;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"a:b", "", R"(WIFI:T:WPA;S:a\:b;P:;;)"},
           {"Home", "s3cret", "WIFI:T:WPA;S:Home;P:s3cret;;"},
           {R"(x;y,z"\)", R"(\;)", R"(WIFI:T:WPA;S:x\;y\,z\"\\;P:\\\;;;)"},
       }) {
    EXPECT_EQ(QRText(c.ssid, c.pass), c.want) << c.ssid;
  }
}

}  // namespace
}  // namespace zevra::hostapdconf

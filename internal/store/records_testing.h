// The fixture of the tests of this machine's own records: the store's
// fixture run in a zone two hours east of UTC, so that a time read back in
// the wrong zone shows.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "internal/base/json/json.h"
#include "internal/base/time/time.h"
#include "internal/store/store_testing.h"

namespace zevra::store {

class RecordsTest : public StoreTest {
 public:
  static constexpr int kLocalOffset = 2 * 3600;

  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "XST-2", 1);
    zevra::base::time::ReloadLocalZone();
    StoreTest::SetUp();
  }
  void TearDown() override {
    StoreTest::TearDown();
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    zevra::base::time::ReloadLocalZone();
  }

  template <class T>
  static std::string JSON(const T& v) {
    Result<std::string> s = base::json::Marshal(v);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.value_or("");
  }

  // The text of a failure, empty for none.
  static std::string Said(const Error& err) { return !err.ok() ? err.message() : std::string(); }

  int64_t Count(const std::string& table) { return Int("SELECT COUNT(*) FROM " + table); }

 private:
  std::optional<std::string> saved_tz_;
};

}  // namespace zevra::store

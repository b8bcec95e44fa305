// Names given to far ends of connections.
#include <string>
#include <vector>

#include "internal/store/records_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Set stamps each call with the fixture's now_, so a test moves the clock by assigning now_ before
// the call; SetFarName takes the time as an argument.
class FarNamesTest : public RecordsTest {
 public:
  Error Set(const std::string& key, const std::string& name, const std::string& by = "ann") {
    return S().SetFarName(ctx_, key, name, by, now_);
  }
  Time now_ = base::time::Unix(kStart + 30);
};

// Builds lengths in whole characters: one 名 is three bytes in UTF-8, so 40 of them are 120 bytes
// and still pass. The name limit counts code points, while the key limit counts bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// The cases run in order against one table, so rows stored by earlier cases are still there for
// the final count.
TEST_F(FarNamesTest, KeysAndNames) {
  struct {
    std::string what, key, name;
    bool ok;
    std::string stored_key, stored_name;
  } cases[] = {
      {"only the prefix (5 bytes)", "name:", "x", false, "", ""},
      {"the prefix and one byte", "name:a", "x", true, "name:a", "x"},
      {"an address key", "addr:192.0.2.7", "printer", true, "addr:192.0.2.7", "printer"},
      {"300 bytes", "name:" + std::string(295, 'k'), "x", true, "name:" + std::string(295, 'k'), "x"},
      {"301 bytes", "name:" + std::string(296, 'k'), "x", false, "", ""},
      {"another prefix", "host:example.test", "x", false, "", ""},
      {"a prefix in capitals", "NAME:example.test", "x", false, "", ""},
      {"blanks around the key", "  name:b.test\t", "x", true, "name:b.test", "x"},
      {"the key is measured after trimming", " name: ", "x", false, "", ""},
      {"40 characters of a non-Latin script", "name:c.test", Repeat("名", 40), true, "name:c.test", Repeat("名", 40)},
      {"41 of them", "name:d.test", Repeat("名", 41), false, "", ""},
      {"a tab", "name:e.test", "Kitchen\tTV", false, "", ""},
      {"a line feed", "name:e.test", "Kitchen\nTV", false, "", ""},
      {"a carriage return", "name:e.test", "Kitchen\rTV", false, "", ""},
      {"other control characters pass", "name:f.test", "a\x01z", true, "name:f.test", "a\x01z"},
      {"blanks around the name", "name:g.test", "  Kitchen TV  ", true, "name:g.test", "Kitchen TV"},
      {"an empty name with a bad key", "ftp:x", "", false, "", ""},
      {"an empty name for a key without one", "name:h.test", "   ", true, "", ""},
  };
  // SetFarName checks the key before it looks at the name, so "ftp:x" with an empty name is
  // refused instead of being taken as a removal.
  for (const auto& c : cases) {
    Error err = Set(c.key, c.name);
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(err, ErrFarName)) << c.what << ": " << Said(err);
      EXPECT_EQ(Said(err), "a far end's name is 1 to 40 characters, for a key of name: or addr:") << c.what;
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.message();
    // An empty stored_key marks the removal case: deleting a name that was never given succeeds
    // and leaves no row to read.
    if (!c.stored_key.empty()) {
      EXPECT_EQ(Text("SELECT name FROM far_names WHERE key = ?", {c.stored_key}), c.stored_name) << c.what;
    }
  }
  // Nine cases pass as refused without leaving a row; the seven rows are name:a, the address, the
  // 300-byte key, and b, c, f and g.
  EXPECT_EQ(Count("far_names"), 7);
}

TEST_F(FarNamesTest, NamingAgainReplacesAndAnEmptyNameRemoves) {
  ASSERT_TRUE(Set("name:tv.test", "TV", "ann").ok());
  now_ = base::time::Unix(kStart + 90);
  // An empty giver overwrites the earlier one too, so the upsert does not mix old and new fields,
  // and the JSON drops set_by.
  ASSERT_TRUE(Set("name:tv.test", "Telly", "").ok());
  ASSERT_TRUE(Set("addr:192.0.2.9", "NAS", "bob").ok());
  Result<std::map<std::string, FarName>> all = S().FarNames(ctx_);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  const FarName& tv = all->at("name:tv.test");
  EXPECT_EQ(tv.Name, "Telly");
  EXPECT_EQ(tv.SetBy, "");
  EXPECT_EQ(tv.SetAt.Unix(), kStart + 90);
  // FarNames does not convert to UTC: 90 seconds past midnight UTC reads 02:01:30 at the +02:00
  // offset.
  EXPECT_EQ(tv.SetAt.ZoneOffset(), kLocalOffset);
  EXPECT_EQ(JSON(tv), "{\"key\":\"name:tv.test\",\"name\":\"Telly\",\"set_at\":\"2026-01-01T02:01:30+02:00\"}");
  EXPECT_EQ(JSON(all->at("addr:192.0.2.9")),
            "{\"key\":\"addr:192.0.2.9\",\"name\":\"NAS\",\"set_by\":\"bob\","
            "\"set_at\":\"2026-01-01T02:01:30+02:00\"}");

  // The key is trimmed before the DELETE as well, so the padded form still finds its row.
  ASSERT_TRUE(Set(" name:tv.test ", "").ok());
  all = S().FarNames(ctx_);
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(std::vector<std::string>{all->begin()->first}, ElementsAre("addr:192.0.2.9"));
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace zevra::store

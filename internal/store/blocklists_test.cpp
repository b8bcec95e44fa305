// DNS blocklist records and their download bookkeeping.
#include <string>
#include <vector>

#include "internal/store/records_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tests drive the store through its public methods and read each record back, mostly with Get.
// Time stands still unless a test advances it, which makes the stored times exact numbers. The
// download test runs its steps on one record, so each step starts from what the one before it
// left.
class BlocklistsTest : public RecordsTest {
 public:
  // A missing record is noted as a failure and gives an empty one, so the checks after it can
  // still run.
  store::Blocklist Get(const std::string& id) {
    Result<store::Blocklist> b = S().Blocklist(ctx_, id);
    EXPECT_TRUE(b.ok()) << id << ": " << b.error().message();
    return b.value_or(store::Blocklist{});
  }
};

TEST_F(BlocklistsTest, ListsAddedInOneSecondKeepTheirOrder) {
  // The clock does not move between the three, so their added times are equal. The ids are out of
  // alphabetical order, so sorting by id or name would put alpha first and fail.
  for (const char* id : {"zeta", "alpha", "mid"}) {
    ASSERT_TRUE(S().AddBlocklist(ctx_, id, std::string("List ") + id, std::string("https://lists.test/") + id).ok());
  }
  Result<std::vector<store::Blocklist>> list = S().Blocklists(ctx_);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const store::Blocklist& b : *list) ids.push_back(b.ID);
  EXPECT_THAT(ids, ElementsAre("zeta", "alpha", "mid"));

  // Never tried: both times are the zero instant, written, not left out;
  // the validators are never written.
  store::Blocklist b = (*list)[0];
  // No flag was passed to AddBlocklist, and a list is on by default.
  EXPECT_TRUE(b.Enabled);
  EXPECT_EQ(b.Added.Unix(), kStart);
  EXPECT_EQ(b.Added.ZoneOffset(), 0);
  EXPECT_EQ(JSON(b),
            "{\"id\":\"zeta\",\"name\":\"List zeta\",\"url\":\"https://lists.test/zeta\",\"enabled\":true,"
            "\"last_try\":\"0001-01-01T00:00:00Z\",\"last_ok\":\"0001-01-01T00:00:00Z\",\"names\":0,"
            "\"added\":\"2026-01-01T00:00:00Z\"}");
}

TEST_F(BlocklistsTest, AnIdIsAddedOnceAndFoundExactly) {
  ASSERT_TRUE(S().AddBlocklist(ctx_, "ads", "Ads", "https://lists.test/ads").ok());
  // The second add must be refused without touching the URL of the first.
  Error dup = S().AddBlocklist(ctx_, "ads", "Other", "https://elsewhere.test/");
  EXPECT_TRUE(isUnique(dup)) << dup.message();
  EXPECT_EQ(Get("ads").URL, "https://lists.test/ads");

  // Differs from the stored id only in case, and must not be found.
  Result<store::Blocklist> miss = S().Blocklist(ctx_, "ADS");
  EXPECT_TRUE(errors::Is(miss.error(), ErrNoBlocklist));
  EXPECT_EQ(miss.error().message(), "no such blocklist");

  EXPECT_TRUE(S().SetBlocklistEnabled(ctx_, "ads", false).ok());
  EXPECT_FALSE(Get("ads").Enabled);
  EXPECT_TRUE(S().SetBlocklistEnabled(ctx_, "ads", true).ok());
  EXPECT_TRUE(Get("ads").Enabled);
  // Switching an unknown id is accepted without an error.
  EXPECT_TRUE(S().SetBlocklistEnabled(ctx_, "nothing", false).ok());
  EXPECT_TRUE(S().RemoveBlocklist(ctx_, "ads").ok());
  // The same removal again finds no row and still succeeds.
  EXPECT_TRUE(S().RemoveBlocklist(ctx_, "ads").ok());
  EXPECT_TRUE(S().Blocklists(ctx_)->empty());

  // An offered list is added off in the one statement.
  ASSERT_TRUE(S().AddBlocklist(ctx_, "offered", "Offered", "https://lists.test/o", false).ok());
  EXPECT_FALSE(Get("offered").Enabled);
}

TEST_F(BlocklistsTest, DownloadsMoveTheTimesAndKeepWhatIsStillLoaded) {
  ASSERT_TRUE(S().AddBlocklist(ctx_, "ads", "Ads", "https://lists.test/ads").ok());
  // The order of the steps matters. Each comes a minute after the last, so try_at is 60 times the
  // step's position, while ok_at stands still on a failure: after step two they are 120 and 60.
  struct {
    const char* what;
    int kind;  // 0 good, 1 failed, 2 unchanged
    int64_t names;
    const char* etag;
    // Expected: seconds after the start of last_try and last_ok (-1 for
    // never), the error, the name count and validators.
    int64_t try_at, ok_at;
    const char* error;
    int64_t want_names;
    const char* want_etag;
  } steps[] = {
      {"good", 0, 41000, "\"v1\"", 60, 60, "", 41000, "\"v1\""},
      {"failed", 1, 0, "", 120, 60, "fetch: 503 Service Unavailable", 41000, "\"v1\""},
      {"unchanged", 2, 0, "", 180, 180, "", 41000, "\"v1\""},
      {"failed again", 1, 7, "\"x\"", 240, 180, "fetch: 503 Service Unavailable", 41000, "\"v1\""},
      {"good again", 0, 39000, "\"v2\"", 300, 300, "", 39000, "\"v2\""},
  };
  for (const auto& st : steps) {
    Advance(base::time::kMinute);
    Error err;
    if (st.kind == 2) {
      err = S().RecordUnchanged(ctx_, "ads");
    } else {
      // The second failure also passes a count of 7 and a validator, which must not reach the
      // record: 41000 and "v1" stay.
      Error fetch = st.kind == 1 ? base::errors::New("fetch: 503 Service Unavailable") : Error();
      err = S().RecordFetch(ctx_, "ads", st.names, st.etag, std::string("mod ") + st.etag, fetch);
    }
    ASSERT_TRUE(err.ok()) << st.what << ": " << err.message();
    store::Blocklist b = Get("ads");
    EXPECT_EQ(b.LastTry.Unix() - kStart, st.try_at) << st.what;
    EXPECT_EQ(b.LastOK.Unix() - kStart, st.ok_at) << st.what;
    EXPECT_EQ(b.LastOK.ZoneOffset(), 0) << st.what;
    EXPECT_EQ(b.LastError, st.error) << st.what;
    EXPECT_EQ(b.Names, st.want_names) << st.what;
    EXPECT_EQ(b.ETag, st.want_etag) << st.what;
    // RecordFetch was given this text built from the step's etag, so the expected one follows
    // want_etag and must survive failures in the same way.
    EXPECT_EQ(b.Modified, std::string("mod ") + st.want_etag) << st.what;
    // The last_error key appears in the JSON only while there is an error to show.
    EXPECT_EQ(JSON(b).find("last_error") != std::string::npos, *st.error != '\0') << st.what;
  }
  // An id without a record: nothing to note, and no failure.
  EXPECT_TRUE(S().RecordFetch(ctx_, "none", 1, "", "", Error()).ok());
  EXPECT_TRUE(S().RecordUnchanged(ctx_, "none").ok());
  // Five steps of one minute end at 00:05:00, and the two calls for the unknown id have not
  // changed this record.
  EXPECT_THAT(JSON(Get("ads")), HasSubstr("\"last_try\":\"2026-01-01T00:05:00Z\""));
}

}  // namespace
}  // namespace zevra::store

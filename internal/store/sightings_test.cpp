// When each device was first and last seen.
#include <map>
#include <string>
#include <vector>

#include "internal/store/records_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;
using Texts = std::map<std::string, std::string>;

// Sightings are written through RecordDevicesSeen, but Row reads the table directly, so what is
// stored gets checked without relying on DevicesSeen.
class SightingsTest : public RecordsTest {
 public:
  Result<Sighted> See(const std::vector<std::string>& macs, const Texts& addrs = {}, const Texts& ifaces = {},
                      const Texts& names = {}) {
    return S().RecordDevicesSeen(ctx_, macs, addrs, ifaces, names);
  }
  // Times come back as seconds after kStart, so a row made at the start and seen a minute later
  // begins "0 60". In SQL, joining a NULL makes the whole text NULL, hence the COALESCE on name.
  std::string Row(const std::string& mac) {
    return Text("SELECT (first_ts - ?) || ' ' || (last_ts - ?) || ' ' || last_addr || ' ' || last_iface || ' ' || "
                "COALESCE(name, '<null>') FROM net_device_seen WHERE mac = ?",
                {kStart, kStart, mac});
  }
};

constexpr const char* kA = "aa:bb:cc:00:00:01";
constexpr const char* kB = "aa:bb:cc:00:00:02";

TEST_F(SightingsTest, OneRowPerCleanMacAndTheFirstBatchIsTold) {
  // Five entries make two rows: the first trims and lower-cases to kA, the second then repeats it,
  // and the last two are blank. The address is found because its key is already in the cleaned
  // form.
  Result<Sighted> first = See({"  AA:BB:CC:00:00:01 ", kA, kB, "", "  "}, {{kA, "192.168.1.5"}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->wasEmpty);
  EXPECT_THAT(first->added, ElementsAre(kA, kB));
  EXPECT_EQ(Count("net_device_seen"), 2);
  // The two trailing blanks are an empty interface and an empty name; the name is stored as empty
  // text, not NULL.
  EXPECT_EQ(Row(kA), "0 0 192.168.1.5  ");

  Advance(base::time::kMinute);
  Result<Sighted> second = See({kB, "aa:bb:cc:00:00:03"});
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->wasEmpty);
  EXPECT_THAT(second->added, ElementsAre("aa:bb:cc:00:00:03"));
}

TEST_F(SightingsTest, ASightingKeepsWhatItDoesNotSay) {
  // The steps build on one another: each starts from the row the one before left, 60 seconds
  // later, so their order matters.
  struct {
    const char* what;
    Texts addrs, ifaces, names;
    std::string row;  // first and last time from the start, address, interface, name
  } steps[] = {
      {"first, with everything", {{kA, "192.168.1.5"}}, {{kA, "br0"}}, {{kA, "laptop"}}, "0 0 192.168.1.5 br0 laptop"},
      {"nothing said", {}, {}, {}, "0 60 192.168.1.5 br0 laptop"},
      {"empty texts said", {{kA, ""}}, {{kA, ""}}, {{kA, ""}}, "0 120 192.168.1.5 br0 laptop"},
      {"a new name", {}, {}, {{kA, "ann-laptop"}}, "0 180 192.168.1.5 br0 ann-laptop"},
      {"a new address and interface", {{kA, "10.0.0.9"}}, {{kA, "wg0"}}, {}, "0 240 10.0.0.9 wg0 ann-laptop"},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(See({kA}, st.addrs, st.ifaces, st.names).ok()) << st.what;
    EXPECT_EQ(Row(kA), st.row) << st.what;
    Advance(base::time::kMinute);
  }
}

TEST_F(SightingsTest, AnEmptyListNeverTouchesTheDatabase) {
  auto [ctx, cancel] = base::context::WithCancel(ctx_);
  cancel();
  // The empty list returns before begin(ctx), so the cancelled context is not consulted and
  // wasEmpty stays false because no rows were counted.
  Result<Sighted> none = S().RecordDevicesSeen(ctx, {}, {}, {}, {});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->wasEmpty);
  EXPECT_TRUE(none->added.empty());
}

TEST_F(SightingsTest, AFailedBatchStoresNothingOfIt) {
  ASSERT_TRUE(See({kA}).ok());
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the earlier
  // writes vanish only because the batch never commits.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON net_device_seen WHEN NEW.mac = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Advance(base::time::kMinute);
  // "BAD" goes last, after kB's insert and kA's update have run. One row and a last time of 0, not
  // 60, show both undone.
  Result<Sighted> r = See({kB, kA, "BAD"});
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_EQ(Count("net_device_seen"), 1);
  EXPECT_EQ(Row(kA), "0 0   ");
}

TEST_F(SightingsTest, ListedMostRecentFirstThenByMacInUTC) {
  ASSERT_TRUE(See({kB, kA}).ok());
  Advance(base::time::kSecond);
  ASSERT_TRUE(See({"aa:bb:cc:00:00:09", "aa:bb:cc:00:00:08"}, {}, {}, {{"aa:bb:cc:00:00:08", "tv"}}).ok());
  // A row from before devices had names.
  Exec("INSERT INTO net_device_seen (mac, first_ts, last_ts) VALUES ('aa:bb:cc:00:00:00', ?, ?)",
       {kStart - 10, kStart - 5});
  Result<std::vector<store::DeviceSeen>> list = S().DevicesSeen(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> macs;
  for (const store::DeviceSeen& d : *list) macs.push_back(d.MAC.substr(15));
  // 08 and 09 were seen at second 1, 01 and 02 at 0, and 00 at -5; equal times fall back to MAC
  // order.
  EXPECT_THAT(macs, ElementsAre("08", "09", "01", "02", "00"));
  // The stored name is NULL here, which the query in DevicesSeen turns into empty text.
  EXPECT_EQ((*list)[4].Name, "");
  EXPECT_EQ((*list)[0].LastSeen.Unix(), kStart + 1);
  EXPECT_EQ((*list)[0].LastSeen.ZoneOffset(), 0);
  EXPECT_EQ(JSON((*list)[0]),
            "{\"mac\":\"aa:bb:cc:00:00:08\",\"first_seen\":\"2026-01-01T00:00:01Z\","
            "\"last_seen\":\"2026-01-01T00:00:01Z\",\"name\":\"tv\"}");
}

}  // namespace
}  // namespace zevra::store

/*
 * Pins the JSON form in which a Ruleset is stored: the order of the keys, which ones are left out,
 * and how text is read back. json::Marshal writes, json::Decode builds a new model, and
 * json::Unmarshal reads over one that already holds values. Mode takes no part in the text in
 * either direction.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json/json.h"
#include "internal/nftconf/nftconf.h"
#include "internal/nftconf/render_test_models.h"

namespace zevra::nftconf {
namespace {

namespace json = base::json;

// The whole text is compared, so a renamed, moved or added key fails here. False booleans and an
// empty custom are written, while a rule's or forward's empty strings, such as a missing from, are
// left out.
TEST(JSON, KeysInOrderOptionalOnesLeftOut) {
  Ruleset rs = testmodels::Example();
  rs.Mode = "host";  // never stored
  auto text = json::Marshal(rs);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text,
            "{\"version\":1,\"table_name\":\"filter\",\"forward_policy\":\"drop\",\"log_blocked\":false,"
            "\"sets\":[{\"name\":\"zevra_blocklist\",\"type\":\"ipv4_addr\",\"entries\":[\"198.51.100.0/24\"]}],"
            "\"rules\":["
            "{\"id\":\"ssh\",\"action\":\"accept\",\"chain\":\"input\",\"quick\":false,\"log\":false,\"in\":\"br0\","
            "\"proto\":\"tcp\",\"port\":\"22\",\"label\":\"secure shell\"},"
            "{\"id\":\"blocklist\",\"action\":\"drop\",\"chain\":\"input\",\"quick\":false,\"log\":true,"
            "\"from\":\"@zevra_blocklist\"},"
            "{\"id\":\"fwd_web\",\"action\":\"accept\",\"chain\":\"forward\",\"quick\":false,\"log\":false,"
            "\"proto\":\"tcp\",\"to\":\"192.168.1.10\",\"port\":\"80\"}],"
            "\"nat\":[{\"id\":\"web\",\"kind\":\"forward\",\"in\":\"eth0\",\"proto\":\"tcp\",\"port\":\"8080\","
            "\"to\":\"192.168.1.10\",\"to_port\":\"80\",\"label\":\"web server\"}],"
            "\"custom\":\"\"}");
}

// ShareConnection has three states: true, false and unset, and only the unset one drops the key.
// An empty nat list is dropped too, whereas empty sets and rules are written as [].
TEST(JSON, SharingFalseIsWrittenAbsentIsNot) {
  Ruleset rs;
  rs.ShareConnection = false;
  rs.ZevraPort = 443;
  rs.SSHPort = 22;
  auto text = json::Marshal(rs);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"version\":0,\"table_name\":\"\",\"forward_policy\":\"\",\"log_blocked\":false,\"sets\":[],"
            "\"rules\":[],\"share_connection\":false,\"zevra_port\":443,\"ssh_port\":22,\"custom\":\"\"}");
  rs.ShareConnection.reset();
  EXPECT_EQ(json::Marshal(rs)->find("share_connection"), std::string::npos);
}

TEST(JSON, RoundTrip) {
  for (Ruleset rs : {testmodels::Example(), DayZero(0, 0, "br0"), HostWith(0, 0, {}, {}, {}).first}) {
    // Mode would not survive the trip, and the comparison below would then fail.
    rs.Mode.clear();
    auto text = json::Marshal(rs);
    ASSERT_TRUE(text.ok());
    auto back = json::Decode<Ruleset>(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, rs);
  }
}

TEST(JSON, ReadOverAModel) {
  // A stored file without "table_name" keeps the name of the model it is read over.
  Ruleset rs;
  rs.TableName = "filter";
  // The unknown key "extra" is passed over, a null share_connection still reads as sharing, and
  // "mode" in the text is not taken.
  ASSERT_TRUE(json::Unmarshal(R"({"rules":[{"id":"a","action":"drop","chain":"input","extra":1}],
                                   "share_connection":null,"mode":"host"})",
                               rs).ok());
  EXPECT_EQ(rs.TableName, "filter");
  ASSERT_EQ(rs.Rules.size(), 1u);
  EXPECT_EQ(rs.Rules[0].ID, "a");
  EXPECT_TRUE(rs.SharesConnection());
  EXPECT_EQ(rs.Mode, "");

  // A value of the wrong type fails the read instead of being converted: a number as an id, a
  // string as a port.
  EXPECT_FALSE(json::Unmarshal(R"({"rules":[{"id":5}]})", rs).ok());
  EXPECT_FALSE(json::Unmarshal(R"({"zevra_port":"443"})", rs).ok());
}

}  // namespace
}  // namespace zevra::nftconf

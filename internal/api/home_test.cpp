#include <gmock/gmock.h>

#include "internal/api/fixture_test.h"

namespace zevra::api {
namespace {

TEST_F(ApiTest, ChangesCardShowsTheNewestThreeInWords) {
  start();
  const Context ctx = base::context::Background();
  EXPECT_EQ(server_->changesCard(ctx).List->Empty, "Nothing recorded yet.");
  struct {
    std::string actor, action, target, result, detail;
  } written[] = {
      {"ann", "core.user.create", "bob", "ok", ""},
      {"zevra", "core.broker.ping", "core.broker.ping", "ok", ""},
      {"ann", "core.session.login", "", "denied", "bad password"},
      {"eve", "core.thing.made", "x", "error", "broke"},
  };
  for (const auto& w : written) {
    store::AuditEntry e;
    e.TS = base::time::Unix(1'800'000'000, 0);
    e.Actor = w.actor;
    e.Action = w.action;
    e.Target = w.target;
    e.Result = w.result;
    e.Detail = w.detail;
    server_->audit(ctx, e);
  }
  EXPECT_EQ(base::json::Marshal(server_->changesCard(ctx)).value(),
            "{\"type\":\"list\",\"level\":\"good\",\"list\":{\"rows\":["
            "{\"name\":\"core.thing.made · x\",\"detail\":\"eve · broke\",\"when\":\"2027-01-15T08:00:00Z\","
            "\"cols\":[{\"text\":\"error\",\"class\":\"bad\"}]},"
            "{\"name\":\"Signed in\",\"detail\":\"ann · bad password\",\"when\":\"2027-01-15T08:00:00Z\","
            "\"cols\":[{\"text\":\"denied\",\"class\":\"bad\"}]},"
            "{\"name\":\"Broker reached\",\"detail\":\"zevra\",\"when\":\"2027-01-15T08:00:00Z\"}]}}");
  ASSERT_TRUE(store_->Close().ok());
  EXPECT_EQ(server_->changesCard(ctx).List->Empty, "The trail could not be read.");
}

}  // namespace
}  // namespace zevra::api

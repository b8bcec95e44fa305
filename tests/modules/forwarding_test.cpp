// The apps, NAS and containers modules against the stand-in broker: what
// they read, what they forward within their limits, and how failures come
// back.
#include <gtest/gtest.h>

#include <string>

#include "tests/modules/harness.h"

namespace zevra::modtest {
namespace {

// A JSON object of exactly n bytes.
std::string valueOf(size_t n) { return "{\"k\":\"" + std::string(n - 8, 'x') + "\"}"; }

// Every route runs the same sequence of requests: a value at the limit, one byte over, no body,
// the wrong permission, then a verb that fails. The order matters because the call count in the
// middle covers all the requests before it.
TEST(ForwardingModules, ByteLimitsPerRoute) {
  // One forwarding route: the module program to start, the path posted to, the permission it
  // demands, the broker verb it must call and the largest JSON value, in bytes, it accepts.
  struct route {
    const char* program;
    const char* path;
    const char* perm;
    const char* verb;
    size_t limit;
  };
  const route routes[] = {
      {"zevra-mod-apps-linux", "/install", "apps.manage", "apps.install", 8192},
      {"zevra-mod-apps-linux", "/jellyfin/disconnect", "apps.manage", "apps.jellyfin.disconnect", 256},
      {"zevra-mod-apps-linux", "/drop", "apps.manage", "apps.drop", 2048},
      {"zevra-mod-apps-linux", "/command", "apps.control", "apps.jellyfin.command", 1024},
      {"zevra-mod-nas-linux", "/eject", "nas.manage", "nas.eject", 16384},
      {"zevra-mod-nas-linux", "/share/remove", "nas.manage", "nas.share.remove", 16384},
      {"zevra-mod-containers-linux", "/action", "containers.manage", "containers.action", 4096},
  };
  // A fatal ASSERT returns from the whole test, so the routes after a failing one are not tried.
  // The trace names the program and path, since the same assertions serve all routes.
  for (const route& rt : routes) {
    SCOPED_TRACE(std::string(rt.program) + " " + rt.path);
    // A fresh module and broker for each route keep canned answers and recorded calls from
    // carrying over, which the count of exactly one call relies on.
    Module m(rt.program, {});
    m.broker_->result(rt.verb, R"({"ok":true,"job":{"id":"j1"}})");
    ASSERT_TRUE(m.Ready()) << m.child_->Output();
    // The JSON around the filler takes 8 bytes, so for a limit of 256 there are 248 x's and the
    // value ends on byte 256; past is 257. The text after the first value makes the body longer
    // than the limit, which shows that the limit applies to the value and not to the body.
    std::string at = valueOf(rt.limit) + "  trailing bytes are never read", past = valueOf(rt.limit + 1), empty;
    HTTPReply r = m.Do("POST", rt.path, rt.perm, &at);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true,\"job\":{\"id\":\"j1\"}}\n");
    // A value one byte too long and a missing one get the same 400 answer, so a caller cannot tell
    // them apart by the reply.
    for (const std::string* bad : {&past, &empty}) {
      r = m.Do("POST", rt.path, rt.perm, bad);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "{\"error\":{\"code\":\"bad_request\",\"message\":\"Expected a JSON object.\"}}\n");
    }
    // The body is the one accepted above, so only the permission can cause the 403. The reply must
    // name the permission that was needed.
    r = m.Do("POST", rt.path, "nobody.access", &at);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find(std::string("Required permission: ") + rt.perm), std::string::npos);
    // Four requests have been posted by now and one was good. This must be an ASSERT, because
    // calls[0] is read next.
    auto calls = m.broker_->receivedOf(rt.verb);
    ASSERT_EQ(calls.size(), 1u) << "only the value within the limit was passed on";
    // The broker gets the value byte for byte, without the text that followed it.
    EXPECT_EQ(calls[0].Args.text(), valueOf(rt.limit));
    EXPECT_EQ(calls[0].Actor.User, "ann");

    // Any JSON value passes as it is; a verb failure is a declined answer.
    std::string array = R"([1,"two"])";
    // This replaces the canned success for the same verb. The HTTP status stays 200: the failure
    // travels in the body as ok false, with the code and message joined by a colon.
    m.broker_->fail(rt.verb, "EBADARGS", "action is start, stop or restart");
    r = m.Do("POST", rt.path, rt.perm, &array);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":false,\"problem\":\"EBADARGS: action is start, stop or restart\"}\n");
    // The verb has been called twice by now, so the last record is the one that belongs to the
    // array.
    EXPECT_EQ(m.broker_->receivedOf(rt.verb).back().Args.text(), array);
  }
}

TEST(AppsModule, CatalogueSessionsAndCards) {
  Module m("zevra-mod-apps-linux", {});
  // The size is 2^64 - 1, which a double cannot hold exactly, so a module that converted numbers
  // on the way would change its digits. The can_manage of "x" is there to be overwritten by the
  // module. Gamma is the one app that is on but not answering.
  m.broker_->result("apps.catalogue",
                    R"({"arch":"arm64","apps":[{"id":"a","name":"Alpha","installed":true,"on":true,"answering":true,)"
                    R"("update":true,"size":18446744073709551615},{"id":"b","name":"Beta","installed":false},)"
                    R"({"id":"c","name":"Gamma","installed":true,"on":true,"answering":false}],"can_manage":"x"})");
  m.broker_->fail("apps.jellyfin.sessions", "EFAILED", "jellyfin did not answer");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();

  HTTPReply r = m.Do("GET", "/catalogue", "apps.access");
  json::Object o = parse(r.body).as_object();
  EXPECT_FALSE(o["can_manage"].as_bool());
  EXPECT_FALSE(o["can_control"].as_bool());
  EXPECT_NE(r.body.find("18446744073709551615"), std::string::npos) << "numbers pass exactly";
  // One wildcard grant turns on both flags, while apps.access above left both false.
  o = parse(m.Do("GET", "/catalogue", "apps.**").body).as_object();
  EXPECT_TRUE(o["can_manage"].as_bool());
  EXPECT_TRUE(o["can_control"].as_bool());
  EXPECT_EQ(m.Do("GET", "/catalogue", "").status, 403);

  r = m.Do("GET", "/sessions", "apps.access");
  EXPECT_EQ(r.body, "{\"problem\":\"EFAILED: jellyfin did not answer\"}\n");

  // The ids parameter picks the cards: apps alone gives one, no ids gives both, and an id this
  // module does not have gives an empty object, not an error.
  r = m.Do("GET", "/cards?ids=apps", "apps.access");
  json::Object cards = parse(r.body).as_object()["cards"].as_object();
  EXPECT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards["apps"].as_object()["msg"].as_string(), "Gamma is not answering");
  cards = parse(m.Do("GET", "/cards", "apps.access").body).as_object()["cards"].as_object();
  ASSERT_EQ(cards.size(), 2u);
  json::Object playing = cards["nowplaying"].as_object();
  EXPECT_EQ(playing["level"].as_string(), "warn");
  EXPECT_EQ(playing["msg"].as_string(), "EFAILED: jellyfin did not answer");
  EXPECT_EQ(m.Do("GET", "/cards?ids=disks", "apps.access").body, "{\"cards\":{}}\n");

  // A successful reply takes the place of the failure set earlier. Not being connected is no error
  // here: the card carries a hint in the list's empty text.
  m.broker_->result("apps.jellyfin.sessions", R"({"connected":false,"sessions":[]})");
  cards = parse(m.Do("GET", "/cards?ids=nowplaying", "apps.access").body).as_object()["cards"].as_object();
  EXPECT_EQ(cards["nowplaying"].as_object()["list"].as_object()["empty"].as_string(),
            "Connect Jellyfin on the Media page to see what is playing.");

  // The row is built from the session: title becomes name, client and user make "on Web (ann)",
  // and id becomes key. The one session with playing true gives the note "1 playing".
  m.broker_->result("apps.jellyfin.sessions",
                    R"({"connected":true,"sessions":[{"id":"s1","user":"ann","client":"Web","title":"Film",)"
                    R"("position":60,"length":120,"playing":true,"control":true,"active":"2026-01-01T10:00:00Z"}]})");
  playing = parse(m.Do("GET", "/cards?ids=nowplaying", "apps.access").body)
                .as_object()["cards"]
                .as_object()["nowplaying"]
                .as_object();
  json::Array rows = playing["list"].as_object()["rows"].as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(playing["note"].as_string(), "1 playing");
  EXPECT_EQ(rows[0].as_object()["name"].as_string(), "Film");
  EXPECT_EQ(rows[0].as_object()["detail"].as_string(), "on Web (ann)");
  EXPECT_EQ(rows[0].as_object()["key"].as_string(), "s1");

  // With false as the third argument the module has no broker to use, yet it must still become
  // ready and answer. Reads report the problem in their body, while the forwarded POST gets a 503.
  Module alone("zevra-mod-apps-linux", {}, false);
  ASSERT_TRUE(alone.Ready()) << alone.child_->Output();
  EXPECT_EQ(alone.Do("GET", "/catalogue", "apps.access").body,
            "{\"unavailable\":\"the privileged helper is not running\"}\n");
  EXPECT_EQ(alone.Do("GET", "/sessions", "apps.access").body, "{\"problem\":\"the privileged helper is not running\"}\n");
  std::string body = "{}";
  r = alone.Do("POST", "/start", "apps.control", &body);
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("no_broker"), std::string::npos);
  cards = parse(alone.Do("GET", "/cards", "apps.access").body).as_object()["cards"].as_object();
  EXPECT_EQ(cards["apps"].as_object()["msg"].as_string(), "the apps are not reporting");
  EXPECT_EQ(cards["nowplaying"].as_object()["msg"].as_string(), "the privileged helper is not running");
}

TEST(NASModule, StateSessionsAndCards) {
  Module m("zevra-mod-nas-linux", {});
  // 99 free of 1000 bytes is 9.9 percent, which is low enough for the disks card to say the store
  // is nearly full.
  m.broker_->result("nas.state", R"({"disks":[],"mounts":[{"name":"Store","mounted":true,"bytes":1000,"free":99,)"
                                 R"("scrub":{"uncorrectable":0}}],"shares":[{"name":"Photos"}],"can_manage":true})");
  // The half second in since is there to be dropped: the shares card must show 12:00:00Z.
  m.broker_->result("nas.sessions", R"({"sessions":[{"user":"ann","machine":"pc","shares":["Photos"],)"
                                    R"("since":"2024-05-01T12:00:00.5Z"}]})");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();

  json::Object o = parse(m.Do("GET", "/state", "nas.access").body).as_object();
  EXPECT_FALSE(o["can_manage"].as_bool()) << "the broker's member of that name is replaced";
  EXPECT_TRUE(parse(m.Do("GET", "/state", "nas.*").body).as_object()["can_manage"].as_bool());
  std::string body = R"({"name":"Store"})";
  EXPECT_EQ(m.Do("POST", "/eject", "nas.access", &body).status, 403);

  // This has to come before any request for the shares card or the sessions, since those call
  // nas.sessions and the count below must still be zero.
  HTTPReply r = m.Do("GET", "/cards?ids=disks", "nas.access");
  json::Object cards = parse(r.body).as_object()["cards"].as_object();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards["disks"].as_object()["msg"].as_string(), "Store is nearly full");
  EXPECT_EQ(m.broker_->countOf("nas.sessions"), 0u) << "the disks alone need no sessions";
  // Earlier requests have already reached the broker, so the check compares totals before and
  // after instead of expecting zero.
  size_t calls = m.broker_->received().size();
  EXPECT_EQ(m.Do("GET", "/cards?ids=apps", "nas.access").body, "{\"cards\":{}}\n");
  EXPECT_EQ(m.broker_->received().size(), calls) << "no card wanted, no verb called";
  cards = parse(m.Do("GET", "/cards?ids=shares", "nas.access").body).as_object()["cards"].as_object();
  // The whole card is compared as text, so its member order counts too. The row joins machine and
  // share names with a middle dot, and the empty text is sent even when there are rows.
  EXPECT_EQ(json::Marshal(cards["shares"]).value(),
            R"({"type":"list","level":"good","facts":{"people":1,"shares":1},"list":{"rows":[{"name":"ann",)"
            R"("detail":"on pc · Photos","when":"2024-05-01T12:00:00Z"}],"empty":"Nobody is using the shares now"}})");

  r = m.Do("GET", "/sessions", "nas.access");
  EXPECT_NE(r.body.find("\"user\":\"ann\""), std::string::npos) << r.body;
  // Nothing starts the broker again, so checks that need its answers must stand above this line.
  // From here sessions turn into an empty list, a forwarded verb is declined with status 200, and
  // both cards say they are not reporting.
  m.broker_->stop();
  EXPECT_EQ(m.Do("GET", "/sessions", "nas.access").body, "{\"sessions\":[]}\n");
  r = m.Do("POST", "/mount", "nas.manage", &body);
  EXPECT_EQ(r.status, 200);
  o = parse(r.body).as_object();
  EXPECT_FALSE(o["ok"].as_bool());
  // rfind with position 0 tests for a prefix; the rest of the message is left open because it
  // depends on how the connection failed.
  EXPECT_EQ(std::string(o["problem"].as_string()).rfind("EUNAVAIL: broker unreachable: ", 0), 0u) << r.body;
  cards = parse(m.Do("GET", "/cards", "nas.access").body).as_object()["cards"].as_object();
  EXPECT_EQ(cards["disks"].as_object()["msg"].as_string(), "the disks are not reporting");
  EXPECT_EQ(cards["shares"].as_object()["msg"].as_string(), "the shares are not reporting");
}

TEST(ContainersModule, OverviewAndActions) {
  Module m("zevra-mod-containers-linux", {});
  m.broker_->result("containers.state", R"({"podman":"4.3.1","containers":[]})");
  ASSERT_TRUE(m.Ready()) << m.child_->Output();
  // The expected text has its members in alphabetical order, although the broker sent podman
  // first.
  HTTPReply r = m.Do("GET", "/overview", "containers.access");
  EXPECT_EQ(r.body, "{\"can_manage\":false,\"containers\":[],\"podman\":\"4.3.1\"}\n");
  std::string body = R"({"name":"web","action":"start"})";
  EXPECT_EQ(m.Do("POST", "/action", "containers.access", &body).status, 403);
  m.broker_->result("containers.state", "");
  EXPECT_EQ(m.Do("GET", "/overview", "containers.*").body, "{\"can_manage\":true}\n");
  // Here the verb succeeds and its own unavailable member passes through beside can_manage. When
  // the verb itself fails, as below, the reply holds unavailable alone, filled with the error's
  // code and message.
  m.broker_->result("containers.state", R"({"unavailable":"the engine does not answer"})");
  EXPECT_EQ(m.Do("GET", "/overview", "containers.access").body,
            "{\"can_manage\":false,\"unavailable\":\"the engine does not answer\"}\n");
  m.broker_->fail("containers.state", "EUNAVAIL", "broker unreachable: x");
  EXPECT_EQ(m.Do("GET", "/overview", "containers.access").body, "{\"unavailable\":\"EUNAVAIL: broker unreachable: x\"}\n");
  EXPECT_NE(m.child_->Output().find("containers: "), std::string::npos);
}

}  // namespace
}  // namespace zevra::modtest

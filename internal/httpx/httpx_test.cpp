/*
 * Runs the middleware, the request-scoped values and the JSON helpers entirely in memory. A test
 * builds a request, passes it through a handler wrapped by Chain (or by serverChain for the full
 * stack) and then inspects a Recorder, which takes the place of the connection. Log output lands
 * in a Lines object through a callback, so that object has to outlive the handlers logging to it.
 * Several expectations rest on the order of the wrapping: which headers an error answer still has,
 * and whether a request leaves an access line.
 */
#include "internal/httpx/httpx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include "internal/base/http/url.h"
#include "internal/store/store.h"

namespace zevra::httpx {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// An answer kept in memory.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins, interim ones included, and the header is copied with it. Later
    // changes through header() therefore do not show in sent, just as they would come too late for
    // a client.
    if (code != 0) return;
    code = status;
    sent = header_;
  }
  base::errors::Result<size_t> Write(std::string_view data) override {
    // A body without a status implies 200. Going through WriteHeader takes the header copy as
    // well.
    if (code == 0) WriteHeader(http::kStatusOK);
    body += data;
    return data.size();
  }
  base::errors::Error Flush() override {
    ++flushes;
    return base::errors::Error();
  }
  void Abort() override { aborted = true; }

  int code = 0;
  std::string body;
  http::Header sent;  // the header as it was when the status went out
  int flushes = 0;
  bool aborted = false;

 private:
  http::Header header_;
};

http::Request request(const std::string& method, const std::string& target, const std::string& body = "") {
  http::Request r;
  r.method = method;
  // The parse result is dereferenced unchecked, so target must be a valid request URI.
  r.url = *http::ParseRequestURI(target);
  // A loopback peer, which LoopbackOnly() believes: tests that set X-Forwarded-For get that
  // address as the client unless they change this one.
  r.remote_addr = "127.0.0.1:40000";
  r.body = http::Body::FromString(body);
  return r;
}

struct Lines {
  std::vector<std::string> got;
  base::log::Logger logger() {
    // The callback holds this, so a Lines must stay where it is while a logger made from it is in
    // use.
    return base::log::Logger("", [this](std::string_view l) { got.emplace_back(l); });
  }
};

TEST(Values, AbsentAndPresent) {
  Context bare;
  EXPECT_EQ(RequestID(bare), "");
  EXPECT_EQ(User(bare), nullptr);
  EXPECT_EQ(Session(bare), nullptr);
  EXPECT_TRUE(Grants(bare).IsNull());

  // A principal is stored here although its user and session are null: the grants still come from
  // it.
  Context c = WithPrincipal(WithRequestID(bare, "0123456789abcdef"), nullptr, nullptr, rbac::New({"core.**"}));
  EXPECT_EQ(RequestID(c), "0123456789abcdef");
  EXPECT_EQ(User(c), nullptr);
  EXPECT_EQ(Session(c), nullptr);
  EXPECT_TRUE(Grants(c).Can("core.audit.read"));
  EXPECT_FALSE(Grants(c).Can("sys.access"));

  // A guard inside another's replaces all three; each accessor gives back
  // what was stored, not a copy of it.
  auto user = std::make_shared<const store::User>();
  auto session = std::make_shared<const store::Session>();
  // The new principal hides the one in c, while the request id, kept under a key of its own, is
  // still found through the chain of contexts.
  Context inner = WithPrincipal(c, user, session, rbac::New({"sys.access"}));
  EXPECT_EQ(User(inner), user);
  EXPECT_EQ(Session(inner), session);
  EXPECT_TRUE(Grants(inner).Can("sys.access"));
  EXPECT_FALSE(Grants(inner).Can("core.audit.read"));
  EXPECT_EQ(RequestID(inner), "0123456789abcdef");
  // Deriving inner has left c as it was.
  EXPECT_EQ(User(c), nullptr);
}

TEST(Chain, FirstListedIsOutermost) {
  std::string order;
  auto mark = [&](char c) -> Middleware {
    return [&order, c](http::Handler next) -> http::Handler {
      return [&order, c, next](http::ResponseWriter& w, http::Request& r) {
        order += c;
        next(w, r);
      };
    };
  };
  // Chain wraps from the end of the list: c goes around the handler, b around c, a around b. A
  // call then passes a, b and c before it reaches the handler.
  http::Handler h = Chain([&](http::ResponseWriter&, http::Request&) { order += '!'; }, {mark('a'), mark('b'), mark('c')});
  Recorder w;
  http::Request r = request("GET", "/");
  h(w, r);
  EXPECT_EQ(order, "abc!");
}

TEST(TagRequests, FreshIDPerRequest) {
  std::string seen;
  http::Handler h = Chain([&](http::ResponseWriter&, http::Request& r) { seen = RequestID(r.ctx()); }, {TagRequests()});
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    Recorder w;
    http::Request r = request("GET", "/");
    // The client's own id must appear neither in the answer nor in the context.
    r.header.Set("X-Request-Id", "client-chosen");
    h(w, r);
    EXPECT_THAT(w.header().Get("X-Request-Id"), MatchesRegex("[0-9a-f]{16}"));
    EXPECT_EQ(seen, w.header().Get("X-Request-Id"));
    // A set drops duplicates, so five entries at the end prove five different ids.
    ids.insert(seen);
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST(StripActorHeaders, OnlyTheIdentityPrefix) {
  http::Header seen;
  http::Handler h = Chain([&](http::ResponseWriter&, http::Request& r) { seen = r.header; }, {StripActorHeaders()});
  Recorder w;
  http::Request r = request("GET", "/");
  r.header.Add("X-Zevra-User", "admin");
  // AddRaw takes the name as spelled, so these two lines check that the prefix is matched whatever
  // its case.
  r.header.AddRaw("x-zevra-grants", "**");
  r.header.AddRaw("X-ZEVRA-USER-ID", "1");
  // Differs from the prefix at its eighth character, an f where the dash should be, and so stays.
  r.header.Add("X-Zevrafoo", "kept");
  r.header.Add("X-Forwarded-For", "kept");
  h(w, r);
  EXPECT_FALSE(seen.Has("X-Zevra-User"));
  EXPECT_FALSE(seen.Has("X-Zevra-Grants"));
  EXPECT_FALSE(seen.Has("X-Zevra-User-Id"));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.Get("X-Zevrafoo"), "kept");
}

TEST(SecurityHeaders, EveryAnswerAndDevelopmentMode) {
  // An answer holding one of the fields already, or none (the rule).
  for (auto [dev, preset] : {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}, std::pair{true, false}}) {
    SCOPED_TRACE(std::string(dev ? "dev" : "") + (preset ? " preset" : ""));
    // The handler runs after the middleware has filled in the headers, so its Set replaces DENY
    // and the answer keeps a single X-Frame-Options.
    http::Handler h = Chain([](http::ResponseWriter& w, http::Request&) { w.header().Set("X-Frame-Options", "SAMEORIGIN"); },
                            {SecurityHeaders(dev)});
    Recorder w;
    w.header().AddRaw("X-Request-Id", "id");
    // One field already present makes the middleware set its fields one at a time, replacing
    // unsafe-url. Without it the shared block is added whole. Both ways must end in the same
    // header.
    if (preset) w.header().Set("Referrer-Policy", "unsafe-url");
    http::Request r = request("GET", "/");
    h(w, r);
    EXPECT_EQ(w.header().Values("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
    EXPECT_EQ(w.header().fields().front().first, "X-Request-Id");
    // The request id and seven fixed fields make 8; Strict-Transport-Security outside development
    // makes 9. The preset Referrer-Policy is replaced and so not counted twice.
    EXPECT_EQ(w.header().size(), dev ? 8u : 9u);
    EXPECT_EQ(w.header().Get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
              "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'");
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.header().Values("Referrer-Policy"), std::vector<std::string>{"no-referrer"});
    EXPECT_EQ(w.header().Get("Permissions-Policy"), "geolocation=(), camera=(), microphone=(), interest-cohort=()");
    EXPECT_EQ(w.header().Get("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(w.header().Get("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(w.header().Has("Strict-Transport-Security"), !dev);
    if (!dev) {
      EXPECT_EQ(w.header().Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
    }
  }
}

// The wrapping of zevra-api's route table.
http::Handler serverChain(http::Handler routes, Lines& log) {
  // TagRequests is outside Recover so that the panic line and the 500 have the request id.
  // SecurityHeaders has already set its fields when a handler throws, so the 500 carries them too.
  // AccessLog is inside Recover, and an exception passing through it skips its line.
  return Chain(std::move(routes), {TagRequests(), Recover(log.logger()), StripActorHeaders(), SecurityHeaders(false),
                                   AccessLog(log.logger(), LoopbackOnly())});
}

TEST(AccessLog, OneLinePerRequest) {
  Lines log;
  http::Handler h = serverChain(
      [](http::ResponseWriter& w, http::Request& r) {
        // Nothing is written, so the recorded status stays 0 and the log shows it as 200 with 0
        // bytes.
        if (r.url.path == "/quiet") return;
        w.WriteHeader(http::kStatusCreated);
        (void)w.Write("hello");
        (void)w.Write("!");
        (void)w.Flush();
      },
      log);
  Recorder w;
  http::Request r = request("POST", "/api/things?secret=1");
  r.header.Add("X-Forwarded-For", "203.0.113.9");
  h(w, r);
  // The flush has to pass two nested statusWriters, that of AccessLog and that of Recover, to get
  // here.
  EXPECT_EQ(w.flushes, 1);
  ASSERT_EQ(log.got.size(), 1u);
  const std::string id = w.header().Get("X-Request-Id");
  // The query with its secret is absent because only the path is logged. The 6 bytes are "hello"
  // and "!" from two writes, and the time is rounded to milliseconds, so no smaller unit can
  // appear.
  EXPECT_THAT(log.got[0], MatchesRegex(".* 203\\.0\\.113\\.9 POST /api/things 201 6B [0-9.]+(ms|s) \\[" + id + "\\]\n"));

  Recorder quiet;
  http::Request q = request("GET", "/quiet");
  // With no X-Forwarded-For the client is the peer itself, shown without its port.
  q.remote_addr = "192.0.2.1:1";
  h(quiet, q);
  ASSERT_EQ(log.got.size(), 2u);
  EXPECT_THAT(log.got[1], HasSubstr(" 192.0.2.1 GET /quiet 200 0B "));
}

// The relay is no proxy: a relayed request's X-Forwarded-For is the
// visitor's own writing, even when the relay names a trusted address.
TEST(ClientIP, NeverBelievedThroughTheRelay) {
  http::Request r = request("GET", "/");
  r.header.Add("X-Forwarded-For", "198.51.100.7");
  r.remote_addr = "127.0.0.1:4444";
  EXPECT_EQ(ClientIP(LoopbackOnly(), r), "198.51.100.7") << "a loopback proxy is believed";
  // The network name alone makes the difference: the peer is still loopback, but ClientIP now
  // passes on an empty list instead of the header's entries.
  r.local_addr = {"relay", "relay:outside"};
  EXPECT_EQ(ClientIP(LoopbackOnly(), r), "127.0.0.1");
  r.remote_addr = "203.0.113.5:4444";
  EXPECT_EQ(ClientIP(LoopbackOnly(), r), "203.0.113.5");
  r.local_addr = {"relay", "relay:site"};
  // A peer name that is no IP address comes back whole, with nothing cut at the colon.
  r.remote_addr = "relay:far.zevra.example";
  EXPECT_EQ(ClientIP(LoopbackOnly(), r), "relay:far.zevra.example");
}

// A path's control bytes cannot start a line of their own in the log, nor
// colour a terminal: they are written as %XX.
TEST(AccessLog, ControlBytesOfThePathAreEscaped) {
  Lines log;
  http::Handler h = serverChain(
      [](http::ResponseWriter&, http::Request& r) {
        // Throwing for one of the two paths lets the same loop cover both writers of paths, the
        // access line and the panic line.
        if (r.url.path.find("crash") != std::string::npos) throw std::runtime_error("boom");
      },
      log);
  for (const char* tail : {"", "crash"}) {
    Recorder w;
    http::Request r = request("GET", "/");
    // Assigned after parsing, so that the raw control bytes reach the log code without passing the
    // URI parser.
    r.url.path = std::string("/x\n2026/12/15 00:00:00 zevra-api: forged\r\x1b[31m\x7f") + tail;
    h(w, r);
  }
  ASSERT_EQ(log.got.size(), 2u);
  // Each control byte becomes two hex digits, high half first: 0x0A gives %0A, 0x1B gives %1B.
  // Printable characters such as the "[31m" after the escape byte stay as they are.
  const std::string shown = "/x%0A2026/12/15 00:00:00 zevra-api: forged%0D%1B[31m%7F";
  EXPECT_THAT(log.got[0], HasSubstr(" GET " + shown + " 200 0B "));
  EXPECT_THAT(log.got[1], HasSubstr("PANIC GET " + shown + "crash ["));
  // The one line feed is the line's own ending. The panic line is not counted, since a stack of
  // several lines follows its message.
  EXPECT_EQ(std::count(log.got[0].begin(), log.got[0].end(), '\n'), 1);
}

TEST(Recover, PanicAnswersTheEnvelopeAndLogsOnlyThePanic) {
  Lines log;
  http::Handler h = serverChain([](http::ResponseWriter&, http::Request&) -> void { throw std::runtime_error("boom"); }, log);
  Recorder w;
  http::Request r = request("GET", "/api/crash");
  h(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body,
            "{\"error\":{\"code\":\"internal\",\"message\":\"Something went wrong handling that request. The failure "
            "has been logged.\"}}\n");
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json; charset=utf-8");
  // Set before the handler threw, and kept because Fail writes to the same header.
  EXPECT_EQ(w.sent.Get("X-Frame-Options"), "DENY");
  const std::string id = w.sent.Get("X-Request-Id");
  EXPECT_FALSE(id.empty());
  ASSERT_EQ(log.got.size(), 1u);  // no access line
  EXPECT_THAT(log.got[0], HasSubstr("PANIC GET /api/crash [" + id + "]: boom\n"));
}

TEST(Recover, AnAnswerAlreadyBegunStands) {
  Lines log;
  // Recover stands alone here; without TagRequests the context has no id, hence the empty brackets
  // in the log line.
  http::Handler h = Chain(
      [](http::ResponseWriter& w, http::Request&) {
        w.WriteHeader(http::kStatusOK);
        (void)w.Write("{\"partial\":");
        // An int is no std::exception, so this takes the catch-all branch and is logged as
        // "unknown exception".
        throw 42;
      },
      {Recover(log.logger())});
  Recorder w;
  http::Request r = request("GET", "/stream");
  h(w, r);
  EXPECT_EQ(w.code, 200);
  // No envelope follows the partial body: once a status is recorded, Recover aborts the answer
  // instead of calling Fail.
  EXPECT_EQ(w.body, "{\"partial\":");
  EXPECT_TRUE(w.aborted);
  ASSERT_EQ(log.got.size(), 1u);
  EXPECT_THAT(log.got[0], HasSubstr("PANIC GET /stream []: unknown exception"));
}

TEST(Answers, JSONAndEnvelopes) {
  Recorder a;
  std::map<std::string, std::string> v = {{"html", "<b>&</b>"}};
  JSON(a, 200, v);
  EXPECT_EQ(a.body, "{\"html\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
  EXPECT_EQ(a.sent.Get("Content-Type"), "application/json; charset=utf-8");

  Recorder typed;
  typed.header().Set("Content-Type", "text/plain");
  JSON(typed, 200, v);
  // A type named earlier is replaced, not joined by a second one.
  EXPECT_EQ(typed.sent.Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});

  Recorder n;
  // nullptr selects the overload that writes the head only, so the body is empty rather than the
  // text null.
  JSON(n, 204, nullptr);
  EXPECT_EQ(n.code, 204);
  EXPECT_EQ(n.body, "");
  EXPECT_EQ(n.sent.Get("Content-Type"), "application/json; charset=utf-8");

  Recorder f;
  Fail(f, 403, "forbidden", "You may not.");
  EXPECT_EQ(f.code, 403);
  EXPECT_EQ(f.body, "{\"error\":{\"code\":\"forbidden\",\"message\":\"You may not.\"}}\n");

  Recorder h;
  FailHint(h, 409, "busy", "Try later.", "A job runs.");
  EXPECT_EQ(h.body, "{\"error\":{\"code\":\"busy\",\"message\":\"Try later.\",\"hint\":\"A job runs.\"}}\n");

  // Bytes that are not UTF-8 are written as replacement characters, never
  // as broken JSON.
  Recorder u;
  JSON(u, 200, std::string("\xff"));
  EXPECT_EQ(u.body, "\"\\ufffd\"\n");
}

struct Target {
  std::string name;
  int64_t count = 0;
  void JsonFields(base::json::Fields& f) {
    f("name", name);
    f("count", count);
  }
};

TEST(DecodeJSON, StrictAndBounded) {
  // The opening {"name":" takes 9 bytes and the closing "} takes 2. With kMaxBody - 12 letters the
  // body is one byte short of the limit; with kMaxBody letters it is 11 bytes over. The empty body
  // passes objectBody and is refused by the decoder.
  struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"sound", R"({"name":"a","count":2})", true},
      {"only the first value", R"({"name":"a"} trailing {"x":1})", true},
      {"one member more", R"({"name":"a","extra":1})", false},
      {"empty body", "", false},
      {"malformed", R"({"name":)", false},
      {"wrong type", R"({"count":"2"})", false},
      {"bad bytes", "{\"name\":\"\xff\"}", true},
      {"just under the limit", "{\"name\":\"" + std::string(kMaxBody - 12, 'x') + "\"}", true},
      {"one value over the limit", "{\"name\":\"" + std::string(kMaxBody, 'x') + "\"}", false},
      // A body that is no object says nothing a route could carry out.
      {"null", "null", false},
      {"null with blanks", " \n null ", false},
      {"a list", R"([{"name":"a"}])", false},
      {"a text", R"("a")", false},
      {"a number", "2", false},
      {"true", "true", false},
      {"an object after blanks", " \r\n\t{\"name\":\"a\"}", true},
  };
  for (const auto& c : cases) {
    Recorder w;
    http::Request r = request("POST", "/", c.body);
    Target t;
    EXPECT_EQ(DecodeJSON(w, r, t), c.ok) << c.name;
    if (c.ok) {
      // Success writes nothing, leaving the status and the body to the route.
      EXPECT_EQ(w.code, 0) << c.name;
    } else {
      EXPECT_EQ(w.code, 400) << c.name;
      EXPECT_THAT(w.body, StartsWith("{\"error\":{\"code\":\"bad_request\",\"message\":\"The request body could not be "
                                     "read: "))
          << c.name;
    }
  }
}

struct Switch {
  std::optional<std::string> note;
  bool on = false;
  void JsonFields(base::json::Fields& f) {
    f("note", note);
    // Required means present and not null; false is a proper value and is accepted.
    f("on", on, base::json::kRequired);
  }
};

// A member the route needs is named when a body leaves it out or sends
// null; one it may leave out keeps its default.
TEST(DecodeJSON, RequiredMembersAreNamed) {
  // The raw strings keep the backslashes before the quotes, because the message is compared as it
  // stands inside the JSON answer.
  struct {
    const char* body;
    const char* message;  // empty: decoded
  } cases[] = {
      {R"({"on":true})", ""},
      {R"({"on":false,"note":"x"})", ""},
      {"{}", R"(The request body could not be read: json: missing field \"on\")"},
      {R"({"note":"x"})", R"(The request body could not be read: json: missing field \"on\")"},
      {R"({"on":null})", R"(The request body could not be read: json: missing field \"on\")"},
      {"null", "The request body could not be read: json: the body must be a JSON object"},
  };
  for (const auto& c : cases) {
    Recorder w;
    http::Request r = request("POST", "/", c.body);
    Switch t;
    const bool ok = DecodeJSON(w, r, t);
    EXPECT_EQ(ok, c.message[0] == '\0') << c.body;
    if (!ok) {
      EXPECT_THAT(w.body, HasSubstr(std::string("\"message\":\"") + c.message + "\"")) << c.body;
    }
  }
}

TEST(StatusWriter, RecordsWhatWentOut) {
  Recorder inner;
  statusWriter sw(inner);
  EXPECT_EQ(sw.status(), 0);
  // Statuses from 100 to 199, except 101, are passed on without being recorded, so the final one
  // can still follow.
  sw.WriteHeader(103);  // an interim answer is not the status
  EXPECT_EQ(sw.status(), 0);
  (void)sw.Write("abc");
  EXPECT_EQ(sw.status(), 200);
  // Still passed to the inner writer, but the recorded status keeps its first final value, the 200
  // implied by the write.
  sw.WriteHeader(500);
  EXPECT_EQ(sw.status(), 200);
  EXPECT_EQ(sw.bytes(), 3);
  EXPECT_TRUE(sw.Flush().ok());
  EXPECT_EQ(inner.flushes, 1);
  EXPECT_EQ(sw.Unwrap(), &inner);
}

}  // namespace
}  // namespace zevra::httpx

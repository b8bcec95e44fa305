/*
 * Pins the exact texts of the figure formatting, the error messages of the checks and the JSON
 * form of declarations and cards. The checks are tested from tables: each case takes a fresh sound
 * value, lets a small function change it, and compares the whole message, where an empty text
 * means the value passed. Because a check stops at its first broken rule, a case must keep every
 * earlier rule satisfied to reach the one it is about. The JSON tests compare complete texts, so
 * the order of members and the omission of empty ones are fixed here as well.
 */
#include "internal/cards/cards.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "internal/base/json/json.h"

namespace zevra::cards {
namespace {

// Turns success into an empty text, so that one comparison serves both sound and faulty cases.
std::string msg(const Error& e) { return !e.ok() ? e.message() : ""; }

// The unit follows the number of divisions by 1024: 1536 is divided once to 1.5 and gets K. Five
// times 1024^5 is divided four times, down to T, which leaves 5120. The negative case shows that
// the size is judged without the sign.
TEST(Format, Bytes) {
  struct {
    double n;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {512, "512B"},
      {1536, "1.5K"},
      {2048, "2K"},  // a whole result has no decimals
      {10240, "10K"},
      {1023.6, "1024B"},  // no division yet: whole bytes
      {9.96 * 1024, "10K"},  // one decimal rounds up to a whole ten
      {1.25 * 1024, "1.3K"},  // half away from zero
      {-1536, "-1.5K"},
      {5 * std::pow(1024.0, 5), "5120T"},  // no unit beyond T
      {3 * std::pow(1024.0, 3), "3G"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.want) << c.n;
}

// The input is in bytes, so it is multiplied by 8 before the steps of 1000: 150 becomes 1200 bits
// and then 1.2K, and 125000 becomes 1,000,000 bits and then 1M. Past T the number just grows, as
// 1.25e15 bytes give 10000T.
TEST(Format, Rate) {
  struct {
    double n;
    const char* want;
  } cases[] = {
      {10, "80b/s"}, {150, "1.2Kb/s"}, {125000, "1Mb/s"}, {0, "0b/s"}, {1.25e12, "10Tb/s"}, {1.25e15, "10000Tb/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rate(c.n), c.want) << c.n;
}

// Unlike the byte amounts, a whole percentage keeps its decimal.
TEST(Format, Pct) {
  EXPECT_EQ(Pct(12.34), "12.3%");
  EXPECT_EQ(Pct(100), "100.0%");
  EXPECT_EQ(Pct(91.55), "91.5%");  // 91.55 is held as 91.5499...
  EXPECT_EQ(Pct(0.06), "0.1%");
}

// The value -999 guards against a comma straight after the sign. INT64_MIN has no positive
// counterpart in int64_t, so an implementation that simply negates its argument would overflow
// there.
TEST(Format, Count) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(Count(c.n), c.want) << c.n;
}

// The second argument is the number of divisions already made. At 12.5 the decimal is dropped
// because the amount is not below 10, and both 12.5 and -2.5 round their half away from zero;
// rounding to even would give 12 and -2.
TEST(Format, Shown) {
  EXPECT_EQ(shown(9.94, 1), "9.9");
  EXPECT_EQ(shown(9.95, 0), "10");  // no division: always whole
  EXPECT_EQ(shown(12.5, 2), "13");
  EXPECT_EQ(shown(-2.5, 0), "-3");
}

// Sets just the members a declaration cannot pass without and leaves the optional ones empty. The
// JSON test of omitted members relies on that too.
Decl goodDecl() {
  Decl d;
  d.ID = "clients";
  d.Type = "number";
  d.Title = "Clients";
  d.Every = 5;
  d.Perm = "net.clients.read";
  return d;
}

// The limits are tried from both sides, such as 0.25 and 0.2 seconds, so a bound that moves or
// turns strict shows up.
TEST(Decl, Validate) {
  struct {
    const char* name;
    std::function<void(Decl&)> change;
    const char* want;
  } cases[] = {
      {"sound", [](Decl&) {}, ""},
      {"bad id", [](Decl& d) { d.ID = "Clients"; }, "card id \"Clients\" must match ^[a-z][a-z0-9_]{1,23}$"},
      {"one-letter id", [](Decl& d) { d.ID = "c"; }, "card id \"c\" must match ^[a-z][a-z0-9_]{1,23}$"},
      {"bad type", [](Decl& d) { d.Type = "pie"; },
       "card clients: type \"pie\" is not one of number, gauge, list, chart, status"},
      {"no title", [](Decl& d) { d.Title = ""; }, "card clients: a title of 1 to 40 characters is required"},
      {"41 characters", [](Decl& d) { d.Title = std::string(41, 'x'); },
       "card clients: a title of 1 to 40 characters is required"},
      {"40 characters of several bytes", [](Decl& d) {
         d.Title.clear();
         // Each pass adds one character of two bytes. The title ends at 40 characters but 80
         // bytes, and would fail if the limit counted bytes.
         for (int i = 0; i < 40; ++i) d.Title += "\xC3\xA4";
       }, ""},
      {"bad link", [](Decl& d) { d.Link = "/net"; }, "card clients: link \"/net\" is not a page"},
      {"good link", [](Decl& d) { d.Link = "net/clients"; }, ""},
      {"every 0.25", [](Decl& d) { d.Every = 0.25; }, ""},
      {"every 3600", [](Decl& d) { d.Every = 3600; }, ""},
      {"every 0.2", [](Decl& d) { d.Every = 0.2; }, "card clients: every must be between 0.25 and 3600 seconds"},
      {"every 3601", [](Decl& d) { d.Every = 3601; }, "card clients: every must be between 0.25 and 3600 seconds"},
      {"bad when", [](Decl& d) { d.When = "N"; }, "card clients: when \"N\" is not a module"},
      {"bad app", [](Decl& d) { d.App = "my_app"; }, "card clients: app \"my_app\" is not an app's id"},
      {"option without label", [](Decl& d) { d.Option = Option{"range", "", ""}; },
       "card clients: an option needs a name and a label"},
      {"option with bad name", [](Decl& d) { d.Option = Option{"R", "Range", ""}; },
       "card clients: an option needs a name and a label"},
      {"ranges on a number", [](Decl& d) { d.Ranges = {"1h"}; }, "card clients: only a chart has ranges"},
      {"ranges on a chart", [](Decl& d) {
         // The type has to change as well, since ranges are refused on goodDecl's number card.
         d.Type = "chart";
         d.Ranges = {"1h", "24h"};
       }, ""},
      {"bad history", [](Decl& d) { d.History = "/fleet/x"; }, "card clients: history \"/fleet/x\" is not a zevra endpoint"},
      {"good history", [](Decl& d) { d.History = "/api/traffic/history"; }, ""},
      {"no perm", [](Decl& d) { d.Perm = ""; }, "card clients: perm \"\" is not a permission"},
      {"one segment", [](Decl& d) { d.Perm = "core"; }, "card clients: perm \"core\" is not a permission"},
      {"wildcard", [](Decl& d) { d.Perm = "net.*"; }, "card clients: perm \"net.*\" is not a permission"},
      // The first broken rule wins.
      {"two faults", [](Decl& d) {
         // The type is checked before the permission, so the message about the type is the one
         // expected.
         d.Type = "x";
         d.Perm = "";
       }, "card clients: type \"x\" is not one of number, gauge, list, chart, status"},
  };
  for (const auto& c : cases) {
    // A new declaration for each case keeps one case's change from reaching the next.
    Decl d = goodDecl();
    c.change(d);
    EXPECT_EQ(msg(d.Validate()), c.want) << c.name;
  }
}

// The smallest sound list card: it has no rows, but the list itself must be present.
Card listCard() {
  Card c;
  c.Type = "list";
  c.Level = "good";
  // Puts an empty list into the optional. Left unset, the card would carry no shape and be
  // refused.
  c.List = List{};
  return c;
}

// A row that passes as it stands, so that a case can spoil a single member. It needs the key
// because it has an action; colons are allowed in keys.
Row rowWithAction() {
  Row r;
  r.Name = "laptop";
  r.Key = "aa:bb:cc:dd:ee:ff";
  r.Actions = {Action{"Pause", "/pause", {{"mac", "aa:bb:cc:dd:ee:ff"}}, "net.pause"}};
  return r;
}

// Cases about another shape set the type, drop the list and fill the new shape. Without all three
// steps the check would stop at the shape rule and never reach the limit under test.
TEST(Card, Validate) {
  struct {
    const char* name;
    std::function<void(Card&)> change;
    const char* want;
  } cases[] = {
      {"sound", [](Card&) {}, ""},
      {"bad level", [](Card& c) { c.Level = "ok"; }, "level \"ok\" is not good, warn, bad or off"},
      {"level off", [](Card& c) { c.Level = "off"; }, ""},
      {"bad type", [](Card& c) { c.Type = "pie"; }, "type \"pie\" is not a card type"},
      {"two shapes", [](Card& c) { c.Number = Number{}; }, "a list card carries exactly its own shape"},
      {"wrong shape", [](Card& c) {
         // There is still exactly one shape here; the card fails because that shape is not the one
         // its type names.
         c.List.reset();
         c.Status = Status{};
       }, "a list card carries exactly its own shape"},
      {"no shape", [](Card& c) { c.List.reset(); }, "a list card carries exactly its own shape"},
      {"five bars", [](Card& c) {
         c.Type = "gauge";
         c.List.reset();
         c.Gauge = Gauge{};
         // Five default bars are enough, because only their number is checked.
         c.Gauge->Bars.resize(5);
       }, "a gauge has at most four bars"},
      {"four figures on a number", [](Card& c) {
         c.Type = "number";
         c.List.reset();
         c.Number = Number{};
         c.Number->Figures.resize(4);
       }, "a number has at most three small figures"},
      {"chart without series", [](Card& c) {
         c.Type = "chart";
         c.List.reset();
         // A new chart has no series, which is below the minimum of one.
         c.Chart = Chart{};
       }, "a chart has one or two series"},
      {"chart with three series", [](Card& c) {
         c.Type = "chart";
         c.List.reset();
         c.Chart = Chart{};
         c.Chart->Series = {"a", "b", "c"};
       }, "a chart has one or two series"},
      {"five list figures", [](Card& c) { c.List->Figures = {"a", "b", "c", "d", "e"}; },
       "a list has at most four figures"},
      {"empty list figure", [](Card& c) { c.List->Figures = {""}; }, "a list's figure is 1 to 40 characters"},
      {"four columns", [](Card& c) {
         Row r;
         r.Cols.resize(4);
         c.List->Rows = {r};
       },
       "a list row has at most three columns"},
      {"row level off", [](Card& c) {
         Row r;
         // A card may have the level "off", but a row may not.
         r.Level = "off";
         c.List->Rows = {r};
       },
       "a row's level \"off\" is not good, warn or bad"},
      {"four actions", [](Card& c) {
         Row r = rowWithAction();
         // Fills up with copies of the sound first action, so that the count is the only fault.
         r.Actions.resize(4, r.Actions[0]);
         c.List->Rows = {r};
       }, "a row has at most three actions"},
      {"bad row link", [](Card& c) {
         Row r;
         r.Link = "Net";
         c.List->Rows = {r};
       },
       "a row's link \"Net\" is not a page"},
      {"action without key", [](Card& c) {
         Row r = rowWithAction();
         r.Key = "";
         c.List->Rows = {r};
       }, "a row with actions needs a key"},
      {"key with a blank", [](Card& c) {
         Row r = rowWithAction();
         r.Key = "a b";
         c.List->Rows = {r};
       }, "a row with actions needs a key"},
      {"key of 65", [](Card& c) {
         Row r = rowWithAction();
         // One character more than the 64 a key may have.
         r.Key = std::string(65, 'k');
         c.List->Rows = {r};
       }, "a row with actions needs a key"},
      {"rows of more are checked too", [](Card& c) {
         Row r = rowWithAction();
         r.Actions[0].Perm = "net";
         // The ordinary rows are sound, so the error can only come from the row placed in the
         // second list.
         c.List->Rows = {rowWithAction()};
         c.List->More = {r};
       }, "action \"Pause\": perm \"net\" is not a permission"},
  };
  for (const auto& c : cases) {
    Card card = listCard();
    c.change(card);
    EXPECT_EQ(msg(card.Validate()), c.want) << c.name;
  }
}

// The count of arguments is checked before their names and values. The double slash case matches
// the path pattern and is refused by the separate search for it.
TEST(Action, Validate) {
  struct {
    const char* name;
    std::function<void(Action&)> change;
    const char* want;
  } cases[] = {
      {"one segment, two-segment perm, no args", [](Action& a) { a.Args.clear(); }, ""},
      {"no label", [](Action& a) { a.Label = ""; }, "an action needs a label of 1 to 20 characters"},
      {"21 characters", [](Action& a) { a.Label = std::string(21, 'x'); },
       "an action needs a label of 1 to 20 characters"},
      {"two slashes", [](Action& a) { a.Post = "/pause//now"; }, "action \"Pause\": \"/pause//now\" is not a path of the module's"},
      {"relative", [](Action& a) { a.Post = "pause"; }, "action \"Pause\": \"pause\" is not a path of the module's"},
      {"bad perm", [](Action& a) { a.Perm = "net.**"; }, "action \"Pause\": perm \"net.**\" is not a permission"},
      {"five args", [](Action& a) { a.Args = {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}}; },
       "action \"Pause\": at most four arguments"},
      {"bad arg name", [](Action& a) { a.Args = {{"Mac", "x"}}; }, "action \"Pause\": argument \"Mac\""},
      {"value of 129 bytes", [](Action& a) { a.Args = {{"mac", std::string(129, 'v')}}; },
       "action \"Pause\": argument \"mac\""},
      {"value of 128 bytes", [](Action& a) { a.Args = {{"mac", std::string(128, 'v')}}; }, ""},
  };
  for (const auto& c : cases) {
    // The sound starting point: a label, a path, one argument and a permission of two segments.
    Action a{"Pause", "/pause", {{"mac", "aa"}}, "net.pause"};
    c.change(a);
    EXPECT_EQ(msg(validate(a)), c.want) << c.name;
  }
}

// Empty texts, false flags and unset options leave no trace in the output.
TEST(JSON, DeclOmitsEmptyMembers) {
  Decl d = goodDecl();
  EXPECT_EQ(*base::json::Marshal(d),
            R"({"id":"clients","type":"number","title":"Clients","every":5,"perm":"net.clients.read"})");
  // The option's own default is empty and is therefore missing from the text expected below.
  d.Option = Option{"range", "Range", ""};
  d.Default = true;
  EXPECT_EQ(*base::json::Marshal(d),
            R"({"id":"clients","type":"number","title":"Clients","default":true,"every":5,)"
            R"("option":{"name":"range","label":"Range"},"perm":"net.clients.read"})");
}

// A number's value is written even when unset, as null, and a list's rows even when empty, as [].
// A reader can thus count on both members, while zero decimals or an empty unit are left out.
TEST(JSON, CardShapes) {
  Card c;
  c.Type = "number";
  c.Level = "good";
  c.Number = Number{};
  EXPECT_EQ(*base::json::Marshal(c), R"({"type":"number","level":"good","number":{"value":null}})");
  c.Number->Value = 3;
  c.Facts = {{"uptime_sec", 12}};
  EXPECT_EQ(*base::json::Marshal(c),
            R"({"type":"number","level":"good","facts":{"uptime_sec":12},"number":{"value":3}})");

  Card l = listCard();
  EXPECT_EQ(*base::json::Marshal(l), R"({"type":"list","level":"good","list":{"rows":[]}})");
}

// The text has its members in the order the writer uses and holds no empty ones, so writing the
// decoded reply must give back the same bytes.
TEST(JSON, ReplyRoundTrip) {
  const std::string text =
      R"({"cards":{"clients":{"type":"list","level":"warn","msg":"2 new","list":{"columns":["Name"],)"
      R"("rows":[{"name":"laptop","cols":[{"text":"on","idle":true}],"key":"k1",)"
      R"("actions":[{"label":"Pause","post":"/pause","args":{"mac":"aa"},"perm":"net.pause"}]}]}}}})";
  auto r = base::json::Decode<Reply>(text);
  // Stops the test here on failure, because the lines below read the decoded reply.
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Also has to stop the test: at() throws when the name is absent.
  ASSERT_EQ(r->Cards.count("clients"), 1u);
  const Card& c = r->Cards.at("clients");
  EXPECT_TRUE(c.Validate().ok());
  EXPECT_EQ(*base::json::Marshal(*r), text);
}

TEST(JSON, InvalidUTF8IsNoCrash) {
  // A module may answer with bytes that are not UTF-8. Whatever the decoder
  // makes of them, checking and writing the card must not fail badly.
  const std::string text = "{\"cards\":{\"c\":{\"type\":\"status\",\"level\":\"good\",\"status\":{\"text\":\"\xff\xfe\"}}}}";
  auto r = base::json::Decode<Reply>(text);
  // Both outcomes are accepted: the decoder may refuse the bytes, but if it takes them, the card
  // must pass its check and be writable.
  if (r.ok()) {
    EXPECT_TRUE(r->Cards.at("c").Validate().ok());
    EXPECT_TRUE(base::json::Marshal(*r).ok());
  }
  Decl d = goodDecl();
  d.Title = "\xff\xfe\xfd";  // three bad bytes count as three characters
  EXPECT_TRUE(d.Validate().ok());
  // The byte cannot match the ASCII pattern, and the message shows it escaped as \xff instead of
  // raw.
  d.ID = "\xff";
  EXPECT_EQ(msg(d.Validate()), "card id \"\\xff\" must match ^[a-z][a-z0-9_]{1,23}$");
}

// The two largest units are shown and the rest is cut off, not rounded: 59.9 gives 59s, and 273600
// is 3 days of 86400 plus 14400 seconds, hence 3d 4h. Negative input counts as zero. The expected
// text for 1e300 equals the largest int64_t number of seconds, so huge input is capped there.
TEST(Format, DurationAndPct) {
  struct {
    double seconds;
    const char* want;
  } cases[] = {
      {-5, "0s"},        {0, "0s"},          {59.9, "59s"},        {60, "1m 0s"},      {3599, "59m 59s"},
      {3600, "1h 0m"},   {86399, "23h 59m"}, {86400, "1d 0h"},     {90061, "1d 1h"},   {2 * 86400, "2d 0h"},
      {273600, "3d 4h"}, {1e300, "106751991167300d 15h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.seconds), c.want) << c.seconds;
  EXPECT_EQ(Pct(42), "42.0%");
  EXPECT_EQ(Pct(89.94), "89.9%");
  // Rounding to one decimal carries over into the whole part: 99.96 becomes 100.0.
  EXPECT_EQ(Pct(99.96), "100.0%");
}

}  // namespace
}  // namespace zevra::cards

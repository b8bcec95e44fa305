/*
 * Exercises the registry, typed argument binding and verb results through plain function calls,
 * with no server or socket. The table-driven tests name the failing case with SCOPED_TRACE and
 * compare whole error messages, so rewording a message in the code breaks them. Helpers build rows
 * that are valid as they stand, and a test then alters what it wants to examine. The typed tests
 * call Bind directly, as the server does once it has found a row.
 */
#include "internal/broker/server/registry.h"

#include <gtest/gtest.h>

namespace zevra::broker::server {
namespace {

// Gives a small row that Add accepts when name and module agree. It has a Run and no Bind, so Add
// has to build the Bind itself.
Verb verb(std::string name, std::string module) {
  Verb v;
  v.Name = std::move(name);
  v.Module = std::move(module);
  v.Run = [](const Context&, const proto::Request&) -> errors::Result<VerbResult> { return VerbResult(); };
  return v;
}

TEST(Registry, AddChecksTheRecord) {
  struct Case {
    const char* name;
    const char* module;
    bool run;
    const char* want;  // "" for success
  };
  // Only the prefix is checked, so "core." with nothing after the dot is accepted, while "cor.e"
  // fails at its fourth character, a dot where "core." has an e.
  const Case cases[] = {
      {"core.ping", "core", true, ""},
      {"core.", "core", true, ""},
      {"net.iface.list", "net", true, ""},
      {"", "core", true, "broker: verb needs a name, a module and a Run function"},
      {"core.x", "", true, "broker: verb needs a name, a module and a Run function"},
      {"core.y", "core", false, "broker: verb needs a name, a module and a Run function"},
      {"corexping.a", "core", true, R"(broker: verb "corexping.a" must be namespaced under module "core")"},
      {"core", "core", true, R"(broker: verb "core" must be namespaced under module "core")"},
      {"cor.e", "core", true, R"(broker: verb "cor.e" must be namespaced under module "core")"},
  };
  // One registry serves every case, so accepted rows stay in it; the duplicate check after the
  // loop relies on "core.ping" from the first case.
  Registry reg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verb v = verb(c.name, c.module);
    // The helper sets no Bind, so without Run nothing is left to call and Add refuses the row.
    if (!c.run) v.Run = nullptr;
    errors::Error err = reg.Add(std::move(v));
    EXPECT_EQ(!err.ok() ? err.message() : "", c.want);
  }
  errors::Error dup = reg.Add(verb("core.ping", "core"));
  EXPECT_EQ(dup.message(), "broker: duplicate verb core.ping");
}

struct strictArgs {
  int64_t n = 0;
  void JsonFields(json::Fields& f) { f("n", n); }
};

TEST(TypedVerb, StrictArgumentsAreRefusedInTheDecodersWords) {
  Verb v = TypedVerb<strictArgs>(
      {.Name = "core.strict", .Module = "core"},
      {.Run = [](const Context&, const strictArgs&, const proto::Request&) -> errors::Result<VerbResult> {
         return VerbResult();
       },
       .Strict = true});
  struct Case {
    const char* args;
    const char* want;  // "" for success
  };
  // The last case shows that missing bytes are no default here: EmptyIsDefault stays false, so the
  // strict decoder gets the empty text and its own message comes back, not BadArgs.
  const Case cases[] = {
      {R"({"n":1})", ""},
      {R"({"n":1,"m":2})", R"(EBADARGS: json: unknown field "m")"},
      {R"({"n":"one"})", "EBADARGS: json: cannot unmarshal string into field n of type int64"},
      {"", "EBADARGS: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    errors::Error err = v.Bind(json::Raw(c.args)).error();
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want);
  }
}

// Arguments with a default of their own, and a check of them.
struct noteArgs {
  std::string note = "none";
  void JsonFields(json::Fields& f) { f("note", note); }
  // Found through the HasProblem concept, so TypedVerb calls it after decoding, and on the default
  // arguments too.
  errors::Error Problem() const {
    return note.empty() ? proto::Errorf(proto::kEBADARGS, "a note is needed") : errors::Error();
  }
};

// The same arguments whose default is no note, which the check refuses.
struct blankArgs : noteArgs {
  // Runs after the base has set note to "none", so the default ends up empty and Problem refuses
  // it.
  blankArgs() { note.clear(); }
};

// With both options on, no bytes and null share one default Args, made when the row is built.
template <class Args>
Verb noteVerb(std::string name) {
  return TypedVerb<Args>(
      {.Name = std::move(name), .Module = "core"},
      {.Run = [](const Context&, const Args& a, const proto::Request&) -> errors::Result<VerbResult> {
         // The note is quoted without escaping, so cases must use notes free of quotes and
         // backslashes.
         return VerbResult::OfText("\"" + a.note + "\"");
       },
       .Detail = [](const Args& a) { return "note " + a.note; },
       .EmptyIsDefault = true,
       .NullIsEmpty = true});
}

TEST(TypedVerb, ACallWithoutArgumentsRunsOnTheDefaultsWhateverCameBefore) {
  const Verb plain = noteVerb<noteArgs>("core.note");
  const Verb blank = noteVerb<blankArgs>("core.blank");
  struct Case {
    const Verb* verb;
    const char* args;
    const char* want;  // the result and the detail, or the failure
  };
  // Order matters: calls with a note of their own sit between calls without arguments, so a shared
  // default overwritten by an earlier decode would show "first" where "none" is expected.
  const Case cases[] = {
      {&plain, "", R"("none" / note none)"},
      {&plain, R"({"note":"first"})", R"("first" / note first)"},
      {&plain, "null", R"("none" / note none)"},
      {&plain, R"({"note":""})", "EBADARGS: a note is needed"},
      {&plain, "", R"("none" / note none)"},
      {&blank, "", "EBADARGS: a note is needed"},
      {&blank, R"({"note":"x"})", R"("x" / note x)"},
      {&blank, "null", "EBADARGS: a note is needed"},
      {&plain, R"({"note":"last"})", R"("last" / note last)"},
  };
  // Every call bound before any runs: each runs on its own arguments.
  std::vector<errors::Result<BoundCall>> bound;
  // Each Raw is gone at the end of its statement. That works because TypedVerb decodes into a
  // struct that Held keeps alive; a Bind made by Registry::Add for a row with a Detail refers back
  // to its Raw and could not be used this way.
  for (const Case& c : cases) bound.push_back(c.verb->Bind(json::Raw(c.args)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args);
    std::string got;
    if (!bound[i].ok()) {
      got = bound[i].error().message();
    } else {
      // An empty request is enough: the typed run reads the arguments decoded at bind time, not
      // req.Args.
      errors::Result<VerbResult> r = bound[i]->Run(base::context::Background(), proto::Request());
      ASSERT_TRUE(r.ok()) << r.error().message();
      got = (*r).Encode()->text() + " / " + bound[i]->Detail();
    }
    EXPECT_EQ(got, cases[i].want);
  }
}

TEST(Registry, NoArgumentsMeansNothingNullOrAnEmptyObject) {
  for (const char* ok : {"", "  ", "null", " {} ", "\n{}\t"}) {
    EXPECT_TRUE(osNoArgs(json::Raw(ok)).ok()) << ok;
  }
  // An empty array and "{ }" are refused as well, since the trimmed text is compared literally and
  // not parsed.
  for (const char* bad : {"{\"a\":1}", "[]", "0", "{ }"}) {
    errors::Error err = osNoArgs(json::Raw(bad));
    EXPECT_EQ(err.ok() ? "" : err.message(), "EBADARGS: takes no arguments") << bad;
  }
}

TEST(Registry, LookupIsExact) {
  Registry reg;
  ASSERT_TRUE(reg.Add(verb("core.ping", "core")).ok());
  ASSERT_NE(reg.Lookup("core.ping"), nullptr);
  EXPECT_EQ(reg.Lookup("core.ping")->Module, "core");
  // Case and length both count: there is no folding and no prefix match.
  EXPECT_EQ(reg.Lookup("Core.Ping"), nullptr);
  EXPECT_EQ(reg.Lookup("core.pin"), nullptr);
  EXPECT_EQ(reg.Lookup(""), nullptr);
}

TEST(Registry, ListIsSortedByName) {
  Registry reg;
  // Added in reverse order, so a list in insertion order would fail.
  for (const char* n : {"net.iface.list", "core.verbs", "core.ping"}) {
    // The module is the text before the first dot, "net" for "net.iface.list", which satisfies
    // Add's prefix rule.
    Verb v = verb(n, std::string(n).substr(0, std::string(n).find('.')));
    v.Summary = std::string("about ") + n;
    v.Mutates = n[0] == 'n';
    ASSERT_TRUE(reg.Add(std::move(v)).ok());
  }
  std::vector<VerbInfo> want = {
      {"core.ping", "core", "about core.ping", false},
      {"core.verbs", "core", "about core.verbs", false},
      {"net.iface.list", "net", "about net.iface.list", true},
  };
  EXPECT_EQ(reg.List(), want);
  // Pins the member names and their order as VerbInfo::JsonFields gives them; index 2 is the net
  // verb, the one that mutates.
  EXPECT_EQ(*json::Marshal(reg.List()[2]),
            R"({"name":"net.iface.list","module":"net","summary":"about net.iface.list","mutates":true})");
}

TEST(Registry, UnveilsMergeLettersPerPath) {
  Registry reg;
  Verb a = verb("fw.a", "fw");
  a.Needs = {{"/etc/zevra", "r"}, {"/var/db/zevra/fw", "rwc"}};
  Verb b = verb("fw.b", "fw");
  b.Needs = {{"/etc/zevra", "rwc"}, {"/usr/sbin/nft", "rx"}};
  Verb c = verb("dns.c", "dns");
  c.Needs = {{"/etc/zevra", "wr"}};
  ASSERT_TRUE(reg.Add(std::move(a)).ok());
  ASSERT_TRUE(reg.Add(std::move(b)).ok());
  ASSERT_TRUE(reg.Add(std::move(c)).ok());
  std::vector<UnveilPath> got = reg.Unveils();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Path, "/etc/zevra");
  // Sorted before comparing because the merged order follows the verbs' names: dns.c gives "wr",
  // fw.a adds nothing and fw.b adds "c", so the letters arrive as "wrc".
  std::string letters = got[0].Perms;
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, "crw");
  // A path needed by a single verb keeps its letters as written, so the order can be compared
  // directly.
  EXPECT_EQ(got[1], (UnveilPath{"/usr/sbin/nft", "rx"}));
  EXPECT_EQ(got[2], (UnveilPath{"/var/db/zevra/fw", "rwc"}));
}

TEST(VerbResult, OnlyMapsAreExaminedForDeclinedAnswers) {
  // Has the same members as a declined map, yet must not count as declined: Of keeps only its
  // encoded text, with no map to look in.
  struct Record {
    bool ok = false;
    std::string problem = "a record, not a map";
    void JsonFields(json::Fields& f) {
      f("ok", ok);
      f("problem", problem);
    }
  };
  VerbResult::Map okString;
  okString["ok"] = json::Value("false");
  VerbResult::Map noProblem;
  noProblem["ok"] = false;
  // Copied from noProblem, so "ok" is still false: the answer is declined although its numeric
  // problem reads as empty.
  VerbResult::Map numberProblem = noProblem;
  numberProblem["problem"] = 3;
  VerbResult::Map accepted;
  accepted["ok"] = true;
  accepted["problem"] = json::Value("ignored");

  struct Case {
    const char* name;
    VerbResult r;
    bool declined;
    const char* problem;
    const char* json;
  };
  const Case cases[] = {
      {"nothing", VerbResult(), false, "", ""},
      {"record with ok false", VerbResult::Of(Record{}), false, "",
       R"({"ok":false,"problem":"a record, not a map"})"},
      {"declined", VerbResult::Declined("free a port first"), true, "free a port first",
       R"({"ok":false,"problem":"free a port first"})"},
      {"ok as a string", VerbResult::FromMap(okString), false, "", R"({"ok":"false"})"},
      {"no problem", VerbResult::FromMap(noProblem), true, "", R"({"ok":false})"},
      {"problem not a string", VerbResult::FromMap(numberProblem), true, "", R"({"ok":false,"problem":3})"},
      {"ok true", VerbResult::FromMap(accepted), false, "", R"({"ok":true,"problem":"ignored"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.declined(), c.declined);
    EXPECT_EQ(c.r.problem(), c.problem);
    // The case is const, so this is the copying overload, and the result stays whole.
    errors::Result<json::Raw> raw = c.r.Encode();
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->text(), c.json);
  }
}

TEST(VerbResult, EncodingFailureShowsWhenEncoded) {
  VerbResult::Map m;
  // JSON has no infinity or NaN. The map fails only when Encode converts it; the record fails
  // already inside Of, which keeps the error for Encode to return.
  m["x"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(VerbResult::FromMap(m).Encode().ok());
  EXPECT_FALSE(VerbResult::Of(std::numeric_limits<double>::quiet_NaN()).Encode().ok());
  // A Raw is marshalled anew, so the space after the comma goes.
  EXPECT_EQ(VerbResult::Of(json::Raw("[1, 2]")).Encode()->text(), "[1,2]");
}

}  // namespace
}  // namespace zevra::broker::server

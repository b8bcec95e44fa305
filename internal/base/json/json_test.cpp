/*
 * Pins the JSON library's encoding, decoding, checking and error texts, largely through tables of
 * inputs with the exact bytes or message expected. The sample structs list their members in a
 * JsonFields function, and that one listing drives both Marshal and Decode, so key names, order
 * and flags are the same in both directions. Decoding tests go from syntax errors, which Validate
 * reports with an offset, to type errors that name the path of the member, and on to full round
 * trips. The tests share types but no mutable state, so they can run in any order. A changed byte
 * of output or error wording fails here, so such a change has to be made in the tables too.
 */
#include "internal/base/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/json/value.h"

namespace zevra::base::json {
namespace {

using ::testing::HasSubstr;

// A broker frame, as the protocol declares it.
struct Actor {
  std::string user;
  int64_t user_id = 0;
  std::string session_id;
  std::string remote_addr;
  std::string request_id;

  // The order of the calls is the order of the keys in the output. user and user_id carry no
  // kOmitEmpty, so a default Actor still encodes as {"user":"","user_id":0}, which several
  // expected strings below rely on.
  void JsonFields(Fields& f) {
    f("user", user);
    f("user_id", user_id);
    f("session_id", session_id, kOmitEmpty);
    f("remote_addr", remote_addr, kOmitEmpty);
    f("request_id", request_id, kOmitEmpty);
  }
};

// args is a Raw, so its value is held as JSON text and not decoded into a type; the other members
// are decoded as usual.
struct Request {
  std::string id;
  std::string verb;
  Raw args;
  Actor actor;

  void JsonFields(Fields& f) {
    f("id", id);
    f("verb", verb);
    // A default Raw has no text and the key is left out. One holding the text null is not empty
    // and is written, so the two cases stay distinct on the wire.
    f("args", args, kOmitEmpty);
    f("actor", actor);
  }
};

// ---------------------------------------------------------------------------
// Encoding

TEST(Encode, StringsEscapedAsGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote\"back\\slash/", R"("quote\"back\\slash/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é✓😀", "\"é✓😀\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << "input " << c.in;
    // Quote works on the bare string and must agree with Marshal byte for byte.
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The quoting reads eight bytes at a time: every escaped kind (and its
// unescaped neighbours) at every place within and across the words, alone
// and next to a second one, amid plain text.
TEST(Encode, EscapesAtEveryPlaceInAWord) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Here want is the escaped form without the surrounding quotes, so that it can be set between
  // stretches of plain text when the expected string is built.
  std::vector<Case> cases = {
      {"\"", R"(\")"},      {"\\", R"(\\)"},      {"<", R"(\u003c)"},   {">", R"(\u003e)"},
      {"&", R"(\u0026)"},   {"\b", R"(\b)"},      {"\f", R"(\f)"},      {"\n", R"(\n)"},
      {"\r", R"(\r)"},      {"\t", R"(\t)"},      {" ", " "},           {"!", "!"},
      {"#", "#"},           {"%", "%"},           {"'", "'"},           {";", ";"},
      {"=", "="},           {"?", "?"},           {"[", "["},           {"]", "]"},
      {"\x7f", "\x7f"},     {"é", "é"},           {"😀", "😀"},         {"\u2027", "\u2027"},
      {"\u2028", R"(\u2028)"}, {"\u2029", R"(\u2029)"}, {"\xff", R"(\ufffd)"}, {"\x80", R"(\ufffd)"},
      {"\xc3", R"(\ufffd)"},  // cut short
  };
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') continue;
    char want[8];
    std::snprintf(want, sizeof want, "\\u%04x", c);
    cases.push_back({std::string(1, static_cast<char>(c)), want});
  }
  // Must stay longer than the 17 letters that the largest prefix takes, and hold only letters that
  // need no escape.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz";
  for (const Case& a : cases) {
    // Prefixes of 0 to 17 bytes put the tested character at each place of the first two eight-byte
    // words and at the start of the third. Tails of 0 to 9 bytes then let the input end right at
    // it, inside its word, or past the next one.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after = 0; after <= 9; ++after) {
        const std::string in = plain.substr(0, before) + a.in + plain.substr(0, after);
        EXPECT_EQ(Quote(in), "\"" + plain.substr(0, before) + a.want + plain.substr(0, after) + "\"")
            << "before " << before << " after " << after << " input " << in;
      }
    }
    // Runs over ordered pairs, a character with itself included, so state left over from the first
    // escape would show in the second.
    for (const Case& b : cases) {
      // A lone lead byte right before a lone continuation byte makes a character.
      for (size_t gap = a.in == "\xc3" && b.in == "\x80" ? 1 : 0; gap <= 9; ++gap) {
        // Five letters put the first character at byte 5. If it is one byte long, a gap of 2 fills
        // bytes 6 and 7 and the second lands on byte 8, the first of the next word; smaller gaps
        // keep both in one word.
        const std::string in = plain.substr(0, 5) + a.in + plain.substr(0, gap) + b.in + plain.substr(0, 3);
        EXPECT_EQ(Quote(in), "\"" + plain.substr(0, 5) + a.want + plain.substr(0, gap) + b.want + plain.substr(0, 3) + "\"")
            << "gap " << gap << " input " << in;
      }
    }
  }
}

TEST(Encode, FloatsAsGo) {
  struct Case {
    double in;
    const char* want;
  };
  // The switch of notation is tested on both sides: 1e-6 is still plain and 1e-7 takes an
  // exponent, 1e20 is written out in 21 digits and 1e21 is not. Digits are the shortest that read
  // back as the same double, padded with zeros, so 123456789012345678.0 ends in 680. Negative zero
  // keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100, "100"},
      {3.14159, "3.14159"},
      {12345.678, "12345.678"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << "value " << c.in;
  }
  // float32 takes its own shortest digits, not those of the widened double.
  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"}, {16777216.0f, "16777216"}, {3.4e38f, "3.4e+38"}, {1e-7f, "1e-7"}, {1e21f, "1e+21"}};
  // The pair keeps the type float, so Marshal sees a float. Widened to double first, 0.1f would
  // print as 0.10000000149011612.
  for (const auto& [in, want] : floats) {
    auto got = Marshal(in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
}

TEST(Encode, NonFiniteFloatsFail) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [in, want] : cases) {
    // The bad value is the second element of a list, so the failure must travel from the element
    // out through the list. No partial text such as [1, is returned, only the error, and its
    // message carries no path.
    auto got = Marshal(std::vector<double>{1, in});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), want);
    // Callers can test for the kind of error without comparing its message.
    EXPECT_TRUE(errors::Is(got.error(), ErrUnsupportedValue));
  }
}

TEST(Encode, KeysInListedOrderAndEmptyMembersOmitted) {
  Request r;
  r.id = "0123456789abcdef";
  r.verb = "core.ping";
  r.actor.user = "ann";
  // args and the three optional actor members are empty and vanish, while user_id stays at 0
  // because it is listed without kOmitEmpty.
  EXPECT_EQ(*Marshal(r), R"({"id":"0123456789abcdef","verb":"core.ping","actor":{"user":"ann","user_id":0}})");

  // The Raw has b before a, and that order survives: only white space is dropped, the keys are not
  // sorted.
  r.args = Raw(R"({"b": 1, "a": [ 1, 2 ]})");
  r.actor.user_id = 42;
  r.actor.request_id = "rq";
  EXPECT_EQ(*Marshal(r),
            R"({"id":"0123456789abcdef","verb":"core.ping","args":{"b":1,"a":[1,2]},)"
            R"("actor":{"user":"ann","user_id":42,"request_id":"rq"}})");
}

// Holds one member of each kind the encoder handles, so that the omit rule can be checked kind by
// kind. It is not itself mapped, since its JsonFields takes the flags as a second argument; the
// two derived structs supply the one-argument form.
struct Everything {
  bool b = false;
  int i = 0;
  uint16_t u = 0;
  double f = 0;
  std::string s;
  std::vector<std::string> list;
  std::map<std::string, int> map;
  std::optional<int> opt;
  Raw raw;
  Value dyn;
  Actor nested;

  // The parameter is f_ because f is a member here.
  void JsonFields(Fields& f_, unsigned flags) {
    f_("b", b, flags);
    f_("i", i, flags);
    f_("u", u, flags);
    f_("f", f, flags);
    f_("s", s, flags);
    f_("list", list, flags);
    f_("map", map, flags);
    f_("opt", opt, flags);
    f_("raw", raw, flags);
    f_("dyn", dyn, flags);
    f_("nested", nested, flags);
  }
};
struct AllOmitEmpty : Everything {
  // The call must be qualified: this JsonFields hides the base one, so the plain name would not
  // find the two-argument form.
  void JsonFields(Fields& f) { Everything::JsonFields(f, kOmitEmpty); }
};
struct NoneOmitEmpty : Everything {
  void JsonFields(Fields& f) { Everything::JsonFields(f, 0); }
};

TEST(Encode, OmitEmptyPerKind) {
  // A struct is never empty, as in Go; every other kind is left out at its zero.
  EXPECT_EQ(*Marshal(AllOmitEmpty{}), R"({"nested":{"user":"","user_id":0}})");
  // Without the flag, an empty list and map are written as [] and {}, while an unset optional, an
  // empty Raw and a null Value are each written as null.
  EXPECT_EQ(*Marshal(NoneOmitEmpty{}),
            R"({"b":false,"i":0,"u":0,"f":0,"s":"","list":[],"map":{},"opt":null,"raw":null,"dyn":null,)"
            R"("nested":{"user":"","user_id":0}})");

  AllOmitEmpty v;
  v.b = true;
  v.i = -1;
  v.u = 7;
  v.f = 0.5;
  v.s = "x";
  v.list = {"a"};
  // Given z first but written a first, since std::map iterates in key order.
  v.map = {{"z", 1}, {"a", 2}};
  v.opt = 0;  // set, though zero
  // Four characters of text, so the Raw is not empty and its key is kept, with null as the value.
  v.raw = Raw("null");
  v.dyn = Object{{"k", 1}};
  EXPECT_EQ(*Marshal(v),
            R"({"b":true,"i":-1,"u":7,"f":0.5,"s":"x","list":["a"],"map":{"a":2,"z":1},"opt":0,)"
            R"("raw":null,"dyn":{"k":1},"nested":{"user":"","user_id":0}})");
}

TEST(Encode, RawIsCompactedAndEscapedAndMustBeValid) {
  auto got = Marshal(Raw("[ \"<x>\" ,\t\"\xe2\x80\xa8\", \"\\u00e9\" ]"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"(["\u003cx\u003e","\u2028","\u00e9"])");
  // Escaped quotes and backslashes stay inside their strings; white space
  // inside strings stays; other runes that start as U+2028 does pass.
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {R"( { "a \" b" : "c\\" , "d" : [ "\"&\"" ] } )", R"({"a \" b":"c\\","d":["\"\u0026\""]})"},
      {"[\"\xe2\x82\xac \xe2\x80\xa9\", \"\xe2\x80\"]", "[\"\xe2\x82\xac \\u2029\",\"\xe2\x80\"]"},
      {" 12 ", "12"},
      {R"("")", R"("")"},
      // Text with nothing to change, and the same with one byte that must
      // change at each place of an eight-byte word.
      {R"({"k":["abcdefgh",12345678,{"x":null}]})", R"({"k":["abcdefgh",12345678,{"x":null}]})"},
      {R"({"k":["abcdefg<"]})", R"({"k":["abcdefg\u003c"]})"},
      {R"({"k":["abcdef>h"]})", R"({"k":["abcdef\u003eh"]})"},
      {R"({"k":["abcde&gh"]})", R"({"k":["abcde\u0026gh"]})"},
      {R"({"k":["abcd efgh"]})", R"({"k":["abcd efgh"]})"},
      {R"({"k":[ "abcdefgh"]})", R"({"k":["abcdefgh"]})"},
      {"{\"k\":\n[1]}", R"({"k":[1]})"},
      {"{\"k\":\t[1]}", R"({"k":[1]})"},
      {"[1]\r", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(*Marshal(Raw(c.raw)), c.want) << c.raw;

  // Constructing the Raw does not report the broken text; the error comes out of Marshal, with the
  // syntax error's own wording at the end.
  auto bad = Marshal(Raw("{\"a\":}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: invalid raw value: invalid character '}' looking for beginning of value");
}

// A Raw that ToRaw made holds Marshal's own text, which checking and
// compacting leave as it is, so it is written as it stands; a Raw made
// from any other text is still checked and compacted, copied or not.
TEST(Encode, RawFromToRawIsWrittenAsItStands) {
  // A generic lambda, because ToRaw is tried on maps, lists of numbers and nested Raws. It
  // compares the direct path with the checked one: if ToRaw ever marked text that compacting would
  // still change, the two outputs would differ.
  auto check = [](const auto& v) {
    Result<Raw> made = ToRaw(v);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->encoded());
    // The same bytes as the text checked and compacted.
    EXPECT_EQ(*Marshal(*made), *Marshal(Raw(made->text())));
    Raw copy = *made;
    EXPECT_EQ(*Marshal(copy), made->text());
    // Equality goes by the text, so a Raw made by ToRaw equals one built from the same characters.
    EXPECT_EQ(copy, Raw(made->text()));
  };
  // Puts HTML characters, line separators, a control byte and an invalid byte into keys and
  // values. They must be escaped when the Raw is made, because they get no second pass afterwards.
  check(std::map<std::string, std::vector<std::string>>{
      {"<a & b>", {"\xe2\x80\xa8 \xe2\x80\xa9", "\"q\" \\ \x01 \xc3\xa9 \xff"}}, {"", {"", "\t\n"}}});
  check(std::vector<double>{1e21, 0.1, -0.0, 1.5e-7});
  // The inner Raw is spaced and unescaped. It has to be compacted while the outer text is made, or
  // the outer Raw would be marked as encoded while holding text that is not.
  check(std::map<std::string, Raw>{{"inner", Raw("[ \"<x>\" , 1.50 ]")}});

  Raw spaced(" [ 1 , 2 ] ");
  EXPECT_FALSE(spaced.encoded());
  // Copying must not turn unchecked text into encoded text: the spaces still go when the copy is
  // written.
  Raw kept = spaced;
  EXPECT_EQ(*Marshal(kept), "[1,2]");
  EXPECT_FALSE(Marshal(Raw("{\"a\":}")).ok());
  Result<Raw> made = ToRaw(std::vector<int>{1});
  ASSERT_TRUE(made.ok());
  // Clearing has to drop the mark along with the text. An empty Raw is written as null, and there
  // are no bytes left to write as they stand.
  made->clear();
  EXPECT_FALSE(made->encoded());
  EXPECT_EQ(*Marshal(*made), "null");
}

TEST(Encode, IndentAsGoMarshalIndent) {
  // The string "y, z: {" holds a comma, a colon and a brace, which must not cause line breaks or
  // change the depth. The empty array and object must stay on one line.
  auto doc = Parse(R"({"a":1,"b":[],"c":{},"d":[1,{"x":"y, z: {"}],"e":{"f":"x"}})");
  ASSERT_TRUE(doc.ok());
  const char* want = R"({
  "a": 1,
  "b": [],
  "c": {},
  "d": [
    1,
    {
      "x": "y, z: {"
    }
  ],
  "e": {
    "f": "x"
  }
})";
  EXPECT_EQ(*MarshalIndent(*doc), want);
  // The prefix follows each line break and is not put before the first line, so the result starts
  // with [ and the caller places the first line itself. The indent comes after the prefix, once
  // per level.
  EXPECT_EQ(*MarshalIndent(std::vector<int>{1, 2}, "> ", "\t"), "[\n> \t1,\n> \t2\n> ]");
  EXPECT_EQ(*Indent(" [ ] ", "", "  "), "[]");
  // Indent checks its input, so an unfinished document is an error and not half a result.
  EXPECT_FALSE(Indent("[", "", "  ").ok());
}

// ---------------------------------------------------------------------------
// Decoding

TEST(Decode, RawMembersKeepTheirBytes) {
  // Uneven spacing, a line break, an escape, a bare < and the number 1.50e0 would each come out
  // differently if the value were parsed and written again.
  const std::string args = "{ \"b\" : [1, 2 ,3],\n  \"a\":\"\\u00e9<\", \"n\": 1.50e0 }";
  // The two spaces before args and the line break after it lie outside the value, so they must not
  // appear in text().
  const std::string frame = "{\"id\":\"1\",\"verb\":\"v\",\"args\":  " + args +
                            "\n ,\"actor\":{\"user\":\"u\",\"user_id\":3}}";
  auto r = Decode<Request>(frame);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->args.text(), args);
  EXPECT_EQ(r->actor.user_id, 3);

  // Each kind of value ends in its own way, a number only at the byte after it, so the closing
  // brace of the frame must not slip into the text. The spellings -0, 1.50 and [ ] must survive as
  // well.
  const char* scalars[] = {"1.50", "-0", "\"a\\\"b\"", "true", "[]", "[ ]", "{\"x\":[{}]}"};
  for (const char* text : scalars) {
    auto got = Decode<Request>(std::string("{\"args\":") + text + "}");
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(got->args.text(), text);
  }
  // At the top level, outer white space is cut off too, while the two spaces after the comma are
  // kept.
  auto top = Decode<Raw>("  [1,  2]  ");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->text(), "[1,  2]");
}

TEST(Decode, AbsentAndNullDiffer) {
  // An absent member leaves the Raw with no text at all, which does not count as null. With null
  // given, the Raw holds that text and is not empty.
  auto absent = Decode<Request>(R"({"id":"a"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->args.empty());
  EXPECT_FALSE(absent->args.IsNull());

  auto null = Decode<Request>(R"({"id":"a","args":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->args.empty());
  EXPECT_TRUE(null->args.IsNull());

  // As in Go: null leaves scalars and structs alone and empties the rest;
  // absent members keep what they held.
  NoneOmitEmpty v;
  v.i = 5;
  v.s = "keep";
  v.opt = 9;
  v.list = {"x"};
  v.map = {{"k", 1}};
  v.nested.user = "ann";
  v.dyn = 3;
  // Unmarshal writes into the object it is given, so the values set above are what shows which
  // kinds null leaves alone.
  ASSERT_TRUE(Unmarshal(R"({"i":null,"s":null,"opt":null,"list":null,"map":null,"nested":null,"dyn":null})", v).ok());
  EXPECT_EQ(v.i, 5);
  EXPECT_EQ(v.s, "keep");
  EXPECT_EQ(v.nested.user, "ann");
  EXPECT_FALSE(v.opt.has_value());
  EXPECT_TRUE(v.list.empty());
  EXPECT_TRUE(v.map.empty());
  EXPECT_TRUE(v.dyn.is_null());

  // Set again because the null above emptied it; otherwise the check for an absent member would
  // prove nothing.
  v.opt = 9;
  ASSERT_TRUE(Unmarshal(R"({"b":true})", v).ok());
  EXPECT_EQ(v.opt, 9);
}

TEST(Decode, UnknownMembersRefusedWhenAsked) {
  const char* text = R"({"id":"1","verb":"v","actor":{"user":"u","user_id":1,"admin":true}})";
  // By default an unknown member is skipped, even inside a nested struct.
  ASSERT_TRUE(Decode<Request>(text).ok());

  DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  // admin sits one level down in actor, so the option has to reach nested structs. The message
  // names the key alone, without the path to it.
  auto r = Decode<Request>(text, strict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(json: unknown field "admin")");
  EXPECT_TRUE(errors::Is(r.error(), ErrUnknownField));
  ASSERT_NE(errors::As<UnknownFieldError>(r.error()), nullptr);
  EXPECT_EQ(errors::As<UnknownFieldError>(r.error())->name, "admin");

  auto top = Decode<Actor>(R"({"user":"u","x\u0022":1})", strict);
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().message(), R"(json: unknown field "x\"")");
  // Keys match exactly: no case folding.
  EXPECT_FALSE(Decode<Actor>(R"({"User":"u"})", strict).ok());
}

// A member a request needs: absent or null, the decode fails naming it,
// at whatever depth; the members beside it keep their defaults.
struct Needed {
  std::string name;
  bool on = false;
  void JsonFields(Fields& f) {
    f("name", name);
    // Giving the member is what counts, not its value: false satisfies the rule although it equals
    // the default.
    f("on", on, kRequired);
  }
};
struct Outer {
  // The rule inside Needed applies only once an inner object is there, so leaving it out is fine.
  std::optional<Needed> inner;
  std::vector<Needed> list;
  void JsonFields(Fields& f) {
    f("inner", inner);
    f("list", list);
  }
};

TEST(Decode, RequiredMembersMustBeGiven) {
  // A null document fails as {} does, since it supplies no member. A value of the wrong type
  // counts as given, so "on":"yes" yields the type error and not the missing one.
  struct {
    const char* text;
    const char* err;  // empty: decodes
  } cases[] = {
      {R"({"on":false})", ""},
      {R"({"name":"x","on":true})", ""},
      {R"({})", R"(json: missing field "on")"},
      {R"({"name":"x"})", R"(json: missing field "on")"},
      {R"({"on":null})", R"(json: missing field "on")"},
      {"null", R"(json: missing field "on")"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into field on of type bool"},
  };
  for (const auto& c : cases) {
    auto got = Decode<Needed>(c.text);
    if (c.err[0] == '\0') {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.err) << c.text;
  }
  // The same error answers both ways: As gives the typed error with the member's name, Is matches
  // the general kind.
  auto missing = Decode<Needed>("{}");
  ASSERT_NE(errors::As<MissingFieldError>(missing.error()), nullptr);
  EXPECT_EQ(errors::As<MissingFieldError>(missing.error())->name, "on");
  EXPECT_TRUE(errors::Is(missing.error(), ErrMissingField));

  // Nested: named with its path; an absent optional asks for nothing.
  EXPECT_TRUE(Decode<Outer>("{}").ok());
  // The path is added around the finished error, hence the second "json:" in the text. Type errors
  // differ: they carry the path inside their own message.
  auto deep = Decode<Outer>(R"({"inner":{"name":"a"}})");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), R"(json: field inner: json: missing field "on")");
  // The first element passes, and indexes count from zero, so the second is list[1].
  auto listed = Decode<Outer>(R"({"list":[{"on":true},{"name":"b"}]})");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), R"(json: field list[1]: json: missing field "on")");

  // Encoding writes the member as any other.
  EXPECT_EQ(*Marshal(Needed{"n", true}), R"({"name":"n","on":true})");
}

struct Item {
  std::string n;
  void JsonFields(Fields& f) { f("n", n); }
};
// Uses integers and floats of several widths because the messages name the target type, in Go's
// spelling: uint8, uint, float32, []string.
struct Typed {
  int64_t i = 0;
  uint8_t small = 0;
  unsigned u = 0;
  bool flag = false;
  double f = 0;
  float f32 = 0;
  std::string s;
  std::vector<std::string> tags;
  std::map<std::string, int> m;
  std::vector<Item> items;
  Actor actor;
  void JsonFields(Fields& fl) {
    fl("i", i);
    fl("small", small);
    fl("u", u);
    fl("flag", flag);
    fl("f", f);
    fl("f32", f32);
    fl("s", s);
    fl("tags", tags);
    fl("m", m);
    fl("items", items);
    fl("actor", actor);
  }
};

TEST(Decode, WrongTypesNameTheMember) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The offending number is quoted only when the target is numeric: 1.5 into i shows its text, 0
  // into flag just says number. Integers refuse fractions and exponents by their form, so 1e2
  // fails although it equals 100. The limits are probed one step outside: 256 for uint8 and
  // 9223372036854775808 for int64.
  const Case cases[] = {
      {R"({"i":"7"})", "json: cannot unmarshal string into field i of type int64"},
      {R"({"i":1.5})", "json: cannot unmarshal number 1.5 into field i of type int64"},
      {R"({"i":1e2})", "json: cannot unmarshal number 1e2 into field i of type int64"},
      {R"({"i":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into field i of type int64"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into field small of type uint8"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field u of type uint"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"flag":0})", "json: cannot unmarshal number into field flag of type bool"},
      {R"({"f":1e400})", "json: cannot unmarshal number 1e400 into field f of type float64"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e39 into field f32 of type float32"},
      {R"({"s":{}})", "json: cannot unmarshal object into field s of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into field tags[1] of type string"},
      {R"({"m":{"a":1,"b":"x"}})", "json: cannot unmarshal string into field m.b of type int"},
      {R"({"items":[{"n":"a"},{"n":[]}]})", "json: cannot unmarshal array into field items[1].n of type string"},
      {R"({"actor":{"user_id":true}})", "json: cannot unmarshal bool into field actor.user_id of type int64"},
      {R"({"actor":[]})", "json: cannot unmarshal array into field actor of type object"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Typed>(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), ErrUnmarshalType)) << c.in;
  }
  auto r = Decode<Typed>(R"({"items":[{"n":1}]})");
  // The typed error carries the parts of the message separately. Its value is "number" and not 1,
  // because the target is a string.
  const TypeError* te = errors::As<TypeError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->field, "items[0].n");
  EXPECT_EQ(te->value, "number");
  EXPECT_EQ(te->type, "string");
}

TEST(Decode, NumbersInRange) {
  // Each integer is at the very edge of its type. Magnitude too small for a double is not an
  // error, unlike 1e400: -1e-400 becomes zero and keeps its sign.
  auto r = Decode<Typed>(R"({"i":-9223372036854775808,"small":255,"u":4294967295,"f":-1e-400,"f32":0.1})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r->small, 255);
  EXPECT_EQ(r->u, 4294967295u);
  EXPECT_EQ(r->f, 0);  // below the smallest float: zero, as Go reads it
  EXPECT_TRUE(std::signbit(r->f));
  EXPECT_EQ(r->f32, 0.1f);
  // The fallback differs from the expected result, so a failed decode cannot pass as a success.
  EXPECT_EQ(Decode<int>("-0").value_or(1), 0);
  EXPECT_EQ(Decode<uint64_t>("18446744073709551615").value_or(0), std::numeric_limits<uint64_t>::max());
}

TEST(Decode, SyntaxErrorsAsGo) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Input that merely stops gives the end-of-input message, while a wrong byte is named together
  // with what was being read. In 01 the number ends after the zero, so the 1 counts as text after
  // the value. The last case opens 1001 arrays, one more than the limit allows.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"({"a":1}x)", "invalid character 'x' after top-level value"},
      {R"({"a":1} {})", "invalid character '{' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {R"("a\qb")", "invalid character 'q' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"a\x01\""), "invalid character '\\x01' in string literal"},
      {std::string(1001, '[') + std::string(1001, ']'), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    Error err = Validate(c.in);
    ASSERT_FALSE(err.ok()) << c.in;
    EXPECT_EQ(err.message(), c.want) << c.in;
    EXPECT_TRUE(errors::Is(err, ErrSyntax));
    // Decoding must report the same message as Validate, so callers see one wording whichever way
    // they come in.
    EXPECT_EQ(Decode<Value>(c.in).error().message(), c.want);
  }
  // Exactly 1000 levels is still accepted, both by the check and by the parser that builds values.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Valid(deep));
  EXPECT_TRUE(Parse(deep).ok());
  ASSERT_NE(errors::As<SyntaxError>(Validate("[1,x]")), nullptr);
  // Offsets count from zero and point at the bad byte: in [1,x] the x is at 3.
  EXPECT_EQ(errors::As<SyntaxError>(Validate("[1,x]"))->offset, 3u);
}

// Strings are checked several bytes at a time: a byte that ends or breaks
// the literal is found at every place in a string of any length, and the
// bytes that may stand in one pass wherever they are.
TEST(Decode, StringBytesCheckedAtEveryPlace) {
  // Lengths up to 24 cover three eight-byte words, and k moves the tested byte through each place,
  // both ends included.
  for (size_t n = 0; n <= 24; ++n) {
    for (size_t k = 0; k <= n; ++k) {
      const std::string before(k, 'a');
      const std::string after(n - k, 'b');
      SCOPED_TRACE(testing::Message() << "at " << k << " of " << n);
      for (const char c : {'\x01', '\x1f', '\n', '\0'}) {
        // The count-and-character constructor is needed for the zero byte, which would end a C
        // string.
        const std::string in = "\"" + before + std::string(1, c) + after + "\"";
        Error err = Validate(in);
        ASSERT_FALSE(err.ok());
        EXPECT_NE(err.message().find("in string literal"), std::string::npos) << err.message();
        ASSERT_NE(errors::As<SyntaxError>(err), nullptr);
        // One for the opening quote plus k letters before the bad byte.
        EXPECT_EQ(errors::As<SyntaxError>(err)->offset, 1 + k);
      }
      // The syntax check accepts bytes that are not valid UTF-8, such as a lone 0xff; they are
      // replaced only when the string is decoded.
      for (const std::string plain : {" ", "\x7f", "\x80", "\xff", "\\n", "\\\"", "\\u00e9"}) {
        EXPECT_TRUE(Valid("\"" + before + plain + after + "\"")) << plain;
      }
      // The closing quote is found where it stands: what follows is not
      // the string's.
      const Error err = Validate("\"" + before + "\"" + after);
      EXPECT_EQ(err.ok(), after.empty());
      if (!after.empty()) {
        EXPECT_EQ(err.message(), "invalid character 'b' after top-level value");
        ASSERT_NE(errors::As<SyntaxError>(err), nullptr);
        // Both quotes and k letters come first. With n 3 and k 1 the input is "a"bb, and the first
        // b is at offset 3.
        EXPECT_EQ(errors::As<SyntaxError>(err)->offset, 2 + k);
      }
    }
  }
}

TEST(Decode, SyntaxIsCheckedBeforeTypes) {
  // A wrong type early must not hide broken text later, as in Go.
  auto r = Decode<Typed>(R"({"i":"x","s":)");
  // The string given for i would be a type error, yet the text breaks off after "s": and that is
  // what gets reported.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected end of JSON input");
}

TEST(Decode, FirstValueOnly) {
  DecodeOptions first;
  first.first_value_only = true;
  // What follows the first value is not looked at, so the unbalanced brace in the tail does no
  // harm.
  auto r = Decode<Actor>(R"({"user":"a"} trailing {garbage)", first);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->user, "a");
  // The number ends at the first byte that cannot continue it, and the rest counts as tail.
  EXPECT_EQ(Decode<int>("12abc", first).value_or(0), 12);
  // The option relaxes only what comes after the value; the value itself must still be complete.
  EXPECT_FALSE(Decode<Actor>(R"({"user":"a")", first).ok());
  EXPECT_FALSE(Decode<Actor>(R"({"user":"a"} x)").ok());
}

TEST(Decode, DuplicateKeysLastWins) {
  auto a = Decode<Actor>(R"({"user":"first","user_id":1,"user":"second"})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->user, "second");
  EXPECT_EQ(a->user_id, 1);

  // A repeated list replaces the earlier one, while a repeated map is merged key by key, so the
  // result depends on the type of the member.
  auto t = Decode<Typed>(R"({"tags":["a","b"],"tags":["c"],"m":{"x":1},"m":{"y":2}})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->tags, std::vector<std::string>{"c"});
  EXPECT_EQ(t->m, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));  // Go adds to a map

  auto v = Parse(R"({"k":1,"j":0,"k":{"z":true}})");
  ASSERT_TRUE(v.ok());
  // In a dynamic object the repeated key keeps its first position and takes the last value, so k
  // still comes before j.
  EXPECT_EQ(*Marshal(*v), R"({"k":{"z":true},"j":0})");
}

TEST(Decode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\u00e9\/\"\\")", "é/\"\\"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"é✓\"", "é✓"},
  };
  for (const auto& c : cases) {
    auto got = Decode<std::string>(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Escaped keys still find their member.
  auto a = Decode<Actor>(R"({"\u0075ser":"x"})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->user, "x");
}

TEST(Decode, DynamicValues) {
  auto v = Parse(R"({"i":-3,"u":18446744073709551615,"d":1.0,"s":"<",
                     "a":[null,true],"o":{}})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The kind follows the way the number is written and its size: -3 fits int64,
  // 18446744073709551615 only uint64, and 1.0 is a double because of its decimal point, though it
  // is written back as 1.
  const Object& o = v->as_object();
  EXPECT_TRUE(o.at("i").is_int64());
  EXPECT_TRUE(o.at("u").is_uint64());
  EXPECT_TRUE(o.at("d").is_double());
  EXPECT_EQ(*Marshal(*v), R"({"i":-3,"u":18446744073709551615,"d":1,"s":"\u003c","a":[null,true],"o":{}})");
  // An integer cannot hold negative zero, yet -0 must keep its sign here even when written without
  // a decimal point.
  EXPECT_EQ(*Marshal(*Parse("[-0,0,-0.0]")), "[-0,0,-0]");
  // The path starts with the index because the array is the document itself.
  EXPECT_EQ(Parse("[1e400]").error().message(), "json: cannot unmarshal number 1e400 into field [0] of type float64");
}

// A type with its own text form.
struct Seconds {
  int64_t n = 0;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after. Encode and Decode must mirror each other:
// 30 is written as "30s" and read back from it.
template <>
struct Codec<Seconds> {
  static void Encode(Encoder& e, const Seconds& s) { e.String(std::to_string(s.n) + "s"); }
  static Error Decode(Decoder& d, Seconds& s) {
    std::string text;
    // TypeName is passed along so that a value that is not a string is reported as "of type
    // duration".
    ZEVRA_RETURN_IF_ERROR(d.ReadString(&text, &TypeName));
    // Needs at least one character before the final s, so "s" alone is refused, as is "5m". The
    // error holds no path; the decoder adds that around it.
    if (text.size() < 2 || text.back() != 's') return Error::New("bad duration \"" + text + "\"");
    s.n = std::stoll(text.substr(0, text.size() - 1));
    return Error();
  }
  // Decides what kOmitEmpty leaves out for this type, here a duration of zero.
  static bool Empty(const Seconds& s) { return s.n == 0; }
  static std::string TypeName() { return "duration"; }
};

namespace {

// Has no codec here and travels as its number, so kHigh is written as 2.
enum class Level { kLow = 1, kHigh = 2 };

// A mapping given as a free function, for a type that cannot hold one.
struct Limits {
  Seconds timeout;
  Level level = Level::kLow;
};
// Works as a member JsonFields does, with the object as a second argument, and serves both
// encoding and decoding.
void JsonFields(Fields& f, Limits& l) {
  f("timeout", l.timeout, kOmitEmpty);
  f("level", l.level);
}

struct Holder {
  Limits limits;
  std::vector<Limits> more;
  void JsonFields(Fields& f) {
    f("limits", limits);
    f("more", more);
  }
};

TEST(Codec, CustomTypesAndFreeMappings) {
  Holder h;
  h.limits.timeout.n = 30;
  // The zero timeout is left out and only level remains, which shows that Empty of the custom
  // codec is asked even inside a list.
  h.more.push_back(Limits{Seconds{0}, Level::kHigh});
  auto text = Marshal(h);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"limits":{"timeout":"30s","level":1},"more":[{"level":2}]})");

  auto back = Decode<Holder>(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->limits.timeout.n, 30);
  EXPECT_EQ(back->more.at(0).level, Level::kHigh);

  // The codec's own error comes back with the full path in front, list index included.
  auto bad = Decode<Holder>(R"({"more":[{"timeout":"5m"}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(json: field more[0].timeout: bad duration "5m")");
  // Here the codec's ReadString fails before the text is examined, and the path goes inside the
  // type error as it does for built-in types.
  auto wrong = Decode<Holder>(R"({"limits":{"timeout":5}})");
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal number into field limits.timeout of type duration");
}

// More members than the inline list holds.
struct Wide {
  int v[20] = {};
  void JsonFields(Fields& f) {
    static const char* kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                                   "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"};
    // Listing members in a loop is allowed, since the mapping is ordinary code run for the object
    // at hand.
    for (int i = 0; i < 20; ++i) f(kNames[i], v[i], kOmitEmpty);
  }
};

TEST(Codec, ManyMembersRoundTrip) {
  Wide w;
  for (int i = 0; i < 20; ++i) w.v[i] = i;
  auto text = Marshal(w);
  ASSERT_TRUE(text.ok());
  // v[0] is zero, so a is left out and b is the first key written. The check for t with its
  // closing brace then shows that the last of the twenty was not lost.
  EXPECT_THAT(*text, HasSubstr(R"("b":1,)"));
  EXPECT_THAT(*text, HasSubstr(R"("t":19})"));
  // Keys arrive out of order and from both ends of the listing, so lookup cannot depend on the
  // order of the input or stop at the inline part.
  auto back = Decode<Wide>(R"({"t":5,"a":3,"q":7})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->v[19], 5);
  EXPECT_EQ(back->v[0], 3);
  EXPECT_EQ(back->v[16], 7);
}

TEST(Codec, FullRoundTrip) {
  NoneOmitEmpty v;
  v.b = true;
  v.i = -12;
  // The largest value a uint16_t holds.
  v.u = 65535;
  v.f = 2.5e-9;
  v.s = "line\n<tag> é\u2028";
  v.list = {"", "x"};
  v.map = {{"b", 2}, {"a", 1}};
  v.opt = 4;
  v.raw = Raw(R"({"k":[1,2]})");
  // A dynamic array may mix kinds: a number, a string and null.
  v.dyn = Array{1, "two", nullptr};
  v.nested.user = "ann";
  v.nested.session_id = "s";
  auto text = Marshal(v);
  ASSERT_TRUE(text.ok());
  auto back = Decode<NoneOmitEmpty>(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Comparing the second encoding with the first covers the whole struct at once. It would also
  // pass if the first encoding had already altered a value, so s and raw are then compared with
  // what was put in.
  EXPECT_EQ(*Marshal(*back), *text);
  EXPECT_EQ(back->s, v.s);
  EXPECT_EQ(back->raw.text(), R"({"k":[1,2]})");
}

TEST(Helpers, CompactAndValid) {
  // Compact escapes HTML characters as well as dropping white space, but keeps the space inside
  // the string.
  EXPECT_EQ(*Compact(" { \"a\" : [ 1 , \"<b c>\" ] } "), R"({"a":[1,"\u003cb c\u003e"]})");
  EXPECT_FALSE(Compact("{").ok());
  EXPECT_TRUE(Valid(" 1 "));
  // Valid wants exactly one value, with white space allowed around it.
  EXPECT_FALSE(Valid("1 2"));
  EXPECT_FALSE(Valid("[01]"));
}

}  // namespace
}  // namespace zevra::base::json

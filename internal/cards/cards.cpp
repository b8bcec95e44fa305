/*
 * Checks card declarations, card values and row actions before they are used: each check runs its
 * rules in a fixed order and returns the first broken one as an error, or an empty error when all
 * hold. Text fields are matched against patterns compiled once and shared, while titles, labels
 * and list figures are limited by characters, not bytes. A card's check first settles that it
 * carries the one shape its type names, then looks inside that shape; a list passes its rows to
 * the row check, which passes their buttons to the action check.
 */
#include "internal/cards/cards.h"

#include <re2/re2.h>

#include "internal/base/format/format.h"

namespace zevra::cards {
namespace {

using base::format::Errorf;

// The patterns as their texts, for the messages that quote them.
constexpr const char* kCardIDPattern = "^[a-z][a-z0-9_]{1,23}$";
// No leading slash: "net/clients" matches and "/net" does not.
constexpr const char* kLinkPattern = "^[a-z][a-z0-9/_-]{0,40}$";
constexpr const char* kHistoryPattern = "^/api/[a-z0-9/_-]{1,60}$";
// At least one dot is required, so "net.pause" matches while "net" and "net.*" do not.
constexpr const char* kPermPattern = "^[a-z][a-z0-9_]*(\\.[a-z][a-z0-9_]*)+$";
constexpr const char* kActionPathPattern = "^/[a-z][a-z0-9/_-]{0,39}$";
constexpr const char* kArgNamePattern = "^[a-z][a-z_]{0,19}$";
constexpr const char* kRowKeyPattern = "^[A-Za-z0-9_.:-]{1,64}$";
constexpr const char* kModuleIDPattern = "^[a-z][a-z0-9_]{1,15}$";
constexpr const char* kAppIDPattern = "^[a-z][a-z0-9]{1,15}$";

// Compiled once, read-only afterwards. Latin-1 mode: the patterns are ASCII,
// and a byte outside ASCII simply never matches.
struct Patterns {
  RE2 card_id{kCardIDPattern, RE2::Latin1};
  RE2 link{kLinkPattern, RE2::Latin1};
  RE2 history{kHistoryPattern, RE2::Latin1};
  RE2 perm{kPermPattern, RE2::Latin1};
  RE2 action_path{kActionPathPattern, RE2::Latin1};
  RE2 arg_name{kArgNamePattern, RE2::Latin1};
  RE2 row_key{kRowKeyPattern, RE2::Latin1};
  RE2 module_id{kModuleIDPattern, RE2::Latin1};
  RE2 app_id{kAppIDPattern, RE2::Latin1};
};

// Built on the first call; C++ makes concurrent first calls wait for that one construction.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool matches(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

// The number of characters (code points) in s. A byte that does not start
// a valid UTF-8 sequence counts as one character, so any text has a length.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // C0 and C1 could only begin overlong forms and F5 upwards lies beyond U+10FFFF, so they keep
    // length 1.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // A lower second byte would be an overlong form of a character that fits in two bytes.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      // F4 8F BF BF is U+10FFFF, the last code point.
      if (b == 0xF4) hi = 0x8F;
    }
    bool ok = len > 1 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    }
    // After a bad sequence only one byte is skipped, so the cut-off pair E2 82 counts as two
    // characters.
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

bool oneOfTypes(std::string_view t) {
  return t == "number" || t == "gauge" || t == "list" || t == "chart" || t == "status";
}

Error validateRow(const Row& r) {
  const Patterns& p = patterns();
  if (r.Cols.size() > 3) return Errorf("a list row has at most three columns");
  if (!r.Level.empty() && r.Level != "good" && r.Level != "warn" && r.Level != "bad") {
    return Errorf("a row's level %q is not good, warn or bad", r.Level);
  }
  if (r.Actions.size() > 3) return Errorf("a row has at most three actions");
  if (!r.Link.empty() && !matches(r.Link, p.link)) return Errorf("a row's link %q is not a page", r.Link);
  // The key is checked only when there are buttons; a row without them may have any key or none.
  if (!r.Actions.empty() && !matches(r.Key, p.row_key)) return Errorf("a row with actions needs a key");
  for (const Action& a : r.Actions) {
    ZEVRA_RETURN_IF_ERROR(validate(a));
  }
  return Error();
}

}  // namespace

Error Decl::Validate() const {
  const Patterns& p = patterns();
  // The id comes first because every later message names the card by it.
  if (!matches(ID, p.card_id)) return Errorf("card id %q must match %s", ID, kCardIDPattern);
  if (!oneOfTypes(Type)) {
    return Errorf("card %s: type %q is not one of number, gauge, list, chart, status", ID, Type);
  }
  const size_t title = runeCount(Title);
  if (title < 1 || title > 40) return Errorf("card %s: a title of 1 to 40 characters is required", ID);
  if (!Link.empty() && !matches(Link, p.link)) return Errorf("card %s: link %q is not a page", ID, Link);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(Every >= 0.25 && Every <= 3600)) {
    return Errorf("card %s: every must be between 0.25 and 3600 seconds", ID);
  }
  if (!When.empty() && !matches(When, p.module_id)) return Errorf("card %s: when %q is not a module", ID, When);
  if (!App.empty() && !matches(App, p.app_id)) return Errorf("card %s: app %q is not an app's id", ID, App);
  if (Option && (!matches(Option->Name, p.card_id) || Option->Label.empty())) {
    return Errorf("card %s: an option needs a name and a label", ID);
  }
  if (!Ranges.empty() && Type != "chart") return Errorf("card %s: only a chart has ranges", ID);
  if (!History.empty() && !matches(History, p.history)) {
    return Errorf("card %s: history %q is not a zevra endpoint", ID, History);
  }
  if (!matches(Perm, p.perm)) return Errorf("card %s: perm %q is not a permission", ID, Perm);
  return Error();
}

Error Card::Validate() const {
  if (Level != "good" && Level != "warn" && Level != "bad" && Level != "off") {
    return Errorf("level %q is not good, warn, bad or off", Level);
  }
  if (!oneOfTypes(Type)) return Errorf("type %q is not a card type", Type);
  // Counting alone would pass a list card holding only a status (one shape, but not its own); the
  // type match alone would pass a list card that also holds a number.
  const int shapes = int(Number.has_value()) + int(Gauge.has_value()) + int(List.has_value()) +
                     int(Chart.has_value()) + int(Status.has_value());
  const bool own = (Type == "number" && Number) || (Type == "gauge" && Gauge) || (Type == "list" && List) ||
                   (Type == "chart" && Chart) || (Type == "status" && Status);
  if (shapes != 1 || !own) return Errorf("a %s card carries exactly its own shape", Type);
  if (Gauge && Gauge->Bars.size() > 4) return Errorf("a gauge has at most four bars");
  if (Number && Number->Figures.size() > 3) return Errorf("a number has at most three small figures");
  if (Chart && (Chart->Series.empty() || Chart->Series.size() > 2)) {
    return Errorf("a chart has one or two series");
  }
  if (List) {
    if (List->Figures.size() > 4) return Errorf("a list has at most four figures");
    for (const std::string& f : List->Figures) {
      const size_t n = runeCount(f);
      if (n < 1 || n > 40) return Errorf("a list's figure is 1 to 40 characters");
    }
    for (const Row& r : List->Rows) ZEVRA_RETURN_IF_ERROR(validateRow(r));
    for (const Row& r : List->More) ZEVRA_RETURN_IF_ERROR(validateRow(r));
  }
  return Error();
}

Error validate(const Action& a) {
  const Patterns& p = patterns();
  const size_t label = runeCount(a.Label);
  if (label < 1 || label > 20) return Errorf("an action needs a label of 1 to 20 characters");
  // The pattern's character class lets "/pause//now" through, so the double slash is looked for
  // separately.
  if (!matches(a.Post, p.action_path) || a.Post.find("//") != std::string::npos) {
    return Errorf("action %q: %q is not a path of the module's", a.Label, a.Post);
  }
  if (!matches(a.Perm, p.perm)) return Errorf("action %q: perm %q is not a permission", a.Label, a.Perm);
  if (a.Args.size() > 4) return Errorf("action %q: at most four arguments", a.Label);
  for (const auto& [name, value] : a.Args) {
    // The value's limit is in bytes, and the message names the argument without its value. The map
    // is sorted, so of several bad ones the first by name is reported.
    if (!matches(name, p.arg_name) || value.size() > 128) return Errorf("action %q: argument %q", a.Label, name);
  }
  return Error();
}

}  // namespace zevra::cards

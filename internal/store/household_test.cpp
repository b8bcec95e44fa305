// The household's people, who owns which device, and the household state.
#include <string>
#include <vector>

#include "internal/store/records_bits.h"
#include "internal/store/records_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Drives the household methods against a test store and checks both what they return and what the
// tables then hold. Most input rules sit in case tables, where an empty want_error means the call
// must succeed. Rows pile up within a test, so later cases and the closing counts depend on the
// calls before them. The wording of error messages is compared too, so rewording one in the store
// means changing it here.
class HouseholdTest : public RecordsTest {};

// Repeats a whole string, because std::string(n, c) repeats a single byte and "ж" takes two.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Spells out the whole message, so adding, dropping or reordering a colour in PersonColours makes
// these tests fail.
constexpr const char* kColours = "a colour is one of blue, violet, green, amber, teal, grey";

// People's names (and far ends' names) are measured as the web page
// measures them, which decodes UTF-8 strictly: every byte of a sequence it
// refuses counts as one character.
TEST(HouseholdNameText, CodePointsAndTrimming) {
  // The points are counted on the text before trimming. The row with blanks around "Ann" has 6
  // before, 3 letters and 3 after, which makes 12.
  struct {
    std::string text;
    size_t points;
    std::string trimmed;
  } cases[] = {
      {"", 0, ""},
      {"Ann", 3, "Ann"},
      {"Zoë", 3, "Zoë"},
      {"家族", 2, "家族"},
      {"\xF0\x9F\x8F\xA0", 1, "\xF0\x9F\x8F\xA0"},  // one character beyond the first plane
      {"\xE5\xAE", 2, "\xE5\xAE"},                  // cut short
      {"\xC0\xAF", 2, "\xC0\xAF"},                  // an overlong "/"
      {"\xE0\x80\xAF", 3, "\xE0\x80\xAF"},          // overlong in three bytes
      {"\xED\xA0\x80", 3, "\xED\xA0\x80"},          // a surrogate half
      {"\xF4\x90\x80\x80", 4, "\xF4\x90\x80\x80"},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", 5, "\xF8\x88\x80\x80\x80"},
      {"\x80x", 2, "\x80x"},
      {" \t\n\v\f\rAnn \r\n", 12, "Ann"},
      {"\u00a0\u2003\u3000Ann\u2029\u0085", 8, "Ann"},
      {"A\u200bB", 3, "A\u200bB"},  // a zero-width space is no white space
      {"\u3000", 1, ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes that are not readable text, so a failure shows which case it
    // was.
    EXPECT_EQ(codePoints(c.text), c.points) << testing::PrintToString(c.text);
    EXPECT_EQ(trimWhite(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

TEST_F(HouseholdTest, PersonNamesAndColours) {
  struct {
    std::string what, name, colour, want_error, stored;
  } cases[] = {
      {"40 Cyrillic letters (80 bytes)", Repeat("ж", 40), "blue", "", Repeat("ж", 40)},
      {"41 Cyrillic letters", Repeat("ж", 41), "blue", "a name is 1 to 40 characters", ""},
      {"40 CJK characters (120 bytes)", Repeat("家", 40), "teal", "", Repeat("家", 40)},
      {"41 CJK characters", Repeat("家", 41), "teal", "a name is 1 to 40 characters", ""},
      {"bytes that are not UTF-8 count one each", std::string(40, '\xff'), "grey", "", std::string(40, '\xff')},
      {"41 of them", std::string(41, '\xff'), "grey", "a name is 1 to 40 characters", ""},
      {"blanks around", "  Ann  ", "green", "", "Ann"},
      {"ideographic and no-break spaces around", "\u3000Bo\u00a0", "green", "", "Bo"},
      {"only blanks", " \t ", "green", "a name is 1 to 40 characters", ""},
      {"empty", "", "green", "a name is 1 to 40 characters", ""},
      {"a tab inside", "An\tna", "amber", "a name has no control characters", ""},
      {"DEL inside", "An\x7fna", "amber", "a name has no control characters", ""},
      {"capital colour", "Cy", "Blue", kColours, ""},
      {"colour is not trimmed", "Cy", " blue", kColours, ""},
      {"no colour", "Cy", "", kColours, ""},
      {"the length is checked first", std::string(41, 'x'), "pink", "a name is 1 to 40 characters", ""},
      {"control characters before the colour", "a\nb", "pink", "a name has no control characters", ""},
  };
  for (const auto& c : cases) {
    // All cases write to the same table, so the accepted names must differ from one another once
    // trimmed, or a later one would fail as already taken.
    Result<Person> p = S().AddPerson(ctx_, c.name, c.colour, "");
    if (!c.want_error.empty()) {
      EXPECT_EQ(p.error().message(), c.want_error) << c.what;
      // A refused case has no Person to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.what << ": " << p.error().message();
    EXPECT_EQ(p->Name, c.stored) << c.what;
    // Reads the row back, since the returned Person is built from the cleaned name and not from
    // the table.
    EXPECT_EQ(Text("SELECT name FROM people WHERE id = ?", {p->ID}), c.stored) << c.what;
  }
  // Five cases expect no error; a higher count would mean that a refused name left a row behind.
  EXPECT_EQ(Count("people"), 5);
}

TEST_F(HouseholdTest, NamesAreUniqueByBytesAndListedWithoutRegardToCase) {
  Result<Person> ann = S().AddPerson(ctx_, "Ann", "blue", "  ann  ");
  ASSERT_TRUE(ann.ok());
  EXPECT_EQ(ann->Username, "ann");
  EXPECT_EQ(ann->Devices, 0);
  // Trimming makes this "Ann" again, which clashes. The "ann" added next differs in its bytes and
  // is accepted.
  Result<Person> again = S().AddPerson(ctx_, " Ann ", "violet", "");
  EXPECT_TRUE(errors::Is(again.error(), ErrPersonExists));
  EXPECT_EQ(again.error().message(), "there is already a person with that name");
  ASSERT_TRUE(S().AddPerson(ctx_, "ann", "violet", "").ok());
  ASSERT_TRUE(S().AddPerson(ctx_, "bob", "grey", "nobody-here").ok());  // no such account: kept as given
  ASSERT_TRUE(S().AddPerson(ctx_, "Carl", "grey", "").ok());
  ASSERT_TRUE(S().AddPerson(ctx_, "anna", "grey", "").ok());

  Result<std::vector<Person>> people = S().People(ctx_);
  ASSERT_TRUE(people.ok());
  std::vector<std::string> names;
  for (const Person& p : *people) names.push_back(p.Name);
  // Plain byte order would give Ann, Carl, ann, anna, bob. Without regard to case "Ann" and "ann"
  // tie, and the lower id, the one added first, leads.
  EXPECT_THAT(names, ElementsAre("Ann", "ann", "anna", "bob", "Carl"));
  EXPECT_EQ((*people)[3].Username, "nobody-here");
  EXPECT_EQ(Int("SELECT created_at FROM people WHERE id = ?", {ann->ID}), kStart);

  // The two texts together show that an empty username is left out of the JSON, while a device
  // count of 0 is still written.
  EXPECT_EQ(JSON((*people)[0]), "{\"id\":" + std::to_string(ann->ID) +
                                    ",\"name\":\"Ann\",\"colour\":\"blue\",\"username\":\"ann\",\"devices\":0}");
  EXPECT_EQ(JSON((*people)[1]), "{\"id\":" + std::to_string((*people)[1].ID) +
                                    ",\"name\":\"ann\",\"colour\":\"violet\",\"devices\":0}");
}

TEST_F(HouseholdTest, UpdateAndRemove) {
  Result<Person> ann = S().AddPerson(ctx_, "Ann", "blue", "");
  Result<Person> bob = S().AddPerson(ctx_, "Bob", "blue", "");
  ASSERT_TRUE(ann.ok() && bob.ok());

  EXPECT_TRUE(S().UpdatePerson(ctx_, ann->ID, "  Annie ", "teal", " annie ").ok());
  // Joins the three columns into one text, so a single comparison shows that all were replaced and
  // that name and username were trimmed.
  EXPECT_EQ(Text("SELECT name || '/' || colour || '/' || username FROM people WHERE id = ?", {ann->ID}),
            "Annie/teal/annie");
  EXPECT_TRUE(errors::Is(S().UpdatePerson(ctx_, ann->ID, "Bob", "teal", ""), ErrPersonExists));
  EXPECT_EQ(S().UpdatePerson(ctx_, ann->ID, "Annie", "Teal", "").message(), kColours);
  // The name is free and the colour valid, so the unknown id is the only reason left to refuse.
  Error missing = S().UpdatePerson(ctx_, 999, "Zed", "teal", "");
  EXPECT_TRUE(errors::Is(missing, ErrPersonMissing));
  EXPECT_EQ(missing.message(), "there is no such person");
  // The checks come before the lookup.
  EXPECT_EQ(S().UpdatePerson(ctx_, 999, "", "teal", "").message(), "a name is 1 to 40 characters");

  EXPECT_TRUE(S().RemovePerson(ctx_, bob->ID).ok());
  // The second removal matches no row, which is reported and not passed over.
  EXPECT_TRUE(errors::Is(S().RemovePerson(ctx_, bob->ID), ErrPersonMissing));
  EXPECT_EQ(Count("people"), 1);
}

TEST_F(HouseholdTest, DeviceOwnersByCleanHardwareAddress) {
  Result<Person> ann = S().AddPerson(ctx_, "Ann", "blue", "");
  Result<Person> bob = S().AddPerson(ctx_, "Bob", "blue", "");
  ASSERT_TRUE(ann.ok() && bob.ok());
  struct {
    std::string mac;
    std::string want_error;
  } cases[] = {
      {"  AA:BB:CC:DD:EE:0F \n", ""},
      {"aa:bb:cc:dd:ee:01", ""},
      {"aa-bb-cc-dd-ee-02", "\"aa-bb-cc-dd-ee-02\" is not a hardware address"},
      {" AA:BB:CC:DD:EE ", "\"aa:bb:cc:dd:ee\" is not a hardware address"},
      {"aa:bb:cc:dd:ee:0g", "\"aa:bb:cc:dd:ee:0g\" is not a hardware address"},
      {"aa:bb:cc:dd:ee:001", "\"aa:bb:cc:dd:ee:001\" is not a hardware address"},
      {"aabb.ccdd.ee03", "\"aabb.ccdd.ee03\" is not a hardware address"},
      {"", "\"\" is not a hardware address"},
  };
  // Said gives the error's text, empty on success. The two accepted addresses both go to Ann,
  // which the steps below build on.
  for (const auto& c : cases) EXPECT_EQ(Said(S().SetDeviceOwner(ctx_, c.mac, ann->ID)), c.want_error) << c.mac;

  // The address is well formed, so it is the person lookup that refuses.
  Error nobody = S().SetDeviceOwner(ctx_, "aa:bb:cc:dd:ee:05", 999);
  EXPECT_TRUE(errors::Is(nobody, ErrPersonMissing));
  // The address is checked before the person.
  EXPECT_EQ(S().SetDeviceOwner(ctx_, "nope", 999).message(), "\"nope\" is not a hardware address");

  EXPECT_TRUE(S().SetDeviceOwner(ctx_, "aa:bb:cc:dd:ee:01", bob->ID).ok());  // handed over
  Result<std::map<std::string, int64_t>> owners = S().DeviceOwners(ctx_);
  ASSERT_TRUE(owners.ok());
  // Two entries, not three: the handover changed the owner in the existing row. The first address
  // shows up trimmed and in lower case.
  EXPECT_THAT(*owners, UnorderedElementsAre(Pair("aa:bb:cc:dd:ee:0f", ann->ID), Pair("aa:bb:cc:dd:ee:01", bob->ID)));

  Result<std::vector<Person>> people = S().People(ctx_);
  ASSERT_TRUE(people.ok());
  // People come sorted by name, so index 0 is Ann and 1 is Bob. Ann had two devices before the
  // handover and each has one after it.
  EXPECT_EQ((*people)[0].Devices, 1);
  EXPECT_EQ((*people)[1].Devices, 1);

  // Removing a person gives their devices back to the house.
  EXPECT_TRUE(S().RemovePerson(ctx_, bob->ID).ok());
  owners = S().DeviceOwners(ctx_);
  EXPECT_THAT(*owners, UnorderedElementsAre(Pair("aa:bb:cc:dd:ee:0f", ann->ID)));

  // The address is cleaned on the way to a removal too; otherwise this spelling would match no row
  // and the device would stay with Ann.
  EXPECT_TRUE(S().SetDeviceOwner(ctx_, " AA:BB:CC:DD:EE:0F", 0).ok());
  EXPECT_TRUE(S().SetDeviceOwner(ctx_, "aa:bb:cc:dd:ee:0f", 0).ok());  // already the house's
  EXPECT_TRUE(S().DeviceOwners(ctx_)->empty());
}

TEST_F(HouseholdTest, StateKeysAndEmptyValues) {
  Result<std::string> none = S().HouseholdGet(ctx_, "tell_at");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(S().HouseholdSet(ctx_, "tell_at", "1767225600").ok());
  EXPECT_TRUE(S().HouseholdSet(ctx_, "pause.schedules", "[{\"id\":1}]").ok());
  // Writing a key again replaces its value and leaves the other key alone, as the two reads below
  // show.
  EXPECT_TRUE(S().HouseholdSet(ctx_, "tell_at", "1767225660").ok());
  EXPECT_EQ(S().HouseholdGet(ctx_, "tell_at").value_or("?"), "1767225660");
  EXPECT_EQ(S().HouseholdGet(ctx_, "pause.schedules").value_or("?"), "[{\"id\":1}]");

  EXPECT_TRUE(S().HouseholdSet(ctx_, "tell_at", "").ok());
  EXPECT_EQ(S().HouseholdGet(ctx_, "tell_at").value_or("?"), "");
  // Only the row of "pause.schedules" is left: the empty value deleted its row instead of storing
  // a blank one.
  EXPECT_EQ(Count("household_state"), 1);
  // Clearing a key that has no row succeeds and adds none.
  EXPECT_TRUE(S().HouseholdSet(ctx_, "never_set", "").ok());
  EXPECT_EQ(Count("household_state"), 1);
}

}  // namespace
}  // namespace zevra::store

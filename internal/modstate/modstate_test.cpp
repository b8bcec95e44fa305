/*
 * Exercises the state file through real files in a temporary directory, and the two pure
 * functions, Disabled and Resolve, through tables of cases. The fixture's write puts raw JSON in
 * place for Load, which lets tests feed it text that Save would not produce. The Save tests
 * compare exact bytes and permission bits, so a change of layout or mode shows up here.
 */
#include "internal/modstate/modstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/fs/file.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::modstate {
namespace {

class ModstateTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::string path = dir_ + "/state.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path) << text;
    return path;
  }
  // Must stay above dir_: members are initialised in declaration order, and dir_ takes its value
  // from tmp_.
  testsupport::TempDir tmp_{"modstate-test"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(ModstateTest, LoadCases) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* error;  // substring; nullptr: no failure
    size_t entries;
  };
  const Case cases[] = {
      {"missing file", nullptr, nullptr, 0},
      {"empty file", "", "state.json: ", 0},
      {"newer version", R"({"version":2,"modules":{"a":{"enabled":true}}})",
       "state.json is version 2; this zevra reads 1", 0},
      {"no version, no modules", "{}", nullptr, 0},
      {"one entry", R"({"version":1,"modules":{"router":{"enabled":true,"by":"x"}}})", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/state.json";
    // The cases share one path, so a file left by an earlier case has to go before one that
    // expects none. Removing a file that does not exist is no error.
    std::filesystem::remove(path);
    if (c.text != nullptr) write(c.text);
    auto [f, err] = Load(path);
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      // A failed ASSERT returns from the whole test, so the remaining cases do not run; the EXPECT
      // checks let the loop go on.
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    // Holds for failed loads too, since they return a default File, and for "{}", where the
    // decoded version is 0 but the File keeps its own 1.
    EXPECT_EQ(f.Version, 1);
    EXPECT_EQ(f.Modules.size(), c.entries);
  }
}

TEST_F(ModstateTest, RenamedIdGetsTheOldEntryUnlessItHasOne) {
  auto [f, err] = Load(write(R"({"version":1,"modules":{"media":{"enabled":false,"by":"old"}}})"));
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(f.Modules.count("apps"), 1u);
  EXPECT_EQ(f.Modules["apps"].By, "old");
  EXPECT_EQ(f.Modules.count("media"), 1u);

  // With both ids present, the entry for apps must survive: copying media over it would turn by
  // into "old" and enabled into false.
  auto [g, err2] = Load(write(
      R"({"version":1,"modules":{"media":{"enabled":false,"by":"old"},"apps":{"enabled":true,"by":"new"}}})"));
  ASSERT_TRUE(err2.ok());
  EXPECT_EQ(g.Modules["apps"].By, "new");
  EXPECT_TRUE(g.Modules["apps"].Enabled);
}

TEST_F(ModstateTest, SaveLayoutAndRoundTrip) {
  std::string path = dir_ + "/new/dir/state.json";
  File f;
  // A version other than kVersion shows that Save writes its own number: the text below has 1.
  f.Version = 7;
  f.Modules["zeta"] = Entry{true, {}, ""};
  // Added after zeta but expected before it, because the map sorts its keys. The 500000000
  // nanoseconds are half a second, hence the .5 in the text; zeta, with a zero time and no name,
  // shows only enabled.
  f.Modules["router"] = Entry{true, base::time::Unix(1700000000, 500000000).UTC(), "the 1.96.0 upgrade"};
  ASSERT_TRUE(Save(path, f).ok());
  auto text = base::fs::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"version\": 1,\n  \"modules\": {\n    \"router\": {\n      \"enabled\": true,\n"
            "      \"changed\": \"2023-11-14T22:13:20.5Z\",\n      \"by\": \"the 1.96.0 upgrade\"\n    },\n"
            "    \"zeta\": {\n      \"enabled\": true\n    }\n  }\n}\n");
  // The mask 0777 drops the file type bits that stat reports beside the permissions.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir_ + "/new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Nothing but the file is left in the directory.
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/new/dir")) n += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(n, 1u);

  auto [back, err] = Load(path);
  ASSERT_TRUE(err.ok());
  // Load gives version 1, so f has to match before the whole-value comparison.
  f.Version = 1;
  EXPECT_EQ(back, f);
}

// Encode always sets the optional map, so an empty File gives an empty object rather than null or
// no key.
TEST_F(ModstateTest, SaveWithoutTableWritesEmptyObject) {
  std::string path = dir_ + "/state.json";
  ASSERT_TRUE(Save(path, File{}).ok());
  EXPECT_EQ(*base::fs::ReadFile(path), "{\n  \"version\": 1,\n  \"modules\": {}\n}\n");
}

TEST_F(ModstateTest, FailedSaveLeavesTheOldFile) {
  std::string path = write("old");
  // A directory where the file should go makes the rename fail.
  std::string blocked = dir_ + "/blocked";
  std::filesystem::create_directories(blocked + "/x");
  EXPECT_FALSE(Save(blocked, File{}).ok());
  EXPECT_EQ(*base::fs::ReadFile(path), "old");
  size_t n = 0;
  // Searching backwards from position 0 can match only at the start of the name, so this counts
  // names with that prefix.
  for (auto& e : std::filesystem::directory_iterator(dir_)) n += e.path().filename().string().rfind(".state-", 0) == 0;
  EXPECT_EQ(n, 0u);
}

// The last case pins that duplicates stay: apps is listed already, and media still appends it
// again.
TEST(Disabled, ListedIdsThenTheirSuccessors) {
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {"nothing listed", {}, {}},
      {"ids without successors stay as they are", {"dns", "vpn"}, {"dns", "vpn"}},
      {"an old id turns off its successor too", {"media"}, {"media", "apps"}},
      {"successors come after every listed id, in list order", {"media", "dns"}, {"media", "dns", "apps"}},
      {"the current id listed beside the old one", {"apps", "media"}, {"apps", "media", "apps"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Disabled(c.in), c.want);
  }
}

// The id "none" has no entry in state, so unless a flag decides first, its result comes from
// default_off.
TEST(Resolve, OwnSettingAndReason) {
  File state;
  state.Modules["on"] = Entry{true, {}, "ann"};
  state.Modules["off"] = Entry{false, {}, "ann"};
  struct Case {
    const char* id;
    bool base, forced_off, default_off;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      // The configuration wins over everything, the base flag and a choice.
      {"on", true, true, false, false, "forced_off"},
      {"on", false, true, false, false, "forced_off"},
      {"none", false, true, false, false, "forced_off"},
      // A base module is on whatever the file says.
      {"off", true, false, false, true, "base"},
      {"none", true, false, true, true, "base"},
      // A recorded choice counts over the module's default.
      {"on", false, false, true, true, "chosen"},
      {"off", false, false, false, false, "chosen"},
      // Without one, the default.
      {"none", false, false, false, true, "default"},
      {"none", false, false, true, false, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.id << " base=" << c.base << " forced_off=" << c.forced_off
                                      << " default_off=" << c.default_off);
    auto [on, why] = Resolve(c.id, c.base, c.forced_off, c.default_off, state);
    EXPECT_EQ(on, c.want);
    EXPECT_EQ(why, c.why);
  }
}

// Resolve is asked for apps while the file names only media. Without the copy made by Load it
// would find no entry and answer true with "default".
TEST_F(ModstateTest, ResolveFollowsAChoiceRecordedUnderAnOldId) {
  auto [f, err] = Load(write(R"({"version":1,"modules":{"media":{"enabled":false}}})"));
  ASSERT_TRUE(err.ok());
  // The parentheses around the pair keep the macro from splitting its arguments at the commas
  // inside.
  EXPECT_EQ(Resolve("apps", false, false, false, f), (std::pair<bool, Why>{false, "chosen"}));
}

}  // namespace
}  // namespace zevra::modstate

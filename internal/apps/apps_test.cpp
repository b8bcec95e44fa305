/*
 * Checks the recipe rules, the folder rules, catalogue loading, certification and the old-copies
 * list, mostly by comparing exact messages. Rule tests start from one good recipe and break it in
 * a single respect. Some tests read the carried catalogue, while the CertifiedTest cases swap in a
 * test catalogue through state shared by the whole process, so their fixture has to put the
 * carried one back. Rewording a message or reordering the rules in Validate shows up here as a
 * failure.
 */
#include "internal/apps/apps.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/apps/apps_testing.h"
#include "internal/base/fs/file.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::apps {
namespace {

// A small recipe that passes every rule; each case below breaks one, with
// every rule before it still holding, so the message shows the order.
App good() {
  App a;
  a.ID = "demo";
  a.Name = "Demo";
  a.Version = "1.0";
  a.Category = "tools";
  a.Summary = "s";
  a.About = "a";
  a.Image = "images.invalid/x/demo";
  // 64 hex digits, the exact length the digest pattern asks for. Having a digest is also what
  // makes the two sizes on the next line necessary.
  a.Digest = "sha256:" + std::string(64, 'a');
  a.Sizes = {{"amd64", 1}, {"arm64", 2}};
  a.Dirs = {{"config", "/config"}};
  a.Folders = {{"media", "Your media", "/srv/media", "/media", false, ""}};
  // The tcp web port carries the health check. The udp port is there for the cases to break:
  // marked web it is not tcp, and as health port it is not among the tcp ones.
  a.Ports = {{"Web", "tcp", 8080, "local", true}, {"Found", "udp", 7359, "local", false}};
  a.Health = {8080, "/health"};
  // A known add-on is set so that a case can break the first_run and first-start rules just by
  // clearing it.
  a.Addon = "jellyfin";
  return a;
}

TEST(Validate, EachRuleInOrder) {
  struct Case {
    const char* what;
    std::function<void(App&)> change;
    // The exact message, or nullptr where only the refusal matters.
    const char* want;
  };
  // Listed in the order in which Validate tests the rules. Where two rules could catch a change,
  // the expected text shows which comes first: first_run without an add-on is refused by its own
  // rule, ahead of the category. "Closed opened" lists udp port 0 first to show that it passes, so
  // the error must come from 7359.
  const std::vector<Case> cases = {
      {"id", [](App& a) { a.ID = "Demo"; }, "id \"Demo\""},
      {"name", [](App& a) { a.Name = "De$mo"; }, "name \"De$mo\""},
      {"name too long", [](App& a) { a.Name = std::string(41, 'x'); }, nullptr},
      {"version", [](App& a) { a.Version = "1 0"; }, "version \"1 0\""},
      {"image", [](App& a) { a.Image = "Demo"; }, "image \"Demo\""},
      {"digest", [](App& a) { a.Digest = "sha256:ab"; }, "digest \"sha256:ab\""},
      {"no digest, no tag", [](App& a) { a.Digest = ""; }, "an image needs a digest"},
      {"summary", [](App& a) { a.About = ""; }, "a summary and an about are needed"},
      {"addon", [](App& a) { a.Addon = "kodi"; }, "add-on \"kodi\" is not one the zevra has"},
      {"memory_high", [](App& a) { a.MemoryHigh = "100%"; }, "memory_high \"100%\""},
      {"first_run", [](App& a) { a.Addon = "", a.FirstRun = true; },
       "first_run needs an add-on to make the first account"},
      {"category", [](App& a) { a.Category = "games"; }, "category \"games\""},
      {"dir", [](App& a) { a.Dirs.push_back({"config", "/other"}); }, "dir \"config\""},
      {"dir mount point", [](App& a) { a.Dirs[0].At = "/config/"; }, "mount point \"/config/\""},
      {"folder", [](App& a) { a.Folders[0].Label = ""; }, "folder \"media\""},
      {"folder default", [](App& a) { a.Folders[0].Default = "/usr/share"; },
       "folder media's default: /usr is one of the system's own folders; choose one outside it, such as /srv or a "
       "disk"},
      {"mount point twice", [](App& a) { a.Folders[0].At = "/config"; }, "mount point \"/config\" twice"},
      {"port", [](App& a) { a.Ports[1].Port = 0; }, "port {Name:Found Proto:udp Port:0 Scope:local Web:false}"},
      {"scope", [](App& a) { a.Ports[1].Scope = "world"; }, "port 7359: only local ports, for now"},
      {"web udp", [](App& a) { a.Ports[1].Web = true; }, "web port 7359 is not tcp"},
      {"two webs", [](App& a) { a.Ports.push_back({"Other", "tcp", 9090, "local", true}); },
       "one web port at most"},
      {"closed port", [](App& a) { a.ClosedPorts = {{"", "udp", 1}}; }, "closed port {Name: Proto:udp Port:1}"},
      {"closed tcp 0", [](App& a) { a.ClosedPorts = {{"Any", "tcp", 0}}; },
       "closed port {Name:Any Proto:tcp Port:0}: any port the kernel picks is for udp only"},
      {"closed opened", [](App& a) { a.ClosedPorts = {{"Any", "udp", 0}, {"Same", "udp", 7359}}; },
       "closed port udp/7359 is also one it opens"},
      {"env", [](App& a) { a.Env = {{"HOME", "a b"}}; }, "setting \"HOME\""},
      {"workdir", [](App& a) { a.Workdir = "/app/../x"; }, "workdir \"/app/../x\""},
      {"entrypoint", [](App& a) { a.Entrypoint = "/usr/bin/x/"; }, "entrypoint \"/usr/bin/x/\""},
      {"first file", [](App& a) { a.FirstFiles = {{"config", "a/./b", "x"}}; },
       "first file \"a/./b\" in \"config\""},
      {"first file dir", [](App& a) { a.FirstFiles = {{"cache", "a", "x"}}; }, "first file \"a\" in \"cache\""},
      {"web_path", [](App& a) { a.Ports[0].Web = false, a.WebPath = "/web"; }, "web_path \"/web\" needs a web port"},
      {"command", [](App& a) { a.Command = {"a b"}; }, "command argument \"a b\""},
      {"first-start setting", [](App& a) { a.FirstEnv = {"lower"}; }, "first-start setting \"lower\""},
      {"first-start add-on", [](App& a) { a.Addon = "", a.FirstEnv = {"ADMIN"}; },
       "first-start settings need an add-on to write them"},
      {"health", [](App& a) { a.Health.Port = 7359; }, "health {Port:7359 Path:/health}: a path on one of its tcp ports"},
      {"size", [](App& a) { a.Sizes.erase("arm64"); }, "no size for arm64"},
  };
  // If the base recipe failed, each case would fail too, for a reason unrelated to its change, so
  // the test stops here.
  ASSERT_TRUE(Validate(good()).ok()) << Validate(good()).message();
  for (const Case& c : cases) {
    // A new recipe for each case, so that one change cannot carry over into the next.
    App a = good();
    c.change(a);
    Error err = Validate(a);
    ASSERT_FALSE(err.ok()) << c.what;
    if (c.want != nullptr) {
      EXPECT_EQ(err.message(), c.want) << c.what;
    }
  }
}

TEST(Validate, EdgesThatPass) {
  App tagged = good();
  tagged.Digest = "";
  tagged.Tag = "latest";
  // Clearing the sizes shows that they are asked for only with a digest. The digest is emptied
  // too, so the tag alone identifies the image.
  tagged.Sizes.clear();
  EXPECT_TRUE(Validate(tagged).ok()) << Validate(tagged).message();
  App any_udp = good();
  // The passing side of the "closed tcp 0" case above: port 0 is accepted when the protocol is
  // udp.
  any_udp.ClosedPorts = {{"Any", "udp", 0}};
  EXPECT_TRUE(Validate(any_udp).ok());
}

TEST(CheckLibrary, Table) {
  struct Case {
    std::string path;
    std::string want;  // "" passes
  };
  // The long path is 201 bytes, one over the limit. /srvx, beside the refused /usr/local, is an
  // ordinary name outside the system folders, and the German name checks that UTF-8 bytes above
  // 127 are not taken for control characters.
  const std::vector<Case> cases = {
      {"", "choose a folder"},
      {"srv", "the folder must be a full path, starting with /"},
      {"/srv/media/", "write the folder without a trailing /, // or .."},
      {"/srv//media", "write the folder without a trailing /, // or .."},
      {"/" + std::string(200, 'a'), "that path is too long"},
      {"/srv/a:b", "a folder with \":\" in its name cannot be used; rename it or choose another"},
      {"/srv/a\"b", "a folder with \"\\\"\" in its name cannot be used; rename it or choose another"},
      {"/srv/a\nb", "a folder with \"\\n\" in its name cannot be used; rename it or choose another"},
      {"/", "the whole machine cannot be the folder; choose one"},
      {"/var/lib/zevra/apps/x", "/var is one of the system's own folders; choose one outside it, such as /srv or a disk"},
      {"/usr", "/usr is one of the system's own folders; choose one outside it, such as /srv or a disk"},
      {"/usr/local", "/usr is one of the system's own folders; choose one outside it, such as /srv or a disk"},
      {"/srvx", ""},
      {"/srv/media", ""},
      {"/srv/My Films", ""},
      {"/srv/Filme für Kinder", ""},
  };
  for (const Case& c : cases) {
    Error err = CheckLibrary(c.path);
    // A passing path gives "", the same value that marks a pass in the table, so one comparison
    // covers both outcomes.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << c.path;
  }
}

TEST(CheckFolders, Table) {
  // Comes from the carried catalogue, so the label in the messages below has to follow the wording
  // of the Jellyfin recipe.
  const App j = *Get("jellyfin");
  EXPECT_EQ(CheckFolders(j, {}).message(), "Jellyfin uses 1 folder(s)");
  // One folder is the right number, so the count check passes and the lookup by id is what fails.
  EXPECT_EQ(CheckFolders(j, {{"films", "/srv/media"}}).message(), "no folder for Your films, series and music");
  EXPECT_EQ(CheckFolders(j, {{"media", "/srv/"}}).message(),
            "Your films, series and music: write the folder without a trailing /, // or ..");
  EXPECT_TRUE(CheckFolders(j, {{"media", "/srv/media"}}).ok());
}

TEST(Catalogue, CarriedFilesLoad) {
  ASSERT_TRUE(Load().ok()) << Load().message();
  std::vector<std::string> names;
  for (const App& a : All()) names.push_back(a.Name);
  // The order is by Name as bytes. Adding a recipe to the catalogue means adding its name here at
  // the right place.
  EXPECT_EQ(names, (std::vector<std::string>{"Jellyfin", "Plex", "Syncthing", "TREK"}));
  EXPECT_EQ(Jellyfin().ID, "jellyfin");
  EXPECT_FALSE(Get("kodi").has_value());
  // Every recipe carries a digest and both sizes, every port is local.
  for (const App& a : All()) {
    EXPECT_FALSE(a.Digest.empty()) << a.ID;
    for (const Port& p : a.Ports) EXPECT_EQ(p.Scope, "local") << a.ID;
  }
  const App plex = *Get("plex");
  // Asserted before the element is read, since indexing an empty list would be undefined.
  ASSERT_EQ(plex.FirstFiles.size(), 1u);
  // Compared byte for byte, including the final line break, so an edit to this file in the recipe
  // has to be repeated here.
  EXPECT_EQ(plex.FirstFiles[0].Content,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Preferences DlnaEnabled=\"0\" GdmEnabled=\"0\" "
            "collectUsageData=\"0\" sendCrashReports=\"0\" PublishServerOnPlexOnlineKey=\"0\"/>\n");
}

TEST(Catalogue, LoadingFailures) {
  // Reads the data files from the directory named at build time, not from the carried copies, so
  // the cases can alter real texts.
  auto fileOf = [](const std::string& name) {
    return File{name, *base::fs::ReadFile(std::string(ZEVRA_APPS_DATA) + "/" + name)};
  };
  const File jelly = fileOf("catalogue/jellyfin.json");
  struct Case {
    std::vector<File> files;
    std::string want;
  };
  std::string unknown = jelly.Text;
  // The extra key goes in right behind the opening brace, which leaves the text valid JSON, so
  // only the refusal of unknown fields can stop it.
  unknown.insert(unknown.find('{') + 1, "\"colour\": \"red\",");
  std::string bad = jelly.Text;
  // The six characters are the version with its quotes. The search text has to be updated when the
  // recipe's version changes.
  bad.replace(bad.find("\"12.1\""), 6, "\"12 1\"");
  File report = fileOf("certified/plex-amd64.json");
  // The first and last cases hold valid content under the wrong name, which only the name checks
  // catch. An empty want marks an error worded by the JSON parser, for which the loop below looks
  // just for the file's path and the offending key.
  const std::vector<Case> cases = {
      {{{"catalogue/jelly.json", jelly.Text}}, "apps: catalogue/jelly.json holds \"jellyfin\""},
      {{{"catalogue/jellyfin.json", unknown}}, ""},
      {{{"catalogue/jellyfin.json", bad}}, "apps: catalogue/jellyfin.json: version \"12 1\""},
      {{{"certified/plex-arm64.json", report.Text}}, "apps: certified/plex-arm64.json is a report for plex on amd64"},
  };
  for (const Case& c : cases) {
    Tables t;
    Error err = loadFiles(c.files, t);
    // A fresh Tables for each case matters little here, because only the error is examined:
    // loadFiles makes no promise about what it leaves behind on failure.
    ASSERT_FALSE(err.ok()) << c.files[0].Path;
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want);
    } else {
      EXPECT_NE(err.message().find("apps: catalogue/jellyfin.json: "), std::string::npos) << err.message();
      EXPECT_NE(err.message().find("colour"), std::string::npos) << err.message();
    }
  }
  Tables fine;
  // The README is no JSON and would fail to parse, so success shows that files without the .json
  // ending are skipped.
  EXPECT_TRUE(loadFiles({jelly, report, {"certified/README", "not a report"}}, fine).ok());
}

class CertifiedTest : public ::testing::Test {
 protected:
  // Each test starts from the test catalogue, which replaces the carried one for the whole
  // process.
  void SetUp() override { ASSERT_TRUE(UseTestCatalogue()); }
  // Runs after a failed assertion too, so neither the variable nor the replaced catalogue reaches
  // the tests that follow.
  void TearDown() override {
    ::unsetenv("ZEVRA_TEST_APPS_TRUST");
    (void)LoadInstead({});
  }
};

TEST_F(CertifiedTest, ReportsAndOverride) {
  ::unsetenv("ZEVRA_TEST_APPS_TRUST");
  // The test catalogue has no arm64 report for Plex, so the report handed back is a default one
  // with an empty App.
  auto [none, plex_arm] = Certified(*Get("plex"), "arm64");
  EXPECT_FALSE(plex_arm);
  EXPECT_TRUE(none.App.empty());
  EXPECT_EQ(NotOffered(*Get("plex"), "arm64"), "Plex 1.43.4 has not been certified on this kind of machine (arm64)");
  auto [jr, jelly_amd] = Certified(*Get("jellyfin"), "amd64");
  EXPECT_TRUE(jelly_amd);
  EXPECT_EQ(jr.Checks.size(), 6u);
  EXPECT_EQ(NotOffered(*Get("jellyfin"), "amd64"), "");

  // Get returns a copy, so the new digest exists only in this variable and the table keeps the
  // original.
  App changed = *Get("jellyfin");
  changed.Digest = "sha256:" + std::string(64, 'b');
  auto [old, still] = Certified(changed, "amd64");
  EXPECT_FALSE(still);
  // The report found for the app comes back although it no longer matches, and it still names the
  // digest it was made for.
  EXPECT_EQ(old.Digest, Get("jellyfin")->Digest);

  ::setenv("ZEVRA_TEST_APPS_TRUST", ",trek,", 1);
  // The list ",trek," splits into "", "trek" and "". The arch plays no part in the match, so both
  // processor types count as certified.
  EXPECT_TRUE(Certified(*Get("trek"), "arm64").second);
  EXPECT_TRUE(Certified(*Get("trek"), "amd64").second);
  // The list affects only the ids in it: Plex is still judged by its reports.
  EXPECT_FALSE(Certified(*Get("plex"), "arm64").second);
  App nameless = *Get("trek");
  // An empty id equals the empty items around the commas, so this fails unless those items are
  // skipped.
  nameless.ID = "";
  EXPECT_FALSE(Certified(nameless, "amd64").second);
}

// A placeholder report never counts, even one that says it passed and
// matches its recipe.
TEST_F(CertifiedTest, PlaceholderNeverPasses) {
  // A copy of the file list, edited below and loaded in place of the catalogue that SetUp
  // installed.
  std::vector<File> files = TestCatalogueFiles();
  for (File& f : files) {
    if (f.Path != "certified/trek-amd64.json") continue;
    Report r;
    ASSERT_TRUE(json::Unmarshal(f.Text, r).ok());
    // The one field changed. The report goes through the parser and back to text, so version,
    // digest and the passed mark still fit the recipe.
    r.Placeholder = true;
    f.Text = *json::Marshal(r);
  }
  ASSERT_TRUE(LoadInstead(files).ok());
  auto [report, offered] = Certified(*Get("trek"), "amd64");
  EXPECT_FALSE(offered);
  // Shows that the refusal comes from the placeholder mark alone, since the report itself still
  // says it passed.
  EXPECT_TRUE(report.Passed);
  EXPECT_EQ(NotOffered(*Get("trek"), "amd64"), kNoCertifiedImage);
  // The arm64 report was left as it was, so the mark on one processor type does not spread to the
  // other.
  EXPECT_TRUE(Certified(*Get("trek"), "arm64").second);
}

// The reports carried in this build were made on no test machine: each
// says so, and no app is offered from them on either processor type.
TEST(Catalogue, CarriedReportsArePlaceholders) {
  ASSERT_TRUE(Load().ok());
  int reports = 0;
  for (const File& f : carriedFiles()) {
    // Picks the report files by itself, without loadFiles, so the raw texts are examined.
    if (base::fs::Dir(f.Path) != "certified" || f.Path.find(".json") == std::string::npos) continue;
    Report r;
    ASSERT_TRUE(json::Unmarshal(f.Text, r).ok()) << f.Path;
    EXPECT_TRUE(r.Placeholder) << f.Path;
    ++reports;
  }
  // Four apps on two processor types, less the arm64 report that Plex lacks: 4 x 2 - 1 = 7.
  EXPECT_EQ(reports, 7);
  for (const App& a : All()) {
    for (const char* arch : {"amd64", "arm64"}) {
      EXPECT_FALSE(Certified(a, arch).second) << a.ID << " " << arch;
      const std::string why = NotOffered(a, arch);
      // Plex on arm64 has no report at all, not even a placeholder, so it gets the sentence about
      // not being certified and not kNoCertifiedImage.
      EXPECT_TRUE(why == kNoCertifiedImage || (a.ID == "plex" && std::string(arch) == "arm64")) << why;
    }
  }
}

TEST(OldCopies, MissingAndPresent) {
  testsupport::TempDir dir;
  // No file has been written yet. The next step covers a file that exists but does not parse, and
  // both must give an empty list, not an error.
  EXPECT_TRUE(OldCopies(dir.Path()).empty());
  ASSERT_TRUE(base::fs::WriteFile(OldCopiesFile(dir.Path()), "not json", 0644).ok());
  EXPECT_TRUE(OldCopies(dir.Path()).empty());
  ASSERT_TRUE(base::fs::WriteFile(OldCopiesFile(dir.Path()),
                                  R"([{"app":"jellyfin","path":"/srv/media","moved_to":"/srv/d1/media","files":3,)"
                                  R"("bytes":10,"at":"2026-01-01T00:00:00Z"}])",
                                  0644)
                  .ok());
  // The record has no "folder" key, so this also shows that an entry without one is still read.
  std::vector<OldCopy> got = OldCopies(dir.Path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MovedTo, "/srv/d1/media");
  EXPECT_EQ(got[0].Files, 3);
}

}  // namespace
}  // namespace zevra::apps

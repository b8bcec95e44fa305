/*
 * Checks the units made from catalogue recipes, the reading of their headers, and the file and
 * device helpers. The golden units serve twice: UnitFile must produce them exactly, and ReadUnit
 * must get the parameters of paramsFor back out of them. The file tests work in temporary
 * directories and plant links or lower the file size limit to provoke failures. Some tests need
 * systemd-analyze or the right to make device nodes, and skip themselves without it.
 */
#include "internal/apps/unit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::apps {
namespace {

// The installations the golden units were written for: Jellyfin with a
// folder whose name has a blank and a render node, Plex asking for a node
// the machine lacks, Syncthing with its data moved, TREK with no folder.
UnitParams paramsFor(const std::string& id) {
  UnitParams p;
  p.Podman = "/usr/bin/podman";
  p.DataRoot = "/var/lib/zevra/apps";
  // UID and GID differ, so swapping them would show in "990:991".
  p.UID = 990;
  p.GID = 991;
  if (id == "jellyfin") {
    p.Folders = {{"media", "/srv/My Films"}};
    // The node's group reaches the unit as the value of --group-add.
    p.GPU = GPUDevice{"/dev/dri/renderD128", 105};
  } else if (id == "plex") {
    p.Folders = {{"media", "/srv/media"}};
  } else if (id == "syncthing") {
    p.Folders = {{"sync", "/srv/sync"}};
    // Lies outside DataRoot, so this unit alone among the goldens gets a "# zevra-data:" line.
    p.Data = "/srv/disk1/zevra-apps/syncthing";
  }
  return p;
}

std::string golden(const std::string& id) {
  return *base::fs::ReadFile(std::string(ZEVRA_APPS_TESTDATA) + "/" + id + ".service");
}

// An id added here needs a golden file, and a branch in paramsFor if its recipe has folders.
const std::vector<std::string> kIDs = {"jellyfin", "plex", "syncthing", "trek"};

TEST(UnitFile, Goldens) {
  for (const std::string& id : kIDs) {
    base::errors::Result<std::string> text = UnitFile(*Get(id), paramsFor(id));
    ASSERT_TRUE(text.ok()) << id << ": " << text.error().message();
    // With this variable set the golden is written first and then compared with itself, so the run
    // passes whatever the text is. The changed files have to be read by eye before they are kept.
    if (std::getenv("ZEVRA_WRITE_GOLDENS") != nullptr) {
      ASSERT_TRUE(base::fs::WriteFile(std::string(ZEVRA_APPS_TESTDATA) + "/" + id + ".service", *text, 0644).ok());
    }
    EXPECT_EQ(*text, golden(id)) << id;
  }
}

// systemd's own reading of each unit, with podman replaced by a program
// that exists here so that the check of the executables passes.
TEST(UnitFile, SystemdAcceptsThem) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testsupport::TempDir dir;
  for (const std::string& id : kIDs) {
    UnitParams p = paramsFor(id);
    p.Podman = "/bin/true";
    base::errors::Result<std::string> text = UnitFile(*Get(id), p);
    ASSERT_TRUE(text.ok());
    // verify takes the unit's name from the file name, and the filter below looks for that same
    // name.
    const std::string path = dir.File("zevra-" + id + ".service");
    ASSERT_TRUE(base::fs::WriteFile(path, *text, 0644).ok());
    // popen hands over standard output only, so 2>&1 is needed to catch the complaints.
    const std::string cmd = "SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no " + path + " 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    const int rc = ::pclose(f);
    // verify also reads the machine's own units; only lines about ours count.
    std::string ours;
    // A last line without a newline is taken up to the end of the output.
    for (size_t pos = 0; pos < out.size();) {
      size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      const std::string line = out.substr(pos, nl - pos);
      // Keeps the lines that mention this unit, such as those with "zevra-plex"; any one of them
      // fails the test.
      if (line.find("zevra-" + id) != std::string::npos) ours += line + "\n";
      pos = nl + 1;
    }
    EXPECT_EQ(ours, "") << id;
    EXPECT_EQ(rc, 0) << out;
  }
}

// Every case starts from parameters that pass and spoils one value, so the message can only come
// from the check for that value.
TEST(UnitFile, Refusals) {
  const App j = *Get("jellyfin");
  UnitParams p = paramsFor("jellyfin");
  // A relative name is refused, since the unit has to name the program by its full path.
  p.Podman = "podman";
  EXPECT_EQ(UnitFile(j, p).error().message(), "podman must be an absolute path");
  p = paramsFor("jellyfin");
  p.Folders.clear();
  EXPECT_EQ(UnitFile(j, p).error().message(), "Jellyfin uses 1 folder(s)");
  p = paramsFor("jellyfin");
  // Refused although jellyfin's folders are in order: the folder check comes first and lets this
  // one through to the data root.
  p.DataRoot = "var/lib";
  EXPECT_EQ(UnitFile(j, p).error().message(), "the data directory must be an absolute path");
  p = paramsFor("jellyfin");
  // The reason comes from CheckLibrary; RunArgs puts "its data: " before it.
  p.Data = "/var/x";
  EXPECT_EQ(UnitFile(j, p).error().message(),
            "its data: /var is one of the system's own folders; choose one outside it, such as /srv or a disk");
  // The first has a usable group but the wrong kind of path, the second a right path but group 0.
  // Both halves of the condition answer with the same message.
  for (const GPUDevice& g : {GPUDevice{"/dev/sda", 6}, GPUDevice{"/dev/dri/renderD128", 0}}) {
    p = paramsFor("jellyfin");
    p.GPU = g;
    EXPECT_EQ(UnitFile(j, p).error().message(), "\"" + g.Path + "\" is not a render node to give an app");
  }
}

// Compares the whole list, because order matters to podman: options stand before the image and the
// app's command after it. ADMIN_EMAIL and ADMIN_PASSWORD must appear without a value, while
// NODE_ENV carries its own.
TEST(RunArgs, TrekInOrder) {
  base::errors::Result<std::vector<std::string>> args = RunArgs(*Get("trek"), paramsFor("trek"), "zevra-trek");
  ASSERT_TRUE(args.ok());
  const std::vector<std::string> want = {
      "--rm", "--replace", "-d", "--pull=never", "--name", "zevra-trek", "--label", "io.zevra.module=apps", "--label",
      "io.zevra.unit=zevra-trek.service", "--network", "host", "--cap-drop=all", "--security-opt=no-new-privileges",
      "--health-cmd=none", "--user", "990:991", "--volume", "/etc/localtime:/etc/localtime:ro", "--env",
      "NODE_ENV=production", "--env", "PORT=3000", "--env", "COOKIE_SECURE=false", "--env", "TRUST_PROXY=0", "--env",
      "ADMIN_EMAIL", "--env", "ADMIN_PASSWORD", "--workdir", "/app/server", "--volume",
      "/var/lib/zevra/apps/trek/data:/app/data", "--volume", "/var/lib/zevra/apps/trek/uploads:/app/uploads",
      Get("trek")->Ref(), "node", "--require", "tsconfig-paths/register", "dist/index.js"};
  EXPECT_EQ(*args, want);
}

// Splits a unit into its lines' keys: the text before "=" in a section,
// the comment's first two words in the header.
std::vector<std::string> shape(const std::string& text) {
  // "# zevra-app: trek ..." becomes "# zevra-app:", "CPUWeight=50" becomes "CPUWeight", and
  // "[Unit]" stays whole. The text must end in a newline, as UnitFile's does, or the loop would
  // start again from the top.
  std::vector<std::string> keys;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("#", 0) == 0) {
      // The search starts at 2 to step over the blank that follows the "#".
      keys.push_back(line.substr(0, line.find(' ', 2)));
    } else {
      keys.push_back(line.substr(0, line.find('=')));
    }
  }
  return keys;
}

// Compares the lines' keys and not their values: a path that broke out of its line would add, drop
// or rename a key.
TEST(UnitFile, NoPassingPathChangesALine) {
  const App j = *Get("jellyfin");
  // Plex's parameters fit Jellyfin's recipe because both use the folder id "media". They bring no
  // GPU and no moved data, so the base has neither header line.
  const std::string base = *UnitFile(j, paramsFor("plex"));
  for (const std::string path : {"/srv/My Films", "/srv/a  b", "/srv/x=y", "/srv/[a]", "/srv/a;b", "/srv/a&b",
                                  "/srv/#x", "/srv/a*b", "/srv/a{b}", "/srv/ü", "/srv/a|b", "/srv/-x"}) {
    ASSERT_TRUE(CheckLibrary(path).ok()) << path;
    UnitParams p = paramsFor("plex");
    p.Folders = {{"media", path}};
    // The same path also serves as the data directory, so it reaches the header, the mounts and
    // the volumes at once.
    p.Data = path;
    base::errors::Result<std::string> text = UnitFile(j, p);
    ASSERT_TRUE(text.ok()) << path;
    std::vector<std::string> want = shape(base);
    // Position 5 follows three lines of prose, the app line and one folder line, which is where
    // UnitFile puts the data line.
    want.insert(want.begin() + 5, "# zevra-data:");
    EXPECT_EQ(shape(*text), want) << path;
    // "/srv/a  b" must come back with both blanks, which holds because ReadUnit splits a folder
    // line at the first blank only.
    EXPECT_EQ(ReadUnit(*text).first.Folders.at("media"), path);
  }
  // What could end a line, start a specifier or a variable, or escape a
  // quote never gets that far.
  for (const std::string path : {"/srv/a\nb", "/srv/a%nb", "/srv/a$b", "/srv/a\\b", "/srv/a\"b", "/srv/a:b",
                                  "/srv/a'b", "/srv/a`b", "/srv/a\tb"}) {
    // Asked twice: of the check itself, and of UnitFile, to show that a folder's path really goes
    // through it.
    EXPECT_FALSE(CheckLibrary(path).ok()) << path;
    UnitParams p = paramsFor("plex");
    p.Folders = {{"media", path}};
    EXPECT_FALSE(UnitFile(j, p).ok()) << path;
  }
}

// Reads the golden files and not fresh output, so a change to the header format that only the
// writer and reader agree on is noticed here.
TEST(ReadUnit, RoundTripsAndOlderHeaders) {
  for (const std::string& id : kIDs) {
    const App a = *Get(id);
    const UnitParams p = paramsFor(id);
    auto [in, ok] = ReadUnit(golden(id));
    ASSERT_TRUE(ok) << id;
    // Filled by position, so it follows the order of Installed's fields. Only jellyfin has a GPU:
    // plex asks for one, but its parameters offer none. The two true values stand for the health
    // and DNS lines.
    Installed want{a.ID, a.Version, a.Ref(), p.Folders, p.Data, id == "jellyfin" ? "/dev/dri/renderD128" : "",
                   true, true};
    EXPECT_EQ(in, want) << id;
  }
  // The library line must turn into the folder "media", the folder line without a path must be
  // dropped, and the two lines after the blank one must not count.
  const std::string older =
      "# Written by the zevra (the Media module). Rewritten when the library\n"
      "# zevra-app: jellyfin 10.9 images.invalid/x/jellyfin:10.9\n"
      "# zevra-library: /srv/My Films\n"
      "# zevra-folder: nospace\n"
      "\n"
      "# zevra-health: none\n"
      "# zevra-dns: wait\n";
  auto [old, old_ok] = ReadUnit(older);
  ASSERT_TRUE(old_ok);
  EXPECT_EQ(old.Version, "10.9");
  EXPECT_EQ(old.Folders, (std::map<std::string, std::string>{{"media", "/srv/My Films"}}));
  EXPECT_FALSE(old.NoImageHealth);
  EXPECT_FALSE(old.DNSWait);

  // Three ways to be no app unit: an app line with two fields instead of three, a first line that
  // is not the mark, and an empty text.
  EXPECT_FALSE(ReadUnit("# Written by the zevra\n# zevra-app: jellyfin 12.1\n").second);
  EXPECT_FALSE(ReadUnit("[Unit]\n# Written by the zevra\n# zevra-app: a b c\n").second);
  EXPECT_FALSE(ReadUnit("").second);
}

// Gives each test a data directory with the "config" folder that Plex's first file goes into,
// since WriteFirstFiles does not make that folder itself. "elsewhere" is where the planted links
// lead.
class FirstFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("plex");
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data_ + "/config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.File("elsewhere").c_str(), 0755), 0);
  }
  // Looks for the two names a followed link would leave there: the folder when "config" is the
  // link, the file when "Plex Media Server" is.
  bool elsewhereEmpty() {
    struct stat st;
    return ::stat(dir_.File("elsewhere/Preferences.xml").c_str(), &st) != 0 &&
           ::stat(dir_.File("elsewhere/Plex Media Server").c_str(), &st) != 0;
  }
  testsupport::TempDir dir_;
  std::string data_;
  const App plex_ = *Get("plex");
};

TEST_F(FirstFilesTest, WritesOnceAndHandsOver) {
  auto [first, err] = WriteFirstFiles(plex_, data_, 990, 991);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(first, (std::vector<std::string>{"Plex Media Server/Preferences.xml"}));
  const std::string file = data_ + "/config/Plex Media Server/Preferences.xml";
  EXPECT_EQ(*base::fs::ReadFile(file), plex_.FirstFiles[0].Content);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 990u);
  }
  // The folder made on the way must be handed over along with the file.
  ASSERT_EQ(::stat((data_ + "/config/Plex Media Server").c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_gid, 991u);
  }

  // The file exists now, so the second run skips it: no error, and nothing listed as written.
  auto [second, err2] = WriteFirstFiles(plex_, data_, 990, 991);
  EXPECT_TRUE(err2.ok());
  EXPECT_TRUE(second.empty());
}

TEST_F(FirstFilesTest, LinksAreNeverFollowed) {
  // The link takes the name "config", so the real folder has to go first.
  ASSERT_EQ(::rmdir((data_ + "/config").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.File("elsewhere").c_str(), (data_ + "/config").c_str()), 0);
  // The test's own ids are used, so a failure cannot come from the change of owner.
  auto [written, err] = WriteFirstFiles(plex_, data_, ::geteuid(), ::getegid());
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(written.empty());
  // Only the start is compared, leaving out the system's wording. "config" is the last part of the
  // base, which is opened as one path, so the message gives that path in full.
  EXPECT_EQ(err.message().rfind("Plex Media Server/Preferences.xml: open " + data_ + "/config: ", 0), 0u)
      << err.message();
  EXPECT_TRUE(elsewhereEmpty());

  ASSERT_EQ(::unlink((data_ + "/config").c_str()), 0);
  ASSERT_EQ(::mkdir((data_ + "/config").c_str(), 0755), 0);
  // Now the link sits inside the relative path, which is walked part by part, so the message names
  // just that part.
  ASSERT_EQ(::symlink(dir_.File("elsewhere").c_str(), (data_ + "/config/Plex Media Server").c_str()), 0);
  auto [written2, err2] = WriteFirstFiles(plex_, data_, ::geteuid(), ::getegid());
  EXPECT_FALSE(err2.ok());
  EXPECT_EQ(err2.message().rfind("Plex Media Server/Preferences.xml: open Plex Media Server: ", 0), 0u)
      << err2.message();
  EXPECT_TRUE(elsewhereEmpty());
}

TEST_F(FirstFilesTest, ReadBelowFollowsNoLink) {
  ASSERT_TRUE(base::fs::WriteFile(dir_.File("elsewhere/config.xml"), "secret", 0600).ok());
  ASSERT_TRUE(base::fs::WriteFile(data_ + "/config/own.xml", "mine", 0600).ok());
  EXPECT_EQ(*ReadFileBelow(data_, "config/own.xml", 100), "mine");
  // "mine" has 4 bytes, one more than the limit. The answer is a failure and not a shortened text.
  EXPECT_FALSE(ReadFileBelow(data_, "config/own.xml", 3).ok());
  auto missing = ReadFileBelow(data_, "config/none.xml", 100);
  ASSERT_FALSE(missing.ok());
  // Callers tell a missing file from other failures by this payload, so its type and code are both
  // checked.
  ASSERT_NE(base::errors::As<base::fs::Errno>(missing.error()), nullptr);
  EXPECT_EQ(base::errors::As<base::fs::Errno>(missing.error())->code, ENOENT);

  // First a link in place of the file itself, then one in place of a folder on the way; they are
  // stopped by different opens.
  ASSERT_EQ(::symlink(dir_.File("elsewhere/config.xml").c_str(), (data_ + "/config/link.xml").c_str()), 0);
  EXPECT_FALSE(ReadFileBelow(data_, "config/link.xml", 100).ok());
  ASSERT_EQ(::symlink(dir_.File("elsewhere").c_str(), (data_ + "/up").c_str()), 0);
  EXPECT_FALSE(ReadFileBelow(data_, "up/config.xml", 100).ok());
}

// A write cut short must not leave a truncated file that every later
// set-up would keep as existing.
TEST_F(FirstFilesTest, AFailedWriteLeavesNoFile) {
  App a = plex_;
  // 4096 bytes against the limit of 100 set below: the first write is cut short at 100 and the
  // next one fails, which leaves a partial file to be removed.
  a.FirstFiles = {{"config", "prefs.xml", std::string(4096, 'x')}};
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore = {}, was = {};
  // By default SIGXFSZ ends the process. Ignored, it lets write fail with an error that the code
  // can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &was), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again afterwards. The limit holds for the
  // whole process and is put back before any result is checked.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto [written, err] = WriteFirstFiles(a, data_, ::geteuid(), ::getegid());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &was, nullptr);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(written.empty());
  // The first name is added by WriteFirstFiles, the second comes from the failed write itself.
  EXPECT_EQ(err.message(), "prefs.xml: write prefs.xml: file too large");
  struct stat st;
  EXPECT_NE(::stat((data_ + "/config/prefs.xml").c_str(), &st), 0);
  // The next set-up writes it whole.
  auto [again, err2] = WriteFirstFiles(a, data_, ::geteuid(), ::getegid());
  EXPECT_TRUE(err2.ok());
  // An entry in the list means the file was created anew, not skipped as existing.
  EXPECT_EQ(again.size(), 1u);
}

TEST(FindGPU, FirstRenderNode) {
  testsupport::TempDir dev;
  // There is no "dri" folder yet, which counts as having no GPU and not as an error.
  EXPECT_FALSE(FindGPU(dev.Path()).has_value());
  ASSERT_EQ(::mkdir(dev.File("dri").c_str(), 0755), 0);
  // Sorts before the real nodes, so FindGPU meets it first and has to pass it over.
  ASSERT_TRUE(base::fs::WriteFile(dev.File("dri/renderD100"), "", 0644).ok());  // not a device
  // 129 is made before 128, so taking the first one created would give the wrong answer.
  if (::mknod(dev.File("dri/renderD129").c_str(), S_IFCHR | 0660, makedev(226, 129)) != 0 ||
      ::mknod(dev.File("dri/renderD128").c_str(), S_IFCHR | 0660, makedev(226, 128)) != 0) {
    GTEST_SKIP() << "cannot make device nodes here";
  }
  // A group other than the test's usual one shows that the GID is read from the node.
  ASSERT_EQ(::chown(dev.File("dri/renderD128").c_str(), 0, 44), 0);
  std::optional<GPUDevice> g = FindGPU(dev.Path());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Path, dev.File("dri/renderD128"));
  EXPECT_EQ(g->GID, 44);
}

// An empty directory selects the built-in one; a given directory replaces it whole.
TEST(FirstEnvPath, DefaultDirectory) {
  EXPECT_EQ(FirstEnvPath("", "trek"), "/var/db/zevra/apps/trek.first.env");
  EXPECT_EQ(FirstEnvPath("/tmp/x", "trek"), "/tmp/x/trek.first.env");
}

}  // namespace
}  // namespace zevra::apps

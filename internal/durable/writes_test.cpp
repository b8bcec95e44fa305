// Every file that zevra-brokerd, zevra-masterd and zevra-installd write
// goes through WriteFile: the sources of those programs, and of every
// component they are built from, are read for file writes of any other
// kind. The few that are not whole-file replacements are named below with
// the reason; a new write anywhere else fails this test until it uses the
// durable helper or is named here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/testsupport/nettree.h"

namespace zevra::durable {
namespace {

namespace stdfs = std::filesystem;

// A write that is no whole-file replacement, by its file and a piece of
// its line.
struct Exception {
  const char* file;
  // A substring of the line's code before any "//", spacing included, so reformatting the write
  // can unmatch its entry.
  const char* line;
  const char* why;
};

// An entry excuses every line of its file on which the pattern finds a write and the entry's piece
// also stands, so a piece such as "O_WRONLY | O_CREAT | O_EXCL" covers a second open with the same
// flags. Each entry must be credited with at least one line: removing a write means removing its
// entry, and moving it to another file means changing the path.
const Exception kExceptions[] = {
    {"internal/broker/server/audit.cpp", "O_RDWR | O_APPEND | O_CREAT",
     "the audit log, appended to and flushed before each answer"},
    {"internal/broker/server/pinggroup.cpp", "WriteFile(range_path", "a switch of the kernel's under /proc"},
    {"internal/broker/vpn/split_routing.cpp", "WriteFile(path, value", "a switch of the kernel's under /proc"},
    {"internal/conntrack/conntrack.cpp", "WriteFile(path, \"1\\n\"", "a switch of the kernel's under /proc"},
    {"internal/broker/firewall/hostfw.cpp", "O_WRONLY | O_CREAT | O_TRUNC",
     "writePlain: the kernel's switches under /proc, and candidates checked and removed again"},
    {"internal/broker/firewall/hostfw.cpp", "writePlain(proc", "a switch of the kernel's under /proc"},
    {"internal/broker/firewall/firewall_verbs.cpp", "writePlain(cand.path", "a candidate checked and removed again"},
    {"internal/broker/dhcp/dnsmasq_conf.cpp", "WriteFile(candidate", "a candidate checked and removed again"},
    {"internal/broker/dhcp/blocklist_verbs.cpp", "O_WRONLY | O_CREAT | O_EXCL",
     "the blocked names, streamed: flushed, renamed and its directory flushed by hand"},
    {"internal/broker/dhcp/blocklist_verbs.cpp", "::rename(tmp", "the blocked names, streamed (as above)"},
    {"internal/broker/commit/files.cpp", "O_WRONLY | O_CREAT | O_EXCL",
     "a commit's candidates: created afresh and flushed, renamed, the directory flushed by the manager"},
    {"internal/broker/commit/files.cpp", "FinishWriteSync", "a commit's candidates (as above)"},
    {"internal/broker/commit/files.cpp", "::rename(from", "a commit's candidates (as above)"},
    {"internal/broker/certs/certs.cpp", "WriteFileSync(key_tmp", "the key and certificate, put in place as a pair"},
    {"internal/broker/certs/certs.cpp", "WriteFileSync(cert_tmp", "the key and certificate (as above)"},
    {"internal/broker/certs/certs.cpp", "::rename(key_tmp", "the key and certificate (as above)"},
    {"internal/broker/certs/certs.cpp", "::rename(cert_tmp", "the key and certificate (as above)"},
    {"internal/broker/startup/confine.cpp", "O_WRONLY | O_CREAT | O_EXCL", "a probe of a directory, removed at once"},
    {"internal/upgrade/stage.cpp", "O_WRONLY | O_CREAT | O_EXCL", "a probe of a directory, removed at once"},
    {"internal/conf/conf.cpp", "O_WRONLY | O_APPEND | O_CREAT", "a trace of lookups asked for by the environment"},
    {"internal/master/accounts.cpp", "O_WRONLY | O_APPEND | O_CREAT | O_EXCL",
     "an empty file made for a module to read, made again at every start"},
    {"internal/apps/unit.cpp", "O_WRONLY | O_CREAT | O_EXCL",
     "an app's first files, made below a directory held open against links, flushed with it"},
    {"internal/installer/apt.cpp", "O_WRONLY | O_CREAT | O_EXCL", "the hold of services during a job, removed after"},
    {"internal/installer/bundle.cpp", "WriteFileSync(base::fs::Join(apt, \"sources.list\")",
     "apt's scratch configuration for one install from a bundle"},
    {"internal/installer/bundle.cpp", "WriteFileSync(base::fs::Join(apt, \"apt.conf\")",
     "apt's scratch configuration (as above)"},
    {"internal/installer/tree.cpp", "O_WRONLY | O_CREAT | O_EXCL", "an app's data copied whole, flushed by sync(2) before anything is switched to it"},
    {"internal/installer/move.cpp", "::rename(staging", "an app's data copy put in place (as above); the old copy is kept"},
    {"internal/pkgbundle/bundle.cpp", "O_WRONLY | O_CREAT | O_EXCL", "a bundle unpacked into a scratch directory for one install"},
    {"internal/upgrade/stage.cpp", "O_WRONLY | O_CREAT | O_TRUNC", "a release unpacked for staging, checked against its manifest when installed"},
    {"internal/upgrade/install.cpp", "O_WRONLY | O_CREAT | O_TRUNC",
     "a program file copied, flushed, and its directory flushed"},
    {"internal/upgrade/install.cpp", "::rename(from", "a program file put in place (as above)"},
    {"internal/supervise/listener.cpp", "::rename(fresh", "a socket's name, not a file's content"},
};

struct Component {
  std::string dir;  // below internal/
  std::vector<std::string> deps;
};

// Every component by name ("broker_server"): its directory and the
// components it depends on, from its CMakeLists.txt.
std::map<std::string, Component> components(const std::string& internal) {
  std::map<std::string, Component> out;
  // Captures the words after DEPS up to the next keyword or the closing parenthesis: "DEPS base_fs
  // conf LIBS z)" gives "base_fs conf". The class [^)] also takes newlines, so a list may span
  // lines, and \b keeps TEST_DEPS from matching as DEPS, since the underscore counts as a word
  // character. Words after a keyword that is not listed here would be read as dependencies.
  const std::regex deps(R"(\bDEPS\b([^)]*?)(\bTESTS\b|\bTEST_DEPS\b|\bLIBS\b|\bSOURCES\b|\)))");
  for (const auto& e : stdfs::recursive_directory_iterator(internal)) {
    if (e.path().filename() != "CMakeLists.txt") continue;
    const std::string text = base::fs::ReadFile(e.path().string()).value_or("");
    if (text.find("zevra_component(") == std::string::npos) continue;
    const std::string dir = stdfs::relative(e.path().parent_path(), internal).string();
    std::string name = dir;
    // The name is built from the path and not read from the file, so the walk finds a component
    // only when others name it by its directory, with "_" for "/".
    std::replace(name.begin(), name.end(), '/', '_');
    out[name].dir = dir;
    std::vector<std::string>& list = out[name].deps;
    std::smatch m;
    // Takes the first DEPS list; a component without one stays in the map with no dependencies and
    // is still searched when reached.
    if (std::regex_search(text, m, deps)) {
      std::istringstream words(m[1].str());
      for (std::string w; words >> w;) list.push_back(w);
    }
  }
  return out;
}

// Matches a piece anywhere in the path: "internal/events/events_test.cpp" is skipped for "_test.".
// The marks with slashes need a directory of exactly that name.
bool isTestSource(const std::string& rel) {
  for (const char* mark : {"_test.", "/testsupport/", "/testfamily/", "/testhelper/", "_testing.", "testrelease."}) {
    if (rel.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Follows the dependencies from the three programs, then searches each component reached line by
// line. It fails in two directions: on a write that no entry names, and on an entry that no line
// used.
TEST(DurableWrites, TheDaemonsWriteFilesOnlyThroughTheDurableHelper) {
  const std::string src = testsupport::SourceDir();
  const std::string internal = src + "/internal";
  // Ends the test with the directory in the message when the source tree is not where it is
  // expected, before the iterators would throw on a missing path.
  ASSERT_TRUE(stdfs::exists(internal + "/brokerd/CMakeLists.txt")) << "ZEVRA_SOURCE_DIR is " << src;
  const auto all = components(internal);
  std::set<std::string> seen;
  std::vector<std::string> todo = {"brokerd", "master", "installd"};
  // A depth-first walk of the dependency graph. Names with no component are skipped, and the
  // insert into seen fails for a name met before, which ends cycles and repeats. As a name enters
  // seen only after it was found, all.at below cannot throw.
  while (!todo.empty()) {
    const std::string c = todo.back();
    todo.pop_back();
    auto it = all.find(c);
    if (it == all.end() || !seen.insert(c).second) continue;
    for (const std::string& d : it->second.deps) todo.push_back(d);
  }
  // None of these three is a starting point, so they prove that DEPS lists were parsed and
  // followed. Otherwise lost dependencies would show up chiefly as entries that match nothing,
  // which points at the wrong cause.
  ASSERT_TRUE(seen.count("broker_commit") && seen.count("modstate") && seen.count("installer"));

  // The plain writes, renames and temporary files of the base layer, and
  // the standard library's streams; the durable helper's own calls are
  // what every write should be.
  const std::regex write(
      R"((^|[^A-Za-z_:])(base::)?fs::WriteFile\(|\bWriteFileSync\(|\bFinishWriteSync\(|std::ofstream|\bfopen\(|)"
      R"(\bO_CREAT\b|\bO_TRUNC\b|::rename(at2?)?\(|\bmkstemp|\bwritePlain\((?!const))");
  std::map<const Exception*, int> used;
  std::vector<std::string> found;
  for (const std::string& c : seen) {
    // The base layer holds the plain helpers beneath the durable one.
    if (c.rfind("base_", 0) == 0 || c == "durable") continue;
    const std::string root = internal + "/" + all.at(c).dir;
    // Not recursive: a subdirectory is searched only if it is itself a component the walk reached.
    for (const auto& e : stdfs::directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string rel = stdfs::relative(e.path(), src).string();
      if (isTestSource(rel)) continue;
      std::istringstream lines(base::fs::ReadFile(e.path().string()).value_or(""));
      int n = 0;
      for (std::string line; std::getline(lines, line);) {
        ++n;
        // The comment is cut off so that prose mentioning a call is not taken for a write. The
        // report still prints the uncut line.
        const size_t comment = line.find("//");
        const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
        // Each line is judged alone, so an entry's piece must stand on the same line as the call
        // or flag the pattern finds.
        if (!std::regex_search(code, write)) continue;
        const Exception* named = nullptr;
        // Without a break, the last matching entry is credited. An earlier entry that matches the
        // same line needs another line of its own to pass the final check.
        for (const Exception& x : kExceptions) {
          if (rel == x.file && code.find(x.line) != std::string::npos) named = &x;
        }
        if (named != nullptr) {
          ++used[named];
        } else {
          found.push_back(rel + ":" + std::to_string(n) + ": " + line);
        }
      }
    }
  }
  std::string report;
  for (const std::string& f : found) report += f + "\n";
  EXPECT_TRUE(found.empty()) << "file writes outside durable::WriteFile; use it, or name the exception here:\n"
                             << report;
  // A named exception that no longer matches anything is taken off.
  for (const Exception& x : kExceptions) EXPECT_GT(used[&x], 0) << x.file << ": " << x.line;
}

}  // namespace
}  // namespace zevra::durable

/*
 * Collects paths with rights letters in one process-wide state and later turns them into a
 * Landlock ruleset for the calling thread. Unveil only records; UnveilBlock or ConfineAndReexec
 * then runs buildRuleset, sets no_new_privs and restricts the thread, in that order. UnveilBlock
 * confines the running process and insists on a single thread, while ConfineAndReexec replaces the
 * process image and leaves a marker in the environment, which the new image reads before main.
 * Describe and Applied change nothing and only report. The ABI number decides which rights are
 * handled, so handledAccess and rightsFor must agree on it.
 */
#include "internal/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/time/time.h"

extern char** environ;

// Rights of later ABIs that older kernel headers do not name yet.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace zevra::sandbox {

using base::format::Errorf;
using base::format::Format;

const Error ErrNotEveryThread = Error::New(
    "the program runs threads that the sandbox cannot reach, so the sandbox cannot be applied to every "
    "thread and was not applied at all");

namespace {

// Kept just as the caller gave it: neither the path nor the letters are looked at until
// buildRuleset.
struct pendingPath {
  std::string path;
  std::string rights;
};

// applied goes from false to true once and is never reset; from then on Unveil refuses. reexeced
// is set only by the initialiser in current().
struct state {
  std::vector<pendingPath> paths;
  bool applied = false;
  bool reexeced = false;
};

// The process's sandbox. Whether it was started confined is read once, at
// process start, before anything can change the environment.
state& current() {
  static state s = [] {
    state st;
    const char* v = std::getenv(kConfinedEnv);
    st.reexeced = v != nullptr && std::string_view(v) == "1";
    return st;
  }();
  return s;
}
// The comma expression forces the first call of current() during static initialisation; without it
// the marker would be read at the first sandbox call, when main may already have changed the
// environment.
[[maybe_unused]] const bool kReadAtStart = (current(), true);

// A negative value means ask the kernel; 0 stands for a kernel without Landlock.
int abi_override = -1;

constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE;
// Kept apart from kRead because it has a meaning only on directories; the kernel refuses a rule
// that gives it to a regular file.
constexpr uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
// From ABI 3 on truncating is a right of its own, so without it a writable file could not be
// opened with O_TRUNC. rightsFor masks it out on older ABIs.
constexpr uint64_t kWrite = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
constexpr uint64_t kExec = LANDLOCK_ACCESS_FS_EXECUTE;
// MAKE_CHAR and MAKE_BLOCK are never granted.
constexpr uint64_t kCreate = LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                             LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                             LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER;

// The ruleset's attributes: only the file-system part is given, so network
// access is never restricted.
struct rulesetAttr {
  uint64_t handled_access_fs;
};

// Has the layout of the kernel's landlock_path_beneath_attr, which is packed: 8 bytes of rights
// and 4 of descriptor, 12 in all.
struct pathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

// Owns one descriptor and closes it at the end of the scope. Copying is deleted because two owners
// would close the same number twice, perhaps after it had been reused.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Gives back an open ruleset descriptor that the caller must close. Nothing is restricted yet, so
// a failure here leaves the process as it was.
base::errors::Result<int> buildRuleset(const std::vector<pendingPath>& paths, int abi) {
  const uint64_t handled = handledAccess(abi);
  rulesetAttr attr{handled};
  // The size tells the kernel how much of its attribute structure is given; the parts left out
  // count as zero.
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return base::fs::SyscallError("landlock_create_ruleset", errno);
  const int ruleset = static_cast<int>(fd);
  for (const pendingPath& p : paths) {
    // A failure here is left to the lookup that follows.
    if (p.rights.find('c') != std::string::npos) (void)base::fs::MkdirAll(p.path, 0750);
    struct stat st {};
    // A path that cannot be looked up gets no rule, so it stays denied even if it appears later.
    // Links are followed, so the rule is for the target.
    if (::stat(p.path.c_str(), &st) != 0) continue;
    const uint64_t rights = rightsFor(p.rights, S_ISDIR(st.st_mode), abi);
    // The kernel refuses a rule without rights, and that would fail the whole ruleset. Letters
    // such as "?" end here.
    if (rights == 0) continue;
    // O_PATH names the file without opening it for reading, so no read permission on it is needed.
    // The rule needs the descriptor only while it is being added.
    fdCloser handle(::open(p.path.c_str(), O_PATH | O_CLOEXEC));
    if (handle.get() < 0) continue;
    pathBeneath rule{rights & handled, handle.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(ruleset);
      return base::errors::Result<int>(base::fs::PathError("landlock_add_rule", p.path, code));
    }
  }
  return ruleset;
}

Error setNoNewPrivs() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::fs::SyscallError("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  return Error();
}

Error restrictSelf(int ruleset) {
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    return base::fs::SyscallError("landlock_restrict_self", errno);
  }
  return Error();
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  // Cannot be npos, since a character that is not blank was found above. "\t1\n" gives a = b = 1
  // and so "1".
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// The program's arguments as the kernel keeps them.
base::errors::Result<std::vector<std::string>> ownArgs() {
  base::errors::Result<std::string> cmdline = base::fs::ReadFile("/proc/self/cmdline");
  if (!cmdline.ok()) return cmdline.error();
  const std::string& raw = *cmdline;
  std::vector<std::string> args;
  size_t start = 0;
  // The kernel ends each argument with a NUL, so an empty argument shows as two in a row:
  // "a\0\0b\0" gives "a", "" and "b".
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Cuts at the first '=', so "A=b=c" gives "A". An entry without one is its own name, as substr
// then takes the whole text.
std::string envName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

}  // namespace

base::errors::Result<size_t> threadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return base::fs::PathError("open", "/proc/self/task", errno);
  size_t n = 0;
  while (struct dirent* de = ::readdir(d)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (de->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

int abiVersion() {
  if (abi_override >= 0) return abi_override;
  // With this flag, no attributes and size 0, the call creates no ruleset and returns the version.
  // It fails where Landlock is missing or disabled, which becomes 0.
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

void SetABIForTest(int abi) { abi_override = abi; }

// Each later ABI adds higher bits: 0x1fff is bits 0 to 12, REFER is bit 13, TRUNCATE 14 and
// IOCTL_DEV 15. A handled right is denied wherever no rule grants it, and a bit the kernel does
// not know makes it refuse the ruleset.
uint64_t handledAccess(int abi) {
  if (abi <= 0) return 0;
  if (abi == 1) return 0x1fff;
  if (abi == 2) return 0x3fff;  // REFER
  if (abi <= 4) return 0x7fff;  // TRUNCATE
  return 0xffff;                // IOCTL_DEV, which no letter grants
}

uint64_t rightsFor(std::string_view letters, bool is_dir, int abi) {
  uint64_t r = 0;
  for (char c : letters) {
    switch (c) {
      case 'r':
        r |= is_dir ? (kRead | kReadDir) : kRead;
        break;
      case 'w':
        r |= kWrite;
        break;
      case 'x':
        r |= kExec;
        break;
      case 'c':
        r |= kCreate;
        break;
      default:
        break;
    }
  }
  // For "w" on ABI 1, WRITE_FILE (bit 1) and TRUNCATE (bit 14) are collected, and the mask 0x1fff
  // leaves bit 1 alone.
  return r & handledAccess(abi);
}

Error Unveil(std::string_view path, std::string_view rights) {
  state& s = current();
  if (s.applied) return Error::New("the sandbox is already applied");
  s.paths.push_back(pendingPath{std::string(path), std::string(rights)});
  return Error();
}

Error UnveilBlock() {
  state& s = current();
  if (s.reexeced) {
    // No ruleset is built here, so paths registered in the restarted image are counted in reports
    // but grant nothing more.
    s.applied = true;
    return Error();
  }
  if (s.applied) return Error::New("the sandbox is already applied");
  // The kernel restricts only the thread that asks; with one thread there
  // is no other to miss, and none can start while this one is busy here.
  base::errors::Result<size_t> threads = threadCount();
  if (!threads.ok()) return Errorf("count the threads of this process: %w", threads.error());
  if (*threads != 1) return ErrNotEveryThread;

  const int abi = abiVersion();
  if (abi > 0) {
    // Built before anything irreversible, so a refused rule leaves no_new_privs unset and applied
    // false.
    base::errors::Result<int> ruleset = buildRuleset(s.paths, abi);
    if (!ruleset.ok()) return ruleset.error();
    fdCloser closer(*ruleset);
    // Must come before restrictSelf: without no_new_privs the kernel refuses the restriction to a
    // thread that lacks CAP_SYS_ADMIN.
    ZEVRA_RETURN_IF_ERROR(setNoNewPrivs());
    ZEVRA_RETURN_IF_ERROR(restrictSelf(*ruleset));
  } else {
    ZEVRA_RETURN_IF_ERROR(setNoNewPrivs());
  }
  s.applied = true;
  return Error();
}

bool Available() { return abiVersion() > 0; }

bool Confined() { return current().reexeced; }

std::string Describe() {
  const int abi = abiVersion();
  if (abi <= 0) return "no landlock in this kernel";
  std::string out = Format("landlock abi %d", abi);
  if (!current().paths.empty()) out += Format(", %d paths", current().paths.size());
  return out;
}

std::string appliedReport(const std::string& task_dir, bool applied, int abi, size_t paths) {
  size_t read = 0, nnp = 0;
  int min_caps = 0, max_caps = 0;
  if (DIR* d = ::opendir(task_dir.c_str())) {
    std::vector<std::string> tids;
    while (struct dirent* de = ::readdir(d)) {
      if (de->d_name[0] != '.') tids.emplace_back(de->d_name);
    }
    ::closedir(d);
    for (const std::string& tid : tids) {
      base::errors::Result<std::string> status_file = base::fs::ReadFile(base::fs::Join(task_dir, tid, "status"));
      // A thread may end between the listing and this read; it is then left out of the totals.
      if (!status_file.ok()) continue;
      const std::string& status = *status_file;
      int caps = 0;
      std::istringstream lines(status);
      for (std::string line; std::getline(lines, line);) {
        std::string_view l = line;
        if (l.substr(0, 11) == "NoNewPrivs:") {
          if (trim(l.substr(11)) == "1") ++nnp;
        } else if (l.substr(0, 7) == "CapPrm:") {
          // CapPrm is a hexadecimal mask, so its set bits are the capabilities: 3000 has bits 12
          // and 13 set and counts 2.
          caps = std::popcount(std::strtoull(std::string(trim(l.substr(7))).c_str(), nullptr, 16));
        }
      }
      // The first thread read sets both bounds; a start value of 0 would otherwise always win as
      // the minimum.
      if (read == 0 || caps < min_caps) min_caps = caps;
      if (read == 0 || caps > max_caps) max_caps = caps;
      ++read;
    }
  }
  if (read == 0) return "applied, but /proc is not readable so it cannot be confirmed here";
  const std::string caps = min_caps == max_caps ? Format("%d capabilities", min_caps)
                                                : Format("%d to %d capabilities (threads differ!)", min_caps, max_caps);
  if (applied && abi > 0) {
    return Format("landlock abi %d, %d paths, no_new_privs on %d of %d threads, %s", abi, paths, nnp, read, caps);
  }
  if (applied) {
    return Format("no landlock in this kernel, so no paths are confined; no_new_privs on %d of %d threads, %s", nnp,
                  read, caps);
  }
  return Format("not confined; no_new_privs on %d of %d threads, %s", nnp, read, caps);
}

std::string Applied() {
  const state& s = current();
  return appliedReport("/proc/self/task", s.applied, abiVersion(), s.paths.size());
}

Error ConfineAndReexec(const std::vector<std::string>& extra_env) {
  state& s = current();
  if (s.reexeced) {
    // The marker is plain environment text that anything could have set, so the kernel is asked as
    // well.
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
      return Error::New("ZEVRA_SANDBOX_CONFINED is set but this process is not confined");
    }
    return Error();
  }
  const int abi = abiVersion();
  if (abi <= 0) return Error();

  char exe_buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe_buf, sizeof exe_buf - 1);
  if (n < 0) return base::fs::PathError("readlink", "/proc/self/exe", errno);
  // readlink writes no terminating NUL, so the length comes from its result.
  const std::string exe(exe_buf, static_cast<size_t>(n));
  ZEVRA_RETURN_IF_ERROR(Unveil(exe, "rx"));
  // Not every system has all of these; buildRuleset passes over the missing ones.
  for (const char* lib : {"/lib", "/lib64", "/usr/lib", "/usr/lib64"}) ZEVRA_RETURN_IF_ERROR(Unveil(lib, "rx"));
  for (const char* f : {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d"}) ZEVRA_RETURN_IF_ERROR(Unveil(f, "r"));

  // Everything the new image needs is read while it can still be.
  base::errors::Result<std::vector<std::string>> args = ownArgs();
  if (!args.ok()) return args.error();
  // The entries added here must be the ones the new image sees. Lookups
  // take the first entry of a name, so earlier entries of the same names go:
  // a stale marker such as ZEVRA_SANDBOX_CONFINED=0 would otherwise make
  // every new image confine and re-execute itself again, without end.
  std::vector<std::string> added = {std::string(kConfinedEnv) + "=1"};
  added.insert(added.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string name = envName(*e);
    bool replaced = false;
    // Compares whole names, so an entry whose name merely begins like an added one is kept.
    for (const std::string& a : added) replaced = replaced || envName(a) == name;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), added.begin(), added.end());

  base::errors::Result<int> ruleset = buildRuleset(s.paths, abi);
  if (!ruleset.ok()) return ruleset.error();
  fdCloser closer(*ruleset);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::fs::SyscallError("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  ZEVRA_RETURN_IF_ERROR(restrictSelf(*ruleset));

  // These point into the strings of args and env, so both vectors must be complete before this and
  // stay untouched until execve.
  std::vector<char*> argv, envp;
  for (std::string& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), envp.data());
  // Reached only when execve failed. The calling thread is restricted by then, and that cannot be
  // undone.
  return base::fs::PathError("execve", exe, errno);
}

std::string PreloadTimezone() {
  zevra::base::time::ReloadLocalZone();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // Copied into a string, because tm_zone points to storage of the C library.
  return tm.tm_zone != nullptr ? tm.tm_zone : "";
}

}  // namespace zevra::sandbox

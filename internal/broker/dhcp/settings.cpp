// The family's settings and what it learns of the machine's own dnsmasq:
// the probes, the machine's names, the device script and its directory,
// the move out of the system's own dnsmasq file, and the command that tests
// a configuration as dnsmasq will load it.
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/startup/facts.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"

namespace zevra::broker::dhcp {

namespace fs = base::fs;
using base::format::Format;

// Roles, when set, is asked at each call and wins over the fixed LanIface; lanAddr() does the
// same, so name and address come from the same source.
std::string DHCPConfig::lan() const { return Roles != nullptr ? Roles->Lan() : LanIface; }
std::string DHCPConfig::lanAddr() const { return Roles != nullptr ? Roles->LanAddr() : LanAddr; }
std::string DHCPConfig::bin() const { return DnsmasqPath.empty() ? "dnsmasq" : DnsmasqPath; }
// A test can give a directory of its own here, so that the machine's real processes are not looked
// at.
std::string DHCPConfig::proc() const { return ProcDir.empty() ? "/proc" : ProcDir; }
base::log::Logger DHCPConfig::log() const { return Logger.value_or(base::log::Logger()); }
// An empty RunStartup means the command is really run; a test can set it to give the output
// itself.
server::StartupOutput DHCPConfig::runStartup(const Argv& argv) const {
  return RunStartup ? RunStartup(argv) : server::runStartupCmdWith(argv);
}
base::time::Time DHCPConfig::now() const { return Clock != nullptr ? Clock->Now() : base::time::SystemClock().Now(); }

namespace {

// The probes run once per start, with no limit: a dnsmasq that hangs on
// --version is broken beyond what a limit would mend.
errors::Result<base::exec::Output> probe(const Argv& argv) {
  // Two things can go wrong: the program cannot be run, or it runs and exits with a failure.
  // Callers check both ok() and the exit status.
  base::exec::Command cmd;
  cmd.argv = argv;
  return base::exec::Run(base::context::Background(), cmd);
}

bool accountExists(const std::string& name, uid_t* uid = nullptr, gid_t* gid = nullptr) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwnam_r returns 0 with a null result when there is no such account, so both are tested. A
  // failed lookup also reads as no account, and uid and gid are then left untouched.
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof(buf), &found) != 0 || found == nullptr) return false;
  if (uid != nullptr) *uid = pw.pw_uid;
  if (gid != nullptr) *gid = pw.pw_gid;
  return true;
}

}  // namespace

// Compares numbers, not text: against 2.90, version 2.100 passes, 2.89 does not, and 3.0 passes on
// its major number alone. Output without a version counts as too old.
bool dnsmasqAtLeast(std::string_view version_output, int major, int minor) {
  static const re2::RE2 dnsmasqVersionRE("(?i)dnsmasq version (\\d+)\\.(\\d+)");
  std::string a, b;
  if (!re2::RE2::PartialMatch(version_output, dnsmasqVersionRE, &a, &b)) return false;
  const int64_t M = conftext::ParseInt(a).value_or(0);
  const int64_t m = conftext::ParseInt(b).value_or(0);
  return M > major || (M == major && m >= minor);
}

bool dnsmasqCachesRR(const std::string& program) {
  errors::Result<base::exec::Output> out = probe({program, "--version"});
  return out.ok() && out->exit.Success() && dnsmasqAtLeast(out->stdout_data, 2, 90);
}

// Lets dnsmasq judge the option itself: --test only checks the syntax and exits, and the empty
// configuration file keeps the machine's own settings out of the result.
bool dnsmasqTakes(const std::string& program, const std::string& option) {
  errors::Result<base::exec::Output> out = probe({program, "--test", "--conf-file=/dev/null", option});
  return out.ok() && out->exit.Success();
}

std::vector<std::string> MachineNames(std::string_view hostname) {
  std::vector<std::string> names = {"zevra"};
  std::string_view h = conftext::TrimSpace(hostname);
  // Without a dot, find gives npos and substr keeps the whole name. "Router.lan" becomes "router";
  // lowering the case before the comparison below keeps "ZEVRA.lan" from adding the first name
  // twice.
  h = h.substr(0, h.find('.'));
  const std::string label = conftext::AsciiLower(h);
  if (!label.empty() && label != "zevra" && label != "localhost" && dnsmasqconf::ValidName(label)) {
    names.push_back(label);
  }
  return names;
}

// Gives the script's path and the account to run it as. Two empty strings mean there is no regular
// file with an execute bit; a path with an empty account means that dnsmasq has no account here.
std::pair<std::string, std::string> FindDeviceScript(const std::string& sbin_dir) {
  const std::string path = fs::Join(sbin_dir, "zevra-dhcp-device");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return {"", ""};
  return {path, accountExists("dnsmasq") ? "dnsmasq" : ""};
}

void ensureSeenDir(const DHCPConfig& cfg) {
  const std::string dir = cfg.SeenDir.empty() ? "/var/lib/misc/zevra-devices" : cfg.SeenDir;
  // The device script's account writes there: walked and given to it
  // without following anything that account may have put in the way.
  uid_t uid = 0;
  gid_t gid = 0;
  const bool give = !cfg.DeviceScriptUser.empty() && accountExists(cfg.DeviceScriptUser, &uid, &gid);
  fs::DirFor want;
  want.mode = 0755;
  // The ids are handed on only when the account was found. Otherwise they are still the zeros set
  // above, which would name root as the wanted owner.
  if (give) want.uid = static_cast<int>(uid), want.gid = static_cast<int>(gid);
  if (errors::Error err = fs::PrepareDir(dir, want); !err.ok()) {
    cfg.log().Printf("WARNING: could not make %s %s, so devices will not be recognised: %v", dir,
                     give ? "for " + cfg.DeviceScriptUser : std::string("ready"), err);
  }
}

// True also for an empty text and for blank lines. "# a\n\nport=53" is false at its third line,
// though that line has no newline to end it.
bool onlyComments(std::string_view text) {
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view line = conftext::TrimSpace(text.substr(0, nl));
    if (!line.empty() && line.front() != '#') return false;
    if (nl == std::string_view::npos) return true;
    text.remove_prefix(nl + 1);
  }
}

errors::Error keepAside(const std::string& kept, std::string_view bytes, const std::string& of,
                        const base::log::Logger& logger) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as a copy already there. Only
  // ENOENT means there is none; another error goes back to the caller, which then leaves the file
  // as it is.
  if (::lstat(kept.c_str(), &st) != 0) {
    if (errno != ENOENT) return fs::PathError("stat", kept, errno);
    ZEVRA_RETURN_IF_ERROR(durable::WriteFile(kept, bytes, 0644));
    logger.Printf("kept the previous %s as %s", of, kept);
    return errors::Error();
  }
  errors::Result<std::string> old = fs::ReadFile(kept);
  if (!old.ok() || *old == bytes || onlyComments(bytes)) return errors::Error();
  // The copy holds what the file said when it was first kept; settings
  // added since are in no copy, so they go beside it before the file is
  // replaced or emptied.
  const std::string later = kept + "." + conftext::UTCSeconds(std::chrono::system_clock::now());
  // The time in the name sets this copy apart from the first one, which is not written again once
  // it exists.
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(later, bytes, 0644));
  logger.Printf("kept the later settings of %s as %s", of, later);
  return errors::Error();
}

// Returns the file that holds the zevra's settings from now on: the broker's, or the system's own
// when a step failed. Each copy is written before the system file is replaced, so stopping halfway
// loses no settings.
std::string MoveDnsmasqConf(const std::string& system_file, const std::string& broker_file,
                            const base::log::Logger& logger) {
  errors::Result<std::string> text = fs::ReadFile(system_file);
  // A file of comments gives dnsmasq nothing to read twice. This also ends every later run here,
  // since what is written below is comments too.
  if (!text.ok() || onlyComments(*text)) return broker_file;
  const std::string kept = system_file + ".before-zevra";
  const bool ours = text->find(kMark) != std::string::npos;

  if (!ours) {
    if (errors::Error err = keepAside(kept, *text, system_file, logger); !err.ok()) {
      logger.Printf(
          "WARNING: %s has settings of its own that dnsmasq would read beside the zevra's, and could not be kept "
          "aside (%v); the zevra's settings stay in it",
          system_file, err);
      return system_file;
    }
  } else {
    struct stat st {};
    // A broker file that is already there is not overwritten with the text of the system's file.
    if (::lstat(broker_file.c_str(), &st) != 0) {
      errors::Error err = fs::MkdirAll(fs::Dir(broker_file), 0755);
      if (err.ok()) err = durable::WriteFile(broker_file, *text, 0644);
      if (!err.ok()) {
        logger.Printf("WARNING: could not move dnsmasq's settings to %s: %v", broker_file, err);
        return system_file;
      }
    }
  }

  std::string content;
  std::string description;
  errors::Result<std::string> copy = fs::ReadFile(kept);
  // A kept copy with nothing but comments is put back as it was. One with settings, such as
  // keepAside has just made, must not go back, or dnsmasq would read them beside the broker's.
  if (copy.ok() && onlyComments(*copy)) {
    content = *copy;
    description = "Debian's again (from " + kept + ")";
  } else {
    content = "# dnsmasq's own settings file, left empty by the zevra: its settings\n# are in " + broker_file +
              " (since 1.106.0). Anything set here is read beside them.\n";
    description = "a file of comments";
    if (copy.ok()) description += "; the previous one, with settings in it, is kept as " + kept;
  }
  if (errors::Error err = durable::WriteFile(system_file, content, 0644); !err.ok()) {
    // The settings stay where they were: a second copy in the broker's file
    // would have dnsmasq read every directive twice.
    if (ours) ::unlink(broker_file.c_str());
    logger.Printf("WARNING: could not empty %s (%v); the zevra's settings stay in it", system_file, err);
    return system_file;
  }
  if (!ours) {
    logger.Printf("%s had settings of its own, which dnsmasq would read beside the zevra's in %s; it is %s",
                  system_file, broker_file, description);
  } else {
    logger.Printf("moved the zevra's dnsmasq settings from %s to %s; %s is %s", system_file, broker_file, system_file,
                  description);
  }
  return broker_file;
}

// For /etc/dnsmasq.d/zevra.conf the whole directory is tested, because a line can clash with one
// in a neighbouring file; names ending in the listed suffixes are passed over. A file elsewhere is
// tested alone.
Argv serviceTestCmd(const std::string& program, const std::string& conf_path) {
  const std::string dir = fs::Dir(conf_path);
  if (fs::Base(dir) == "dnsmasq.d") return {program, "--test", "-7", dir + ",.dpkg-dist,.dpkg-old,.dpkg-new"};
  return {program, "--test", "-C", conf_path};
}

errors::Result<std::string> queryLogMode(const json::Raw& args) {
  struct modeArgs {
    std::string mode;
    void JsonFields(json::Fields& f) { f("mode", mode); }
  } a;
  // An unknown field is refused, so a misspelt one is reported by name or kind of error and not
  // ignored. A missing mode passes here as an empty string and is refused by the check below.
  if (errors::Error err = json::Unmarshal(args.view(), a, {.disallow_unknown_fields = true}); !err.ok()) {
    return proto::Errorf(proto::kEBADARGS, "%s", err.message());
  }
  if (a.mode != "today" && a.mode != "on" && a.mode != "off") {
    return proto::Errorf(proto::kEBADARGS, "mode: today, on or off");
  }
  return a.mode;
}

}  // namespace zevra::broker::dhcp

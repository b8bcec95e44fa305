// The component's base: its settings, the system's account files, the
// record of the accounts it keeps, the keys files, the sshd drop-in and
// the way it runs the account tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/format/utf8.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/time/clock.h"
#include "internal/broker/server/tables.h"
#include "internal/broker/server/tools.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/sshaccounts/sshaccounts.h"

namespace zevra::sshaccounts {

namespace {

using base::format::Errorf;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string trim(std::string_view s) { return std::string(conftext::TrimSpace(s)); }

void fill(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

}  // namespace

void managedEntry::JsonFields(json::Fields& f) {
  f("uid", UID);
  f("since", Since);
  f("adopted", Adopted, json::kOmitEmpty);
  f("pw_synced", PwSynced);
}

void managedFile::JsonFields(json::Fields& f) {
  f("version", Version);
  f("accounts", Accounts);
}

void Wanted::JsonFields(json::Fields& f) {
  f("username", Username);
  f("display", Display);
  f("admin", Admin);
  f("enabled", Enabled);
}

void Outcome::JsonFields(json::Fields& f) {
  f("username", Username);
  f("state", State);
  f("problem", Problem, json::kOmitEmpty);
}

void SSHAccountsConfig::defaults() {
  fill(StateDir, "/var/db/zevra/ssh");
  fill(KeysDir, "/etc/ssh/zevra_keys");
  fill(DropIn, "/etc/ssh/sshd_config.d/10-zevra-accounts.conf");
  fill(Group, "zevra-ssh");
  fill(SudoGrp, "sudo");
  fill(PasswdPath, "/etc/passwd");
  fill(GroupPath, "/etc/group");
  fill(ShadowPath, "/etc/shadow");
  fill(Useradd, "useradd");
  fill(Usermod, "usermod");
  fill(Groupadd, "groupadd");
  fill(Gpasswd, "gpasswd");
  fill(Chpasswd, "chpasswd");
  fill(Sshd, "/usr/sbin/sshd");
  fill(SudoBin, "/usr/bin/sudo");
  fill(Loginctl, "loginctl");
  fill(LoginDefs, "/etc/login.defs");
  if (Reload.empty()) Reload = {{"systemctl", "reload", "ssh"}, {"systemctl", "reload", "sshd"}};
  fill(FirstPassword, "zevra");
  if (!Logger) Logger = base::log::Logger();
  if (!Now) Now = [] { return base::time::SystemClock().Now(); };
  if (!Outside) Outside = [](const Argv& argv) { return broker::server::outside(argv); };
}

bool linuxName(std::string_view name) { return broker::server::Match(broker::server::linuxNameRE(), name); }

std::string gecos(std::string_view display) {
  std::string kept;
  for (size_t at = 0; at < display.size();) {
    const base::format::Rune r = base::format::DecodeRune(display.substr(at));
    const bool drop = r.rune < 32 || r.rune == 127 || r.rune == ':' || r.rune == ',' || r.rune == '=' || r.rune == '$';
    if (!drop) kept.append(display.substr(at, r.size));
    at += r.size;
  }
  const std::string_view t = conftext::TrimSpace(kept);
  size_t end = 0;
  for (int i = 0; i < 64 && end < t.size(); ++i) end += base::format::DecodeRune(t.substr(end)).size;
  return std::string(t.substr(0, end));
}

sshAccounts::sshAccounts(SSHAccountsConfig cfg) : cfg_(std::move(cfg)), log_(*cfg_.Logger) {}

std::pair<std::vector<std::vector<std::string>>, Error> sshAccounts::readColonFile(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {rows, base::fs::PathError("open", path, errno)};
  base::fs::LineReader lines = base::fs::LineReader::FromFd(fd, 64 << 10);
  Error err;
  for (;;) {
    Result<std::string> line = lines.ReadLine();
    if (!line.ok()) {
      if (!base::errors::Is(line.error(), base::fs::ErrEOF)) err = line.error();
      break;
    }
    if (line->empty() || (*line)[0] == '#') continue;
    rows.push_back(conftext::Split(*line, ':'));
  }
  ::close(fd);
  return {rows, err};
}

Result<std::optional<linuxAccount>> sshAccounts::lookup(const std::string& name) const {
  auto [passwd, err] = readColonFile(cfg_.PasswdPath);
  if (!err.ok()) return err;
  std::optional<linuxAccount> a;
  for (const std::vector<std::string>& row : passwd) {
    if (row.size() < 7 || row[0] != name) continue;
    a = linuxAccount{};
    a->Name = name;
    a->UID = conftext::ParseInt(row[2]).value_or(0);
    a->Home = row[5];
    a->Shell = row[6];
  }
  if (!a) return a;
  // Unreadable group and shadow files leave the groups empty and the
  // password flags false; only passwd decides whether an account exists.
  for (const std::vector<std::string>& row : readColonFile(cfg_.GroupPath).first) {
    if (row.size() < 4) continue;
    for (const std::string& member : conftext::Split(row[3], ',')) {
      if (member == name) a->Groups.insert(row[0]);
    }
  }
  auto [shadow, shadow_err] = readColonFile(cfg_.ShadowPath);
  const int64_t today = now().Unix() / 86400;
  for (const std::vector<std::string>& row : shadow) {
    if (row.size() < 8 || row[0] != name) continue;
    a->PasswordSet = !row[1].empty() && row[1][0] != '!' && row[1][0] != '*';
    const std::optional<int64_t> expires = conftext::ParseInt(row[7]);
    a->Expired = expires && *expires <= today;
  }
  return a;
}

std::pair<int64_t, int64_t> sshAccounts::uidRange() const {
  int64_t low = 1000, high = 60000;
  base::errors::Result<std::string> text = base::fs::ReadFile(cfg_.LoginDefs);
  if (!text.ok()) return {low, high};
  for (const std::string& line : conftext::Split(*text, '\n')) {
    const std::vector<std::string> f = conftext::Fields(line);
    if (f.size() != 2) continue;
    const std::optional<int64_t> n = conftext::ParseInt(f[1]);
    if (!n) continue;
    if (f[0] == "UID_MIN") low = *n;
    if (f[0] == "UID_MAX") high = *n;
  }
  return {low, high};
}

bool sshAccounts::regular(const linuxAccount& a) const {
  auto [low, high] = uidRange();
  if (a.UID < low || a.UID > high || a.Shell.empty()) return false;
  const std::string shell = base::fs::Base(a.Shell);
  return shell != "nologin" && shell != "false";
}

bool sshAccounts::groupExists(const std::string& group) const {
  for (const std::vector<std::string>& row : readColonFile(cfg_.GroupPath).first) {
    if (!row.empty() && row[0] == group) return true;
  }
  return false;
}

ownedAccount sshAccounts::owned(const managedFile& m, const std::string& name) const {
  ownedAccount o;
  auto it = m.Accounts.find(name);
  if (it == m.Accounts.end()) {
    o.why = "the zevra does not manage a Linux account named " + name;
    return o;
  }
  o.entry = it->second;
  Result<std::optional<linuxAccount>> a = lookup(name);
  if (!a.ok()) {
    o.why = a.error().message();
  } else if (!a->has_value()) {
    o.why = "there is no Linux account named " + name + " any more";
  } else if ((*a)->UID != o.entry.UID || !regular(**a)) {
    o.why = "the Linux account named " + name + " is not the one the zevra made or took over";
  } else {
    o.account = *a;
  }
  return o;
}

Result<managedFile> sshAccounts::loadManaged() const {
  managedFile m;
  base::errors::Result<std::string> text = base::fs::ReadFile(base::fs::Join(cfg_.StateDir, "managed.json"));
  if (!text.ok()) {
    if (base::fs::IsNotExist(text.error())) return m;
    return text.error();
  }
  if (Error err = json::Unmarshal(*text, m); !err.ok()) {
    return Errorf("the record of the zevra's SSH accounts is unreadable: %w", err);
  }
  return m;
}

Error sshAccounts::saveManaged(const managedFile& m) const {
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(cfg_.StateDir, 0700));
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(m, "", "  "));
  return durable::WriteFile(base::fs::Join(cfg_.StateDir, "managed.json"), text, 0600);
}

Argv sshAccounts::outsideFor(const Argv& argv) const {
  if (argv.empty()) return argv;
  const std::string& p = argv[0];
  if (p == cfg_.Useradd || p == cfg_.Usermod || p == cfg_.Gpasswd || p == cfg_.Groupadd || p == cfg_.Chpasswd) {
    return cfg_.Outside(argv);
  }
  return argv;
}

Error sshAccounts::run(const Context& ctx, const Argv& argv, const std::optional<std::string>& input) const {
  const std::string tool = base::fs::Base(argv.empty() ? "" : argv[0]);
  base::exec::Command cmd;
  cmd.argv = outsideFor(argv);
  cmd.stdin_data = input;
  cmd.stderr_to = base::exec::Stream::kToStdout;
  Result<base::exec::Output> out = base::exec::Run(ctx, cmd);
  if (!out.ok()) return Errorf("%s: %s", tool, out.error().message());
  if (Error err = out->Err(); !err.ok()) {
    const std::string said = trim(out->stdout_data);
    return Errorf("%s: %s", tool, said.empty() ? err.message() : said);
  }
  return Error();
}

Error sshAccounts::ensureGroup(const Context& ctx) const {
  if (groupExists(cfg_.Group)) return Error();
  return run(ctx, {cfg_.Groupadd, "--system", cfg_.Group});
}

std::string sshAccounts::dropInBody() const {
  std::string b;
  auto line = [&b](const std::string& text) { b += text + "\n"; };
  line("# Written by the zevra. Rewritten when it differs; do not edit.");
  line("#");
  line("# Zevra administrators' public keys are kept in " + cfg_.KeysDir + ",");
  line("# owned by root, so the zevra never writes into a home directory. And");
  line("# members of " + cfg_.Group + " log in with a key only: a password over SSH");
  line("# would skip the zevra's two-factor sign-in.");
  line("#");
  line("# Everything is inside the Match, so nobody else's login changes: a");
  line("# global AuthorizedKeysFile here would replace the machine's own for");
  line("# every user (the first value sshd reads wins).");
  line("Match Group " + cfg_.Group);
  line("\tAuthorizedKeysFile .ssh/authorized_keys .ssh/authorized_keys2 " + base::fs::Join(cfg_.KeysDir, "%u"));
  line("\tPasswordAuthentication no");
  line("\tKbdInteractiveAuthentication no");
  line("# Back to the global section, whatever is read after this file.");
  line("Match all");
  return b;
}

Error sshAccounts::ensureDropIn(const Context& ctx) const {
  const std::string dir = base::fs::Dir(cfg_.DropIn);
  if (!exists(dir)) return Errorf("%s does not exist; is openssh-server installed?", dir);
  ZEVRA_RETURN_IF_ERROR(base::fs::MkdirAll(cfg_.KeysDir, 0755));
  const std::string body = dropInBody();
  base::errors::Result<std::string> old = base::fs::ReadFile(cfg_.DropIn);
  if (old.ok() && *old == body) return Error();
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(cfg_.DropIn, body, 0644));
  if (exists(cfg_.Sshd)) {
    if (Error err = run(ctx, {cfg_.Sshd, "-t"}); !err.ok()) {
      // A drop-in sshd refuses would keep sshd from starting again.
      if (old.ok()) {
        (void)durable::WriteFile(cfg_.DropIn, *old, 0644);
      } else {
        (void)::unlink(cfg_.DropIn.c_str());
      }
      return Errorf("sshd refused the zevra's settings, so they were taken out again: %v", err);
    }
  }
  Error last;
  for (const Argv& cmd : cfg_.Reload) {
    last = run(ctx, cmd);
    if (last.ok()) {
      log_.Printf("ssh: wrote %s and reloaded sshd", cfg_.DropIn);
      return Error();
    }
  }
  return Errorf("the SSH settings were written but sshd could not be reloaded: %v", last);
}

std::string sshAccounts::keysPath(const std::string& name) const { return base::fs::Join(cfg_.KeysDir, name); }

std::vector<PublicKey> sshAccounts::readKeys(const std::string& name) const {
  std::vector<PublicKey> keys;
  base::errors::Result<std::string> text = base::fs::ReadFile(keysPath(name));
  if (!text.ok()) return keys;
  for (const std::string& line : conftext::Split(*text, '\n')) {
    const std::string_view t = conftext::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    if (Result<PublicKey> k = parsePublicKey(line); k.ok()) keys.push_back(std::move(*k));
  }
  return keys;
}

}  // namespace zevra::sshaccounts

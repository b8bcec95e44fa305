/*
 * Turns an app's recipe and the host's choices into the text of a systemd service that runs the
 * app with Podman, and reads such a text's header back. UnitFile gets its podman arguments from
 * RunArgs, which makes its checks before a line is composed, and puts the choices into comment
 * lines that ReadUnit later parses. The rest works on the host's files: WriteFirstFiles and
 * ReadFileBelow both go through walkTo, which descends by open descriptors so that a link cannot
 * divert them. FindGPU looks up a device in the form UnitParams takes. Nothing is kept between
 * calls except one compiled pattern.
 */
#include "internal/apps/unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "internal/base/format/format.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"

namespace zevra::apps {

using base::errors::Result;
using base::format::Errorf;
using base::format::Format;

namespace {

// Used with FullMatch on the node's path: /dev/dri/renderD128 passes, /dev/sda does not. Neither a
// blank nor a colon fits the pattern, so the path can stand on both sides of the colon in
// --device.
const RE2& gpuPath() {
  static const RE2 re("^/[A-Za-z0-9_./-]*/dri/renderD[0-9]+$");
  return re;
}

// Only blanks need quoting: the checks keep every other character that
// systemd would read specially out of the values.
std::string quote(const std::string& s) {
  // "/srv/My Films" gets double quotes and stays one word for systemd, while "/srv/x=y" is left as
  // it is.
  return s.find_first_of(" \t") == std::string::npos ? s : "\"" + s + "\"";
}

// systemd replaces $NAME in a command line and reads $$ as one dollar. The shell scripts below
// need their own variables, so "$i" goes into the unit as "$$i" and reaches sh as "$i".
std::string doubleDollars(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// Looks up to 120 times, a second apart, for a nameserver line. It ends with exit 0 in either
// case, so a machine without DNS starts the app late rather than not at all.
constexpr std::string_view kDNSWait =
    "i=0; while [ $i -lt 120 ] && ! grep -qs '^nameserver' /etc/resolv.conf; do sleep 1; i=$((i+1)); done; exit 0";
// realpath -e resolves every link and fails on a missing part, so its answer equals $1 only when
// the folder exists and no link is on its way. The exit 1 makes ExecStartPre fail, and the
// container is not started.
constexpr std::string_view kFolderCheck =
    "test -d \"$1\" && test \"$(realpath -e -- \"$1\")\" = \"$1\" || { echo \"$1 is not the folder that was chosen: "
    "it is gone, or a link is on its way. Not started.\" >&2; exit 1; }";

// RunArgs and UnitFile both ask here, so the header names a GPU exactly when the arguments hand
// one over. A recipe that wants one on a machine without a node still gets a unit, just without
// the device.
bool gpuGiven(const App& a, const UnitParams& p) { return a.GPU && p.GPU.has_value(); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// UnitFile names this path in EnvironmentFile=, so values stored anywhere else would not reach the
// app.
std::string FirstEnvPath(const std::string& dir, const std::string& id) {
  return base::fs::Join(dir.empty() ? std::string("/var/db/zevra/apps") : dir, id + ".first.env");
}

Result<std::vector<std::string>> RunArgs(const App& a, const UnitParams& p, const std::string& container) {
  // Has to come first: the Folders.at lookups below and in UnitFile throw on an id that is not
  // there.
  ZEVRA_RETURN_IF_ERROR(CheckFolders(a, p.Folders));
  if (p.DataRoot.empty() || p.DataRoot[0] != '/') return Errorf("the data directory must be an absolute path");
  if (!p.Data.empty()) {
    if (Error err = CheckLibrary(p.Data); !err.ok()) return Errorf("its data: %v", err);
  }
  // Looked at only when the recipe asks for a GPU. The group is handed to --group-add, and a GID
  // of 0 would put the app in root's group.
  if (gpuGiven(a, p) && (!RE2::FullMatch(p.GPU->Path, gpuPath()) || p.GPU->GID < 1)) {
    return Errorf("%q is not a render node to give an app", p.GPU->Path);
  }

  // --replace clears away a container of the same name left by an earlier run. With --pull=never a
  // start fails when the image is absent instead of fetching it.
  std::vector<std::string> args = {"--rm", "--replace", "-d", "--pull=never", "--name", container};
  args.insert(args.end(), {"--label", "io.zevra.module=apps", "--label", "io.zevra.unit=" + a.Unit()});
  // On the host's network the app's ports are the machine's own, so no port mapping follows.
  // --health-cmd=none switches off the image's own health check, which the header records as
  // "zevra-health: none".
  args.insert(args.end(), {"--network", "host", "--cap-drop=all", "--security-opt=no-new-privileges",
                           "--health-cmd=none"});
  args.insert(args.end(), {"--user", Format("%d:%d", p.UID, p.GID)});
  args.insert(args.end(), {"--volume", "/etc/localtime:/etc/localtime:ro"});
  if (gpuGiven(a, p)) {
    // The app runs as an ordinary user, so the device alone is not enough: the node's group is
    // added for the right to open it.
    args.insert(args.end(), {"--device", p.GPU->Path + ":" + p.GPU->Path, "--group-add", std::to_string(p.GPU->GID)});
  }
  for (const apps::Env& e : a.Env) args.insert(args.end(), {"--env", e.Name + "=" + e.Value});
  // A name without a value makes podman take the value from its own environment, which
  // EnvironmentFile= fills. The value therefore shows neither in the unit nor on the command line.
  for (const std::string& name : a.FirstEnv) args.insert(args.end(), {"--env", name});
  if (!a.Workdir.empty()) args.insert(args.end(), {"--workdir", a.Workdir});
  if (!a.Entrypoint.empty()) args.push_back("--entrypoint=" + a.Entrypoint);
  const std::string data = a.DataDir(p);
  // For TREK this gives /var/lib/zevra/apps/trek/data:/app/data. The colon divides host path from
  // container path, so neither may hold one.
  for (const apps::Dir& d : a.Dirs) args.insert(args.end(), {"--volume", data + "/" + d.Name + ":" + d.At});
  for (const Folder& f : a.Folders) {
    args.insert(args.end(), {"--volume", p.Folders.at(f.ID) + ":" + f.At + (f.Write ? "" : ":ro")});
  }
  // The image ends podman's options: whatever comes after it is the command run inside the
  // container, so new options belong above this line.
  args.push_back(a.Ref());
  args.insert(args.end(), a.Command.begin(), a.Command.end());
  return args;
}

Result<std::string> UnitFile(const App& a, const UnitParams& p) {
  if (p.Podman.empty() || p.Podman[0] != '/') return Errorf("podman must be an absolute path");
  // A refusal by RunArgs is passed on as it is, and no partial unit is returned.
  ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> args, RunArgs(a, p, a.Container()));

  std::string t;
  auto line = [&t](const std::string& s) { t += s + "\n"; };
  // ReadUnit knows an app unit by these first words, so they must stay the start of the text.
  line(Format("%s (the Apps module, zevra-installd). Rewritten when a folder", "# Written by the zevra"));
  line("# changes or the zevra moves it to a new release; removed with the app.");
  line("# Changes made here are lost.");
  // ReadUnit wants exactly three fields here, so none of them may contain a blank.
  line(Format("# zevra-app: %s %s %s", a.ID, a.Version, a.Ref()));
  // The path goes in unquoted, after the id. Reading splits at the first blank only, so "/srv/My
  // Films" comes back whole.
  for (const Folder& f : a.Folders) line(Format("# zevra-folder: %s %s", f.ID, p.Folders.at(f.ID)));
  if (!p.Data.empty()) line(Format("# zevra-data: %s", p.Data));
  if (gpuGiven(a, p)) line(Format("# zevra-gpu: %s", p.GPU->Path));
  line("# zevra-health: none");
  line("# zevra-dns: wait");
  // The first blank line ends the header for ReadUnit; a header line written below it would not be
  // seen.
  line("");
  line("[Unit]");
  line(Format("Description=%s, for the zevra's Apps", a.Name));
  line("Wants=network-online.target");
  line("After=network-online.target");
  // Makes systemd mount the disks that hold the data and the folders before the app starts.
  // Without it the container could be given the empty directory under a mount point.
  std::string mounts = quote(a.DataDir(p));
  for (const Folder& f : a.Folders) mounts += " " + quote(p.Folders.at(f.ID));
  line("RequiresMountsFor=" + mounts);
  line("");
  line("[Service]");
  line("Environment=PODMAN_SYSTEMD_UNIT=%n");
  line("Restart=on-failure");
  line("RestartSec=5");
  // Leaves room for the DNS wait, which alone can take about 120 seconds.
  line("TimeoutStartSec=300");
  line("TimeoutStopSec=70");
  line("CPUWeight=50");
  line("IOWeight=50");
  // MemoryHigh slows the app down and reclaims its memory rather than killing it; a recipe without
  // a figure gets 75% of the machine's.
  line("MemoryHigh=" + (a.MemoryHigh.empty() ? std::string("75%") : a.MemoryHigh));
  // The leading "-" lets the app start when the file does not exist.
  if (!a.FirstEnv.empty()) line("EnvironmentFile=-" + FirstEnvPath(p.FirstEnvDir, a.ID));
  line("ExecStartPre=/bin/sh -c '" + doubleDollars(kDNSWait) + "'");
  for (const Folder& f : a.Folders) {
    // The path is an argument and not part of the script, so the shell does not interpret a blank
    // or "&" in it. The word before it becomes $0, which makes the path $1.
    line("ExecStartPre=/bin/sh -c '" + doubleDollars(kFolderCheck) + "' zevra-folder-check " +
         quote(p.Folders.at(f.ID)));
  }
  // The same cidfile is named in ExecStop and ExecStopPost, so all three act on the container of
  // this start. --cgroups=split needs Delegate=yes, and --sdnotify=conmon needs Type=notify with
  // NotifyAccess=all, because the ready message comes from conmon.
  std::string start = p.Podman + " run --cidfile=%t/%n.ctr-id --cgroups=split --sdnotify=conmon";
  for (const std::string& arg : args) start += " " + quote(arg);
  line("ExecStart=" + start);
  // podman kills the app after 10 seconds, well within TimeoutStopSec=70.
  line("ExecStop=" + p.Podman + " stop --ignore -t 10 --cidfile=%t/%n.ctr-id");
  line("ExecStopPost=-" + p.Podman + " rm -f --ignore -t 0 --cidfile=%t/%n.ctr-id");
  line("Type=notify");
  line("NotifyAccess=all");
  line("Delegate=yes");
  line("KillMode=mixed");
  line("");
  line("[Install]");
  line("WantedBy=multi-user.target");
  return t;
}

// Reads at most 41 lines and stops at the first blank one. Unknown lines are passed over, so a
// header with additional lines can still be read.
std::pair<Installed, bool> ReadUnit(const std::string& text) {
  Installed in;
  if (!startsWith(text, "# Written by the zevra")) return {Installed{}, false};
  size_t pos = 0;
  for (int n = 0; n <= 40 && pos <= text.size(); ++n) {
    const size_t nl = text.find('\n', pos);
    const std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Without a final newline pos moves past the end, which ends the loop after this line.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (l.empty()) break;
    std::string_view v(l);
    if (startsWith(v, "# zevra-app: ")) {
      std::vector<std::string> fields;
      std::string_view rest = v.substr(13);
      while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(" \t");
        fields.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      }
      // With any other number of fields the ID stays empty, and the unit is reported as not an
      // app's.
      if (fields.size() == 3) {
        in.ID = fields[0];
        in.Version = fields[1];
        in.Ref = fields[2];
      }
    } else if (startsWith(v, "# zevra-folder: ")) {
      std::string_view rest = v.substr(16);
      // A folder line without a path is dropped.
      const size_t sp = rest.find(' ');
      if (sp != std::string_view::npos) in.Folders[std::string(rest.substr(0, sp))] = std::string(rest.substr(sp + 1));
    } else if (startsWith(v, "# zevra-library: ")) {
      // An older form of the header with one library and no id; it is filed as the folder "media".
      in.Folders["media"] = std::string(v.substr(17));
    } else if (startsWith(v, "# zevra-data: ")) {
      in.Data = std::string(v.substr(14));
    } else if (startsWith(v, "# zevra-gpu: ")) {
      in.GPU = std::string(v.substr(13));
    } else if (v == "# zevra-health: none") {
      in.NoImageHealth = true;
    } else if (v == "# zevra-dns: wait") {
      in.DNSWait = true;
    }
  }
  // Worked out before the move below, which may empty the ID.
  const bool ok = !in.ID.empty();
  return {std::move(in), ok};
}

namespace {

// A descriptor closed on every way out.
class fd {
 public:
  explicit fd(int n = -1) : n_(n) {}
  ~fd() {
    if (n_ >= 0) ::close(n_);
  }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  fd(fd&& o) noexcept : n_(o.n_) { o.n_ = -1; }
  // Closes the descriptor held so far, so walkTo's "dir = std::move(next)" lets go of the parent
  // at each step.
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      if (n_ >= 0) ::close(n_);
      n_ = o.n_;
      o.n_ = -1;
    }
    return *this;
  }
  int get() const { return n_; }

 private:
  int n_;
};

// The payload keeps the error number, so a caller can tell ENOENT from other failures without
// reading the message.
Error reasoned(const std::string& what, const std::string& name, int code) {
  return Error::WithPayload(what + " " + name + ": " + base::fs::ErrnoText(code), base::fs::Errno{code});
}

// O_NOFOLLOW concerns only the last part of an opened path, which is why walkTo opens rel one part
// at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder holding rel's last part, opened part by part from base, and
// that last part.
Result<std::pair<fd, std::string>> walkTo(const std::string& base, const std::string& rel, bool make, int uid,
                                          int gid) {
  fd dir(::open(base.c_str(), kDirFlags));
  if (dir.get() < 0) return reasoned("open", base, errno);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Stops before the last part, which is left to the caller. "Plex Media Server/Preferences.xml"
  // opens one folder here; a rel without a slash opens none.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    // EEXIST is no failure: the openat below decides whether what exists is a real directory or a
    // link.
    if (make && ::mkdirat(dir.get(), part.c_str(), 0750) != 0 && errno != EEXIST) return reasoned("mkdir", part, errno);
    fd next(::openat(dir.get(), part.c_str(), kDirFlags));
    if (next.get() < 0) return reasoned("open", part, errno);
    dir = std::move(next);
    // With make set, folders that existed already are handed over too.
    if (make && ::fchown(dir.get(), uid, gid) != 0) return reasoned("chown", part, errno);
  }
  return std::pair<fd, std::string>(std::move(dir), parts.back());
}

// One first file; skipped says it existed already.
Error writeOne(const std::string& base, const std::string& rel, const std::string& content, int uid, int gid,
               bool& skipped) {
  skipped = false;
  ZEVRA_ASSIGN_OR_RETURN(auto at, walkTo(base, rel, true, uid, gid));
  fd dir = std::move(at.first);
  const std::string& name = at.second;
  // O_EXCL refuses any existing name, a dangling link included. With mode 0600 the content is
  // closed to other accounts from the start.
  fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    if (errno == EEXIST) {
      skipped = true;
      return Error();
    }
    return reasoned("create", name, errno);
  }
  // A half-written file would be skipped as existing by every later set-up,
  // so one whose write or hand-over fails is taken away again.
  auto undo = [&](Error err) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    // err was built before the unlinkat, so it still carries the number of the call that failed.
    return err;
  };
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(base::fs::PathError("write", name, errno));
    }
    // write may take only part of the content; the next round goes on from there.
    done += static_cast<size_t>(n);
  }
  if (::fchown(file.get(), uid, gid) != 0) return undo(base::fs::PathError("chown", name, errno));
  // On disk, name and all, before it counts as made: after a power cut a
  // file left empty would be skipped as existing.
  if (::fsync(file.get()) != 0) return undo(base::fs::PathError("sync", name, errno));
  // The file's own fsync need not store its name, which belongs to the folder.
  if (::fsync(dir.get()) != 0) return base::fs::PathError("sync", base, errno);
  return Error();
}

}  // namespace

Result<std::string> ReadFileBelow(const std::string& dir, const std::string& rel, size_t limit) {
  ZEVRA_ASSIGN_OR_RETURN(auto at, walkTo(dir, rel, false, 0, 0));
  // O_NONBLOCK keeps the open from hanging on a pipe put in the file's place; the S_ISREG check
  // then refuses it.
  fd file(::openat(at.first.get(), at.second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return reasoned("open", at.second, errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return reasoned("stat", at.second, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(at.second + " is not a plain file");
  std::string out;
  char buf[8192];
  // Success is only returned at the end of the file. With limit 3 a file of 4 bytes leaves the
  // loop and fails; with limit 4 the next read finds the end and the content is returned.
  while (out.size() <= limit) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return reasoned("read", at.second, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return Error::New(at.second + " is larger than " + std::to_string(limit) + " bytes");
}

std::pair<std::vector<std::string>, Error> WriteFirstFiles(const App& a, const std::string& data_dir, int uid,
                                                           int gid) {
  std::vector<std::string> written;
  for (const FirstFile& ff : a.FirstFiles) {
    bool skipped = false;
    // Only the folders in ff.Path are created on the way. The recipe's ff.Dir is part of the base
    // and must exist already.
    Error err = writeOne(base::fs::Join(data_dir, ff.Dir), ff.Path, ff.Content, uid, gid, skipped);
    // Stops at the first failure; the files written before it stay and are still listed.
    if (!err.ok()) return {written, Error::Wrap(ff.Path + ": " + err.message(), err)};
    if (!skipped) written.push_back(ff.Path);
  }
  return {written, Error()};
}

std::optional<GPUDevice> FindGPU(const std::string& dev_root) {
  const std::string dri = base::fs::Join(dev_root, "dri");
  DIR* d = ::opendir(dri.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("renderD", 0) == 0) names.push_back(name);
  }
  ::closedir(d);
  // readdir has no fixed order. Sorting as text puts renderD128 before renderD129 and makes the
  // choice repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = base::fs::Join(dri, name);
    struct stat st;
    // A plain file with a fitting name is passed over, and so is a node that vanished after the
    // listing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    return GPUDevice{path, static_cast<int>(st.st_gid)};
  }
  return std::nullopt;
}

}  // namespace zevra::apps

/*
 * Starts programs for tests with fork and execve, and separately sends single HTTP requests over a
 * unix socket. Child prepares its arguments, environment and paths before the fork, since the
 * forked copy should not allocate; that copy redirects its output, seals the mounts, places the
 * descriptors, clears the signal mask and execs. reaped_ tells whether the pid still belongs to
 * this child, and the methods that signal or wait consult it. ReadOnlyMountsWhyNot tries the same
 * sealing in a throwaway process, so the answer is known before a program depends on it.
 */
#include "internal/testsupport/child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/testsupport/wait.h"

extern char** environ;

namespace zevra::testsupport {

namespace {

// Runs between fork and exec, so it allocates nothing: the paths come as
// prepared C strings. The mount namespace is private first, so nothing
// done here reaches the machine's own mounts. Returns what failed, or
// nullptr.
const char* sealMounts(const std::vector<const char*>& readonly, const std::vector<const char*>& writable,
                       const std::vector<const char*>& readonly_within) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount --make-rprivate /";
  auto set = [](const char* path, uint64_t on, uint64_t off) -> const char* {
    // Binding the path onto itself makes it a mount of its own, whose read-only flag can change
    // without touching the filesystem around it.
    if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) return "mount --rbind";
    struct mount_attr attr {};
    attr.attr_set = on;
    attr.attr_clr = off;
    if (::mount_setattr(AT_FDCWD, path, AT_RECURSIVE, &attr, sizeof attr) == 0) return nullptr;
    // An older kernel: the top mount only.
    const unsigned long ro = on != 0 ? MS_RDONLY : 0;
    // Leaving MS_RDONLY out of a remount clears it, so this call serves both directions.
    if (::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | ro, nullptr) != 0) return "mount -o remount,bind";
    return nullptr;
  };
  // The three lists are applied in this order because a later one overrides an earlier one: "/"
  // read-only, then a directory in it writable, then a part of that read-only again. Only a
  // missing path of this first list is skipped; in the other two it is a failure.
  for (const char* path : readonly) {
    struct stat st {};
    if (::stat(path, &st) != 0) continue;  // a machine without /boot, say
    if (const char* failed = set(path, MOUNT_ATTR_RDONLY, 0)) return failed;
  }
  for (const char* path : writable) {
    if (const char* failed = set(path, 0, MOUNT_ATTR_RDONLY)) return failed;
  }
  for (const char* path : readonly_within) {
    if (const char* failed = set(path, MOUNT_ATTR_RDONLY, 0)) return failed;
  }
  return nullptr;
}

void writeAll(int fd, const char* text) {
  for (size_t n = std::strlen(text); n > 0;) {
    // write may take only part of the text, so the loop goes on from where it stopped; an error
    // gives up, as there is nowhere left to report it.
    ssize_t w = ::write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

std::vector<const char*> cStrings(const std::vector<std::string>& v) {
  std::vector<const char*> out;
  // The pointers borrow from v, which must stay alive and unchanged while they are used.
  for (const std::string& s : v) out.push_back(s.c_str());
  return out;
}

}  // namespace

std::string ReadOnlyMountsWhyNot() {
  if (::geteuid() != 0) return "needs root for a mount namespace";
  const std::vector<const char*> etc = {"/etc"};
  // A process of its own, because unshare would otherwise change the test's mounts. It ends with
  // _exit, so the test's exit handlers and buffered output do not run twice.
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    const char* failed = sealMounts(etc, {}, {});
    // Success of the calls is not taken as proof: a directory is really made. Exit status 0 means
    // sealed, 1 that a step failed and 2 that /etc stayed writable.
    if (failed == nullptr && ::access("/etc", W_OK) == 0 && ::mkdir("/etc/.zevra-ro-probe", 0700) == 0) {
      ::rmdir("/etc/.zevra-ro-probe");
      ::_exit(2);  // still writable: never go on
    }
    ::_exit(failed == nullptr ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2) return "a read-only bind mount of /etc stayed writable";
  return "cannot make read-only mounts in a mount namespace of a child's own";
}

Child::Child(const std::vector<std::string>& argv, std::string stderr_path, const ChildOptions& opts)
    : out_(std::move(stderr_path)) {
  std::vector<std::string> args;
  // With netns "n1" and argv {"/bin/true"} the command is "/usr/bin/ip netns exec n1 /bin/true".
  // execve does not search PATH, so the first word must be a path.
  if (!opts.netns.empty()) args = {"/usr/bin/ip", "netns", "exec", opts.netns};
  args.insert(args.end(), opts.wrapper.begin(), opts.wrapper.end());
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Inherited variables that opts.env also names are dropped, so each of those keys appears
    // once, with the new value.
    if (opts.env.count(key) == 0) env.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // These pointers lead into args and env, which must not change from here on. execve needs the
  // null at the end of both arrays.
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::vector<const char*> readonly = cStrings(opts.readonly), writable = cStrings(opts.writable),
                                 readonly_within = cStrings(opts.readonly_within);
  // Opened before the fork, so that a failure can throw. Close-on-exec drops this descriptor at
  // the exec, while the dup2 copies on 1 and 2 stay open.
  int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("open " + out_);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Comes after the output is redirected, so a failure is written to the output file. Without
    // readonly paths the other two lists have no effect.
    if (!readonly.empty()) {
      if (const char* failed = sealMounts(readonly, writable, readonly_within)) {
        writeAll(2, "testsupport: the read-only mounts failed: ");
        writeAll(2, failed);
        writeAll(2, "\n");
        ::_exit(125);
      }
    }
    if (opts.fd4 >= 0) {
      // Moved out of the way first, so that neither lands on the other.
      const int a = opts.fd3 >= 0 ? ::fcntl(opts.fd3, F_DUPFD, 10) : -1;
      // With fd3 at 4 and fd4 at 3, a direct dup2 onto 3 would overwrite the descriptor meant for
      // 4. Copies numbered 10 or higher avoid that.
      const int b = ::fcntl(opts.fd4, F_DUPFD, 10);
      if (a >= 0) ::dup2(a, 3);
      ::dup2(b, 4);
    } else if (opts.fd3 >= 0) {
      // dup2 of a descriptor onto itself leaves its close-on-exec flag set, so here the flag is
      // cleared directly.
      if (opts.fd3 == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(opts.fd3, 3);
      }
    }
    // The test's own blocked signals must not reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out);
  // Checked only after out is closed, so a failed fork does not leak the descriptor.
  if (pid_ < 0) throw std::runtime_error("fork");
}

Child::~Child() {
  // Killing alone would leave a zombie, so the child is also waited for; a reaped one is left
  // alone because its pid may have been reused.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Child::Signal(int sig) const {
  // A reaped pid may be another process's by now.
  if (!reaped_) ::kill(pid_, sig);
}

bool Child::Exited() {
  if (reaped_) return true;
  // WNOHANG returns 0 while the child runs. Once it has ended, status_ keeps the result for Wait,
  // as a second waitpid could not fetch it.
  if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  reaped_ = true;
  return true;
}

int Child::Wait() {
  // If WaitFor gives up, the child is killed and -1 returned. Otherwise the result is the raw wait
  // status, to be read with WIFEXITED and the like.
  if (!WaitFor([&] { return Exited(); })) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    return -1;
  }
  return status_;
}

std::string Child::Output() const {
  std::ifstream f(out_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

HTTPReply UnixHTTP(const std::string& socket, const std::string& method, const std::string& target,
                   const std::map<std::string, std::string>& header, const std::string* body) {
  HTTPReply reply;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa is zeroed and its last byte left alone, so the path ends in a null; a longer path is cut.
  std::strncpy(sa.sun_path, socket.c_str(), sizeof(sa.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return reply;
  }
  // "Connection: close" makes the server end the stream after its answer, which is how the read
  // loop below knows it has everything.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: module\r\nConnection: close\r\n";
  for (const auto& [k, v] : header) req += k + ": " + v + "\r\n";
  // An empty body still sends a length of 0; only a null one sends no length.
  if (body != nullptr) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body != nullptr) req += *body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
  // Skips the 9 characters of "HTTP/1.1 "; atoi stops at the space after the number.
  reply.status = std::atoi(in.c_str() + 9);
  std::istringstream lines(in.substr(0, head_end));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    // Names are kept in lower case, so look-ups must use that. A repeated header keeps its last
    // value.
    reply.header[name] = v == std::string::npos ? "" : line.substr(v);
  }
  reply.body = in.substr(head_end + 4);
  auto te = reply.header.find("transfer-encoding");
  if (te != reply.header.end() && te->second == "chunked") {
    std::string decoded;
    size_t pos = 0;
    while (pos < reply.body.size()) {
      size_t eol = reply.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" eol is 1, five bytes are taken from
      // 3, and pos moves to 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
      size_t n = std::strtoul(reply.body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += reply.body.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    reply.body = decoded;
  }
  return reply;
}

}  // namespace zevra::testsupport

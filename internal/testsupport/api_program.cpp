/*
 * Runs a real zevra-api as a child process and talks to it with curl, both inside the same network
 * namespace. The first Start seeds the database through the store while no program has it open,
 * makes a certificate and writes the configuration; a later Start reuses those files. Each Start
 * then waits for the listening line in the log, signs in and reads the fleet fingerprint, which
 * leaves a cookie jar and a token for Call to send. Two Starts need a Stop between them, since
 * both runs use the same port and database.
 */
#include "internal/testsupport/api_program.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/store/store.h"
#include "internal/testsupport/nettree.h"
#include "internal/testsupport/wait.h"

namespace zevra::testsupport {

namespace json = base::json;

namespace {

// A file that cannot be opened reads as an empty string, so a call that got no answer has an empty
// body and head.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

json::Value APIReply::doc() const {
  // A body that is not JSON becomes an empty value, so users of doc() test is_object before they
  // look inside.
  auto v = json::Parse(body);
  return v.ok() ? *v : json::Value();
}

std::string APIReply::code() const {
  json::Value d = doc();
  // Each level is checked for its type: {"error":{"code":"denied"}} gives "denied", while a
  // missing or differently typed member gives "".
  const json::Value* e = d.is_object() ? d.as_object().if_contains("error") : nullptr;
  const json::Value* c = e != nullptr && e->is_object() ? e->as_object().if_contains("code") : nullptr;
  return c != nullptr && c->is_string() ? std::string(c->as_string()) : "";
}

bool APIReply::HasHeader(const std::string& name) const {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    // The colon is part of the prefix, so asking for "Set" does not match a "Set-Cookie:" line.
    if (lower(line).rfind(lower(name) + ":", 0) == 0) return true;
  }
  return false;
}

std::string ApiConf(const TempDir& dir) {
  // No look may leave the machine: the release site and the owners' list
  // are a closed port on loopback.
  const std::pair<const char*, std::string> keys[] = {
      {"db", dir.File("db/zevra.db")},
      {"broker_socket", dir.File("broker.sock")},
      {"module_dir", dir.File("modules")},
      {"web_dir", dir.File("web")},
      {"owners_dir", dir.File("owners")},
      {"owners_url", "http://127.0.0.1:9/ip2asn.tsv.gz"},
      {"blocklist_dir", dir.File("blocklists")},
      {"upgrade_dir", dir.File("upgrade")},
      {"update_url", "http://127.0.0.1:9/releases"},
      {"acme_cert_dir", dir.File("acme")},
      {"tls_cert", dir.File("c.pem")},
      {"tls_key", dir.File("k.pem")},
      {"cookie_secure", "no"},
      {"listen", "0.0.0.0:8443"},
  };
  // One "key = value" line for each pair. The paths and the port must stay in step with the files
  // Start makes and the URL Call uses.
  std::string conf;
  for (const auto& [key, value] : keys) conf += std::string(key) + " = " + value + "\n";
  return conf;
}

// ns is kept by reference and must outlive this object. The broker's socket path needs dir_, which
// works because dir_ is declared before broker_ and so is built first.
ApiProgram::ApiProgram(const NetNamespace& ns, std::string name, std::string address)
    : ns_(ns),
      name_(std::move(name)),
      address_(std::move(address)),
      broker_(std::make_unique<StandinBroker>(dir_.File("broker.sock"))) {}

// Stopped here, while the directory and the broker still exist, so that the program can end on
// SIGTERM; Child's own destructor would kill it outright.
ApiProgram::~ApiProgram() { Stop(); }

std::string ApiProgram::Start() {
  if (starts_ == 0) {
    for (const char* d : {"db", "web", "modules"}) std::filesystem::create_directories(dir_.File(d));
    auto st = store::Store::Open(DbPath());
    if (!st.ok()) return "open the database: " + st.error().message();
    base::errors::Error made =
        (*st)->CreateUser(base::context::Background(), "ann", "", "ann-password-1", {"admin"}).error();
    if (made.ok() && seed_) made = seed_(**st);
    // Closed even when seeding failed, and before the program opens the same file. The seeding
    // error is reported ahead of the closing one.
    base::errors::Error closed = (*st)->Close();
    if (!made.ok()) return "seed the database: " + made.message();
    if (!closed.ok()) return "close the database: " + closed.message();
    std::string out;
    // The certificate is self-signed, which is why Call passes -k to curl.
    if (Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=zevra -days 1 "
           "-keyout " +
               dir_.File("k.pem") + " -out " + dir_.File("c.pem"),
           &out) != 0) {
      return "make a certificate: " + out;
    }
    std::ofstream(dir_.File("zevra.conf")) << ApiConf(dir_) << extra_conf_;
  }
  // Counted before LogPath is used: the first run logs to api1.log, the next to api2.log, and Log
  // reads the latest run's.
  ++starts_;
  ChildOptions opts;
  opts.netns = ns_.Name();
  opts.env = {{"ZEVRA_LISTEN_FDS", ""}};
  // With a limit of "-Sn 1024" the shell sets the limit, then the host name in its new UTS
  // namespace, then execs the program. The exec keeps the pid that Child knows, so Stop's SIGTERM
  // reaches the program itself, and a failed step ends the shell, which the wait below notices.
  const std::string inner = (ulimit_.empty() ? "" : "ulimit " + ulimit_ + " && ") + "hostname " + ShellQuote(name_) +
                            " && exec " + ShellQuote(BinDir() + "/zevra-api") + " -f " +
                            ShellQuote(dir_.File("zevra.conf"));
  child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/unshare", "--uts", "/bin/sh", "-c", inner},
                                   LogPath(), opts);
  // Until the line or the program's end, with no deadline of its own:
  // before it listens it checks every stored password against the
  // published one, which a sanitizer on a busy machine stretches past any
  // fixed wait. The case's time limit bounds a start that hangs.
  Seen seen;
  (void)WaitFor(
      [&] {
        // Asked before the log is read: once the program has ended the log is complete, so the
        // error below holds its last words.
        const bool ended = child_->Exited();
        seen.text = readAll(LogPath());
        seen.found = Contains(seen.text, "listening on https://", Match::kSubstring);
        return seen.found || ended;
      },
      std::chrono::hours(24));
  if (!seen.found) return "zevra-api did not start:\n" + seen.text;
  if (std::string why = SignIn("ann", "ann-password-1"); !why.empty()) return why;
  APIReply page = Call("GET", "/api/fleet");
  json::Value doc = page.doc();
  const json::Value* self = doc.is_object() ? doc.as_object().if_contains("self") : nullptr;
  const json::Value* fp = self != nullptr && self->is_object() ? self->as_object().if_contains("fingerprint") : nullptr;
  if (fp == nullptr || !fp->is_string()) return "the fleet page has no fingerprint: " + page.body;
  fp_ = std::string(fp->as_string());
  return "";
}

std::string ApiProgram::SignIn(const std::string& user, const std::string& password) {
  // The former session's cookie and token go first, so that the login request carries neither.
  // Call stores the new cookie in the jar.
  std::filesystem::remove(dir_.File("jar"));
  csrf_.clear();
  json::Object creds;
  creds["username"] = user;
  creds["password"] = password;
  APIReply login = Call("POST", "/api/session", json::Marshal(json::Value(creds)).value_or(""));
  if (login.status != 200) return "sign-in answered " + std::to_string(login.status) + ": " + login.body;
  const json::Value signed_in = login.doc();
  const json::Value* csrf = signed_in.is_object() ? signed_in.as_object().if_contains("csrf") : nullptr;
  if (csrf == nullptr || !csrf->is_string()) return "sign-in gave no token: " + login.body;
  csrf_ = std::string(csrf->as_string());
  return "";
}

void ApiProgram::Stop() {
  // Makes a second Stop harmless, such as the destructor's after a test's own.
  if (!child_) return;
  child_->Signal(SIGTERM);
  child_->Wait();
  child_.reset();
}

APIReply ApiProgram::Call(const std::string& method, const std::string& path, const std::string& body,
                          const CallOptions& opts) {
  // Files of their own per call, so that a failing test can look at each.
  const std::string n = std::to_string(++calls_);
  const std::string answer = dir_.File("answer" + n), head = dir_.File("head" + n), sent = dir_.File("body" + n);
  // The body and headers go to files, so curl's output is the status alone: "200", or "000"
  // without an answer, which atoi turns into 0.
  std::string cmd = "curl -s -k -o " + answer + " -D " + head + " -w '%{http_code}' -X " + ShellQuote(method) +
                    " -H 'Content-Type: application/json' " + opts.curl;
  if (!opts.anonymous) {
    cmd += " -b " + dir_.File("jar");
    if (opts.keep_cookies) cmd += " -c " + dir_.File("jar");
    // SignIn changes csrf_ without a lock, so it must not run beside calls on other threads.
    if (!csrf_.empty()) cmd += " -H " + ShellQuote("X-CSRF-Token: " + csrf_);
  }
  if (!body.empty()) {
    // Sent from a file, the body needs no shell quoting and --data-binary leaves its newlines
    // alone.
    std::ofstream(sent) << body;
    cmd += " --data-binary @" + sent;
  }
  cmd += " " + ShellQuote("https://127.0.0.1:8443" + path);
  std::string code;
  APIReply r;
  const int rc = ns_.Exec(cmd, &code);
  // Exec's result is read as a wait status; anything but a normal exit gives -1.
  r.curl_exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.status = std::atoi(code.c_str());
  r.body = readAll(answer);
  r.head = readAll(head);
  return r;
}

std::string ApiProgram::Log() const { return readAll(LogPath()); }

}  // namespace zevra::testsupport

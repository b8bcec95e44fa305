/*
 * Imitates the HTTP interfaces of four apps on loopback ports. recordingApp owns the server and
 * its thread: the handler records a request, answers it from the Fail table if a prefix matches,
 * and otherwise passes it to the subclass's serve. One mutex guards the record, the failures and
 * the state that tests change through set. Each serve takes that mutex itself, so no caller may
 * hold it. Subclasses start the server in their constructor and stop it in their destructor.
 */
#include "internal/testsupport/app_standins.h"

#include "internal/base/http/url.h"

#include <cstdlib>
#include <utility>

namespace zevra::testsupport {

namespace http = base::http;

void WriteJSON(http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

recordingApp::recordingApp() {
  server_.handler = [this](http::ResponseWriter& w, http::Request& r) {
    AppRequest got;
    got.method = r.method;
    got.uri = r.url.RequestURI();
    got.header = r.header;
    // Reads at most 1 MiB (1 << 20 bytes). If the read fails the request is still recorded, with
    // an empty body.
    base::errors::Result<std::string> body = r.body.ReadAll(1 << 20);
    if (body.ok()) got.body = *body;
    std::optional<std::pair<int, std::string>> failed;
    {
      // Held for this block only: serve locks mu_ again, and a std::mutex locked twice by one
      // thread would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(got);
      // The key leaves out the query, so the prefix "GET /Sessions" matches "/Sessions?x=1" and
      // also "/Sessions/abc".
      const std::string key = got.method + " " + r.url.path;
      // There is no break, so the last match wins. The map is sorted and a shorter prefix comes
      // before a longer one that extends it, so with "GET /a" and "GET /a/b" both set, a GET of
      // /a/b gets the answer of the second.
      for (const auto& [prefix, answer] : fail_) {
        if (key.compare(0, prefix.size(), prefix) == 0) failed = answer;
      }
    }
    if (failed) {
      WriteJSON(w, failed->first, failed->second);
      return;
    }
    serve(w, got);
  };
}

// Only a backstop: by now the subclass is gone and serve has no body to run, so the subclass must
// have stopped the server already. This second stop then does nothing.
recordingApp::~recordingApp() { stop(); }

void recordingApp::start() {
  // Port 0 lets the kernel pick a free port. Listening happens before the thread starts, so the
  // address is known when start returns.
  auto ln = http::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) std::abort();
  addr_ = (*ln)->Address().address;
  serving_ = std::thread([this, l = *ln] { (void)server_.Serve(l); });
}

void recordingApp::stop() {
  // The thread is joinable only between start and the first stop, which makes repeated calls
  // harmless.
  if (!serving_.joinable()) return;
  (void)server_.Close();
  serving_.join();
}

int recordingApp::Port() const { return std::atoi(addr_.substr(addr_.rfind(':') + 1).c_str()); }

std::vector<AppRequest> recordingApp::Seen() {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy made under the lock, so a test can walk it while requests still arrive.
  return seen_;
}

std::vector<std::string> recordingApp::Lines() {
  std::vector<std::string> out;
  // Seen takes the lock; taking it here as well would deadlock.
  for (const AppRequest& r : Seen()) out.push_back(r.line());
  return out;
}

void recordingApp::Fail(const std::string& prefix, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second call with the same prefix replaces the earlier answer.
  fail_[prefix] = {status, body};
}

void recordingApp::Unfail() {
  std::lock_guard<std::mutex> lock(mu_);
  fail_.clear();
}

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The value of a top-level string member of a flat JSON object, enough
// for the bodies the add-ons send.
std::string member(const std::string& body, const std::string& name) {
  // The quotes and colon belong to the key, so "Name" is not found inside "UserName":. The colon
  // must follow the quote directly; spaces are allowed only after it.
  const std::string key = quoted(name) + ":";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < body.size() && body[at] == ' ') ++at;
  // A value that is not a string, such as a number or true, counts as absent.
  if (at >= body.size() || body[at] != '"') return "";
  std::string out;
  for (size_t i = at + 1; i < body.size() && body[i] != '"'; ++i) {
    // Skips the backslash and keeps the character after it, so an escaped quote does not end the
    // value.
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

// The token of a MediaBrowser header, or "".
std::string tokenOf(const std::string& header) {
  // Token="abc" anywhere in the header gives abc.
  const std::string key = "Token=\"";
  const size_t at = header.find(key);
  if (at == std::string::npos) return "";
  const size_t end = header.find('"', at + key.size());
  return header.substr(at + key.size(), end - at - key.size());
}

}  // namespace

// Started in the body, when the members are set and serve resolves to this class; a request
// arriving during the base's constructor would find no serve to call.
JellyfinStandin::JellyfinStandin() { start(); }
// Stopped while this class's members still exist, since a request being served may be using them.
JellyfinStandin::~JellyfinStandin() { stop(); }

void JellyfinStandin::set(const std::function<void(JellyfinStandin&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(*this);
}

std::vector<std::pair<std::string, std::string>> JellyfinStandin::Keys() {
  std::lock_guard<std::mutex> lock(mu_);
  return keys;
}

std::string JellyfinStandin::Encoding() {
  std::lock_guard<std::mutex> lock(mu_);
  return encoding;
}

// The order of the branches is the access rule: public info, the startup wizard, sign-in and
// sign-out are matched before the token check, and all later paths need a known token. An unknown
// path without one therefore gets 401, not 404.
void JellyfinStandin::serve(http::ResponseWriter& w, const AppRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string token = tokenOf(r.header.Get("Authorization"));
  const std::string path = r.uri.substr(0, r.uri.find('?'));
  auto known = [&] {
    // Session tokens are known by their prefix alone and stay good after a logout; a key's token
    // is good only while it is listed in keys.
    if (token.starts_with("session-")) return true;
    for (const auto& [k, app] : keys) {
      if (k == token) return true;
    }
    return false;
  };
  if (r.method == "GET" && path == "/System/Info/Public") {
    std::string body = R"({"ServerName":"stand-in","Version":"10.9.0")";
    // Written without quotes, so "true" becomes the JSON boolean.
    if (!wizard.empty()) body += ",\"StartupWizardCompleted\":" + wizard;
    WriteJSON(w, 200, body + "}");
  } else if (path == "/Startup/User" || path == "/Startup/Complete") {
    // Once the wizard is done, by the test's setting or by /Startup/Complete, the setup paths are
    // closed.
    if (wizard == "true") return WriteJSON(w, 401, "");
    if (r.method == "POST" && path == "/Startup/User") {
      user = member(r.body, "Name");
      password = member(r.body, "Password");
    }
    if (path == "/Startup/Complete") wizard = "true";
    WriteJSON(w, r.method == "GET" ? 200 : 204, r.method == "GET" ? R"({"Name":"root"})" : "");
  } else if (r.method == "POST" && path == "/Users/AuthenticateByName") {
    if (member(r.body, "Username") != user || member(r.body, "Pw") != password) return WriteJSON(w, 401, "");
    // Sessions and keys share one counter: after a first sign-in with session-1, the first key
    // made is key-2.
    WriteJSON(w, 200,
              R"({"AccessToken":"session-)" + std::to_string(++next_key_) + R"(","User":{"Name":")" + user +
                  R"(","Policy":{"IsAdministrator":)" + (is_admin ? "true" : "false") + "}}}");
  } else if (r.method == "POST" && path == "/Sessions/Logout") {
    WriteJSON(w, 204, "");
  } else if (!known()) {
    WriteJSON(w, 401, "");
  } else if (r.method == "GET" && path == "/Auth/Keys") {
    std::string items;
    for (const auto& [k, app] : keys) items += std::string(items.empty() ? "" : ",") + R"({"AccessToken":")" + k + R"(","AppName":")" + app + "\"}";
    WriteJSON(w, 200, R"({"Items":[)" + items + "]}");
  } else if (r.method == "POST" && path == "/Auth/Keys") {
    // Takes everything after "app=", so that must be the last parameter; "?app=My+App" gives "My
    // App".
    std::string app = r.uri.substr(r.uri.find("app=") + 4);
    for (char& c : app) {
      if (c == '+') c = ' ';
    }
    keys.emplace_back("key-" + std::to_string(++next_key_), app);
    WriteJSON(w, 204, "");
  } else if (r.method == "DELETE" && path.starts_with("/Auth/Keys/")) {
    // 11 is the length of "/Auth/Keys/". Deleting a key that is not listed also answers 204.
    auto unescaped = http::PathUnescape(path.substr(11));
    const std::string gone = unescaped.ok() ? *unescaped : "";
    std::erase_if(keys, [&](const auto& k) { return k.first == gone; });
    WriteJSON(w, 204, "");
  } else if (r.method == "GET" && path == "/Sessions") {
    WriteJSON(w, 200, sessions);
  } else if (r.method == "POST" && path.starts_with("/Sessions/")) {
    WriteJSON(w, 204, "");
  } else if (path == "/System/Configuration/encoding") {
    // Kept as the raw text, unparsed, so a later GET returns exactly what was posted.
    if (r.method == "POST") encoding = r.body;
    WriteJSON(w, r.method == "GET" ? 200 : 204, r.method == "GET" ? encoding : "");
  } else {
    WriteJSON(w, 404, "");
  }
}

PlexStandin::PlexStandin() { start(); }
PlexStandin::~PlexStandin() { stop(); }

void PlexStandin::set(const std::function<void(PlexStandin&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(*this);
}

void PlexStandin::serve(http::ResponseWriter& w, const AppRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string path = r.uri.substr(0, r.uri.find('?'));
  if (r.method == "GET" && path == "/identity") {
    w.header().Set("Content-Type", "application/xml");
    // By default this gives claimed="0" version="1.40.0".
    std::string attrs = " version=" + quoted(version);
    if (!claimed.empty()) attrs = " claimed=" + quoted(claimed) + attrs;
    w.WriteHeader(200);
    (void)w.Write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaContainer size=\"0\"" + attrs + "/>\n");
  } else if (r.method == "POST" && path == "/myplex/claim") {
    // With claim_sticks false a claim can answer 200 while the identity page stays unchanged.
    if (claim_status < 300 && claim_sticks) claimed = "1";
    WriteJSON(w, claim_status, "");
  } else {
    WriteJSON(w, 404, "");
  }
}

// key_ is set before the server starts, so each request is checked against the given key.
SyncthingStandin::SyncthingStandin(std::string api_key) : key_(std::move(api_key)) { start(); }
SyncthingStandin::~SyncthingStandin() { stop(); }

void SyncthingStandin::set(const std::function<void(SyncthingStandin&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(*this);
}

void SyncthingStandin::serve(http::ResponseWriter& w, const AppRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  // The whole URI is compared, so a query gives 404. The key is checked before the method, so a
  // wrong key gets 403 whatever the method.
  if (r.uri != "/rest/config/gui") return WriteJSON(w, 404, "");
  if (r.header.Get("X-API-Key") != key_) return WriteJSON(w, 403, "");
  if (r.method == "PATCH") {
    user = member(r.body, "user");
    const std::string given = member(r.body, "password");
    password = hash ? "$2a$10$" + given : given;
    // A PATCH without an address keeps the old one.
    if (std::string a = member(r.body, "address"); !a.empty()) address = a;
    // Every PATCH starts the count afresh: with quiet_after_patch at 2, the next two GETs are cut
    // and the third shows the settings.
    quiet_left_ = quiet_after_patch;
    return WriteJSON(w, 200, "");
  }
  if (r.method != "GET") return WriteJSON(w, 405, "");
  if (quiet_left_ > 0) {
    // Cut without an answer, as a Syncthing restarting its page does.
    --quiet_left_;
    return w.Abort();
  }
  WriteJSON(w, 200,
            R"({"enabled":true,"user":")" + user + R"(","password":")" + password + R"(","address":")" + address +
                "\"}");
}

TrekStandin::TrekStandin() { start(); }
TrekStandin::~TrekStandin() { stop(); }

void TrekStandin::set(const std::function<void(TrekStandin&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(*this);
}

void TrekStandin::serve(http::ResponseWriter& w, const AppRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (r.method == "GET" && r.uri == "/api/health") return WriteJSON(w, health_status, R"({"status":"ok"})");
  // The credentials are not looked at; the test picks the outcome through login_status.
  if (r.method == "POST" && r.uri == "/api/auth/login") return WriteJSON(w, login_status, "{}");
  WriteJSON(w, 404, "");
}

}  // namespace zevra::testsupport

// Small stand-ins for the HTTP interfaces of the four apps the broker's
// add-ons talk to (Jellyfin, Plex, Syncthing, TREK), each on a loopback
// port of whatever network namespace it was made in. They answer what the
// add-ons expect of the apps (paths, members, status codes) from a state
// the test sets, and record every request they received, body included.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http/server.h"

namespace zevra::testsupport {

// One request as a stand-in received it.
struct AppRequest {
  std::string method;
  std::string uri;  // path and query
  base::http::Header header;
  std::string body;
  std::string line() const { return method + " " + uri; }
};

class recordingApp {
 public:
  recordingApp();
  virtual ~recordingApp();
  recordingApp(const recordingApp&) = delete;
  recordingApp& operator=(const recordingApp&) = delete;

  // "http://127.0.0.1:PORT".
  std::string URL() const { return "http://" + addr_; }
  int Port() const;
  std::vector<AppRequest> Seen();
  // "METHOD uri" of every request, in order.
  std::vector<std::string> Lines();
  // Every request whose "METHOD path" starts with prefix is answered with
  // status and body, before the app's own logic.
  void Fail(const std::string& prefix, int status, const std::string& body = "");
  void Unfail();
  // Starts serving; the subclass calls it once it is built.
  void start();
  // Stops serving; the subclass calls it first in its destructor.
  void stop();

 protected:
  virtual void serve(base::http::ResponseWriter& w, const AppRequest& r) = 0;
  std::mutex mu_;

 private:
  base::http::Server server_;
  std::string addr_;
  std::thread serving_;
  std::vector<AppRequest> seen_;
  std::map<std::string, std::pair<int, std::string>> fail_;
};

void WriteJSON(base::http::ResponseWriter& w, int status, const std::string& body);

class JellyfinStandin : public recordingApp {
 public:
  JellyfinStandin();
  ~JellyfinStandin() override;
  // "true", "false" or "" (left out) for StartupWizardCompleted.
  std::string wizard = "true";
  std::string user = "admin";
  std::string password = "secret-pass";
  bool is_admin = true;
  // Tokens of made keys, with their app names.
  std::vector<std::pair<std::string, std::string>> keys;
  // The answer to GET /Sessions, as JSON text.
  std::string sessions = "[]";
  // The encoding settings, as JSON text; POSTs replace it.
  std::string encoding = R"({"HardwareAccelerationType":"none"})";
  void set(const std::function<void(JellyfinStandin&)>& change);
  std::vector<std::pair<std::string, std::string>> Keys();
  std::string Encoding();

 protected:
  void serve(base::http::ResponseWriter& w, const AppRequest& r) override;
  int next_key_ = 0;
};

class PlexStandin : public recordingApp {
 public:
  PlexStandin();
  ~PlexStandin() override;
  // The identity page's `claimed` attribute; empty leaves it out.
  std::string claimed = "0";
  std::string version = "1.40.0";
  // The status of a claim; a 2xx claim makes `claimed` "1" unless
  // claim_sticks is false.
  int claim_status = 200;
  bool claim_sticks = true;
  void set(const std::function<void(PlexStandin&)>& change);

 protected:
  void serve(base::http::ResponseWriter& w, const AppRequest& r) override;
};

class SyncthingStandin : public recordingApp {
 public:
  explicit SyncthingStandin(std::string api_key);
  ~SyncthingStandin() override;
  std::string user;
  std::string password;  // as Syncthing answers it: the hash
  std::string address = "127.0.0.1:8384";
  // A PATCH keeps "$2a$10$" followed by the password, unless false.
  bool hash = true;
  // GETs cut without an answer after each PATCH, before the settings
  // show.
  int quiet_after_patch = 0;
  void set(const std::function<void(SyncthingStandin&)>& change);

 protected:
  void serve(base::http::ResponseWriter& w, const AppRequest& r) override;
  std::string key_;
  int quiet_left_ = 0;
};

class TrekStandin : public recordingApp {
 public:
  TrekStandin();
  ~TrekStandin() override;
  int health_status = 200;
  int login_status = 200;
  void set(const std::function<void(TrekStandin&)>& change);

 protected:
  void serve(base::http::ResponseWriter& w, const AppRequest& r) override;
};

}  // namespace zevra::testsupport

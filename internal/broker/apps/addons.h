// The apps module's add-ons: its integrations with the own HTTP interfaces
// of Jellyfin, Plex, Syncthing and TREK, each keeping a small record file
// of its own (0600) under a lock of its own; and the module's other
// background and data work that the add-ons lean on: moves of app data to
// NAS disks with their old copies, and the DNS follower.
//
// Secrets the add-ons handle (passwords, API keys, claim codes) go only to
// the app, after the listener check has seen the app's own account on its
// port; they are never logged, answered or kept outside the 0600 records.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/base/fs/file.h"
#include "internal/broker/apps/apps.h"
#include "internal/durable/durable.h"
#include "internal/jellyfin/jellyfin.h"
#include "internal/syncthing/syncthing.h"

namespace zevra::broker::apps {

// An add-on that registers verbs of its own.
class verbRegistrar {
 public:
  virtual ~verbRegistrar() = default;
  virtual Error registerVerbs(server::Registry& reg, const std::vector<server::UnveilPath>& needs) = 0;
};

// The four add-ons, by name.
Addons makeAddons(appsModule& m);

// A record file: missing, unreadable or undecodable reads as the empty
// record.
template <class T>
T loadRecord(const std::string& path) {
  T rec{};
  Result<std::string> text = base::fs::ReadFile(path);
  if (!text.ok() || !json::Unmarshal(*text, rec).ok()) return T{};
  return rec;
}

template <class T>
Error saveRecord(const std::string& path, const T& rec) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(rec, "", "  "));
  return durable::WriteFile(path, text, 0600);
}

// Removes a record file, as a purge says it: (said when a file was
// removed, else "", error); a file already gone is no error.
std::pair<std::string, Error> removeRecord(const std::string& path, const std::string& said = "");

struct mediaKey {
  std::string Key{};
  std::string DeviceID{};
  std::string ConnectedAs{};
  std::string ConnectedBy{};
  std::optional<base::time::Time> Connected{};
  bool SetUp = false;
  std::string Hardware{};
  void JsonFields(json::Fields& f);
};

class jellyfinAddon : public appAddon, public verbRegistrar {
 public:
  explicit jellyfinAddon(appsModule& m);

  std::string effect(const Context& ctx) override;
  std::map<std::string, json::Value> info(const Context& ctx) override;
  std::pair<std::string, Error> purge(const Context& ctx) override;
  bool ready() override;
  Error registerVerbs(server::Registry& reg, const std::vector<server::UnveilPath>& needs) override;

  std::string keyPath() const;
  mediaKey loadKey() const;
  std::string deviceID();
  jellyfin::Client client(const mediaKey& rec);
  void markSetUp(const Context& ctx, bool done);
  void useGPU(const Context& ctx);
  server::VerbResult connect(const Context& ctx, const std::string& user, const std::string& password,
                             const proto::Actor& actor);
  server::VerbResult disconnect(const Context& ctx, const proto::Actor& actor);
  server::VerbResult::Map sessions(const Context& ctx);
  server::VerbResult command(const Context& ctx, const std::string& session, const std::string& command);

 private:
  Error saveKey(const mediaKey& rec) const;
  // The listener check of the web port, before a key goes to Jellyfin.
  std::string keyListener() const;

  appsModule& m_;
  App app_;
  std::mutex mu_;
};

std::string jellyfinProblem(const Error& err);

struct plexRecord {
  bool Claimed = false;
  std::string By{};
  std::optional<base::time::Time> At{};
  void JsonFields(json::Fields& f);
};

// The page where the administrator gets a claim code.
extern const char* const kPlexClaimPage;

class plexAddon : public appAddon, public verbRegistrar {
 public:
  explicit plexAddon(appsModule& m);

  std::string effect(const Context&) override { return ""; }
  std::map<std::string, json::Value> info(const Context& ctx) override;
  std::pair<std::string, Error> purge(const Context& ctx) override;
  bool ready() override;
  Error registerVerbs(server::Registry& reg, const std::vector<server::UnveilPath>& needs) override;

  std::string path() const;
  plexRecord load() const;
  // (Plex's claimed text, its version, error).
  std::tuple<bool, std::string, Error> identity(const Context& ctx);
  server::VerbResult claim(const Context& ctx, const std::string& code, const proto::Actor& actor);

 private:
  appsModule& m_;
  App app_;
  std::mutex mu_;
  std::shared_ptr<base::http::Client> claim_http_;
};

struct syncthingRecord {
  bool SetUp = false;
  std::string User{};
  std::string By{};
  std::optional<base::time::Time> At{};
  void JsonFields(json::Fields& f);
};

std::string syncthingProblem(const Error& err);

class syncthingAddon : public appAddon, public installStepper, public verbRegistrar {
 public:
  explicit syncthingAddon(appsModule& m);

  std::string effect(const Context&) override { return ""; }
  std::map<std::string, json::Value> info(const Context& ctx) override;
  std::pair<std::string, Error> purge(const Context& ctx) override;
  bool ready() override;
  std::pair<std::optional<appStep>, std::string> installStep(const std::optional<appAccount>& account,
                                                             const std::string& by) override;
  Error registerVerbs(server::Registry& reg, const std::vector<server::UnveilPath>& needs) override;

  std::string path() const;
  syncthingRecord load() const;
  // Syncthing's key, read from its config.xml without following links.
  Result<std::string> apiKey() const;
  // "" on success, else the problem sentence.
  std::string set(const Context& ctx, const std::string& user, const std::string& password, const std::string& by);

 private:
  appsModule& m_;
  App app_;
  base::time::Duration wait_;
  std::mutex mu_;
};

struct trekRecord {
  bool SetUp = false;
  std::string Email{};
  std::string By{};
  std::optional<base::time::Time> At{};
  bool Checked = false;
  void JsonFields(json::Fields& f);
};

// "" when TREK takes that email and password, else why not.
std::string trekAccountProblem(const std::string& email, const std::string& password);

class trekAddon : public appAddon, public installStepper {
 public:
  explicit trekAddon(appsModule& m);

  std::string effect(const Context&) override { return ""; }
  std::map<std::string, json::Value> info(const Context& ctx) override;
  std::pair<std::string, Error> purge(const Context& ctx) override;
  bool ready() override;
  std::pair<std::optional<appStep>, std::string> installStep(const std::optional<appAccount>& account,
                                                             const std::string& by) override;

  std::string path() const;
  std::string envPath() const;
  trekRecord load() const;
  // (accepted, problem).
  std::pair<bool, std::string> signIn(const Context& ctx, const std::string& email, const std::string& password);

 private:
  std::pair<std::string, std::string> runStep(const Context& ctx, const std::string& email,
                                              const std::string& password, const std::string& by);
  appsModule& m_;
  App app_;
  base::time::Duration wait_;
  std::mutex mu_;
};

}  // namespace zevra::broker::apps

// The app model: every container app the system can install is one recipe
// carried inside the programs (the catalogue), beside the certification
// reports made for those exact images on test machines. An app is offered
// only where a passing report matches its recipe's image and version for
// the machine's processor type.
//
// The catalogue and the reports are loaded and checked once, on first use;
// every program that carries them calls Load at start and refuses to run
// when it fails, so no program ever works from a partial catalogue. After
// that the tables are read-only and read without a lock.
//
// The unit file built from a recipe, and its header read back, are in
// unit.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"

namespace zevra::apps {

using base::errors::Error;
namespace json = base::json;

struct Dir {
  std::string Name{};
  std::string At{};
  void JsonFields(json::Fields& f);
};

struct Folder {
  std::string ID{};
  std::string Label{};
  std::string Default{};
  std::string At{};
  bool Write = false;
  std::string Hint{};
  void JsonFields(json::Fields& f);
};

struct Port {
  std::string Name{};
  std::string Proto{};
  int Port = 0;
  std::string Scope{};
  bool Web = false;
  void JsonFields(json::Fields& f);
};

struct ClosedPort {
  std::string Name{};
  std::string Proto{};
  int Port = 0;
  void JsonFields(json::Fields& f);
};

struct Env {
  std::string Name{};
  std::string Value{};
  void JsonFields(json::Fields& f);
};

struct Health {
  int Port = 0;
  std::string Path{};
  void JsonFields(json::Fields& f);
};

struct FirstFile {
  std::string Dir{};
  std::string Path{};
  std::string Content{};
  void JsonFields(json::Fields& f);
};

struct UnitParams;

// One recipe: the file "catalogue/<id>.json".
struct App {
  std::string ID{};
  std::string Name{};
  std::string Version{};
  std::string Category{};
  std::string Summary{};
  std::string About{};
  std::string Homepage{};
  std::string Image{};
  std::string Digest{};
  std::string Tag{};
  std::map<std::string, int64_t> Sizes{};
  std::vector<apps::Dir> Dirs{};
  std::vector<Folder> Folders{};
  std::vector<apps::Port> Ports{};
  std::vector<apps::Env> Env{};
  apps::Health Health{};
  std::string Addon{};
  bool FirstRun = false;
  std::string MemoryHigh{};
  std::string Workdir{};
  std::vector<std::string> Command{};
  std::string Entrypoint{};
  std::string WebPath{};
  std::vector<FirstFile> FirstFiles{};
  std::vector<std::string> FirstEnv{};
  bool GPU = false;
  std::vector<ClosedPort> ClosedPorts{};
  bool NoMulticast = false;

  void JsonFields(json::Fields& f);

  // "zevra-<id>.service", "zevra-<id>" (account and container).
  std::string Unit() const { return "zevra-" + ID + ".service"; }
  std::string User() const { return "zevra-" + ID; }
  std::string Container() const { return "zevra-" + ID; }
  // image@digest, or image:tag without a digest.
  std::string Ref() const { return Digest.empty() ? Image + ":" + Tag : Image + "@" + Digest; }
  int WebPort() const;
  bool HasFolder(const std::string& id) const;
  // The recipe's folder of that id, when it has one.
  std::optional<apps::Folder> FolderOf(const std::string& id) const;
  // Each folder's id to its default path.
  std::map<std::string, std::string> DefaultFolders() const;
  // The unit parameters' Data when set, else the data root joined with the id.
  std::string DataDir(const UnitParams& p) const;
  // The recorded data path when set, else the data root joined with the id.
  std::string DataDir(const std::string& data_root, const std::string& data) const;
};

struct Check {
  std::string Name{};
  bool OK = false;
  std::string Detail{};
  void JsonFields(json::Fields& f);
};

// One certification report: "certified/<app>-<arch>.json".
struct Report {
  std::string App{};
  std::string Version{};
  std::string Digest{};
  std::string Arch{};
  std::string Image{};
  std::string Zevra{};
  std::string Podman{};
  std::string OS{};
  std::string At{};
  bool Passed = false;
  std::vector<apps::Check> Checks{};
  // A report carried in place of one made on a test machine: no image was
  // run for it, so it never counts as passing, whatever it says.
  bool Placeholder = false;
  void JsonFields(json::Fields& f);
};

// An old copy of app data a move left behind, in "old-copies.json".
struct OldCopy {
  std::string App{};
  std::string Folder{};
  std::string Path{};
  std::string MovedTo{};
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string At{};
  void JsonFields(json::Fields& f);
};

inline const std::vector<std::string> Categories = {"media", "files", "tools"};
// The add-ons this system has, each looking after one app.
bool KnownAddon(const std::string& name);

// The processor type this program is built for: "amd64" or "arm64".
std::string BuildArch();

// Loads and checks the carried catalogue and reports once; every later call
// answers the same. The error is the message a program stops with.
Error Load();

// One carried file: its path below the data directory ("catalogue/x.json").
struct File {
  std::string Path;
  std::string Text;
};
// The carried files (generated at build time).
const std::vector<File>& carriedFiles();

// The tables made from a set of files; loadFiles is what Load runs on the
// carried ones, kept apart so that a wrong file can be shown failing.
struct Tables {
  std::map<std::string, App> apps;
  std::map<std::string, Report> reports;
};
Error loadFiles(const std::vector<File>& files, Tables& out);
// The tables made from files take the place of the carried ones, for a
// test that keeps a catalogue and reports of its own (apps_testing.h); no
// files bring the carried ones back. Called while no task reads them.
Error LoadInstead(const std::vector<File>& files);

std::optional<App> Get(const std::string& id);
// Every recipe, ordered by Name.
std::vector<App> All();
// The copy of the Jellyfin recipe taken when the catalogue was loaded.
const App& Jellyfin();

Error Validate(const App& a);
Error CheckLibrary(const std::string& path);
Error CheckFolders(const App& a, const std::map<std::string, std::string>& folders);

// The report for the app on arch, and whether the app is certified there.
std::pair<Report, bool> Certified(const App& a, const std::string& arch);

// Why the app is not offered on arch, in a sentence; empty when it is.
std::string NotOffered(const App& a, const std::string& arch);
inline constexpr const char* kNoCertifiedImage = "no certified image for this machine in this build";

// An app's data folder on a NAS disk: "zevra-apps/<id>" in its mount point.
std::string DataDirOn(const std::string& at, const std::string& id);

std::vector<OldCopy> OldCopies(const std::string& data_root);
std::string OldCopiesFile(const std::string& data_root);

// The "%+v" texts of a port and a health record, as the messages show them.
std::string PlusV(const Port& p);
std::string PlusV(const ClosedPort& p);
std::string PlusV(const Health& h);

}  // namespace zevra::apps

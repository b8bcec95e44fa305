// The tests' own catalogue: the carried recipes with passing reports made
// here for them, so tests install and offer apps that no carried report
// vouches for. Plex is given no arm64 report, as on a real build.
#pragma once

#include <string>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/json.h"

namespace zevra::apps {

// A passing report of the test machines for recipe a on arch.
inline Report TestReport(const App& a, const std::string& arch) {
  Report r;
  r.App = a.ID;
  r.Version = a.Version;
  r.Digest = a.Digest;
  r.Arch = arch;
  r.Image = std::string(64, 'e');
  r.Zevra = "test";
  r.Podman = "4.3.1";
  r.OS = "Debian GNU/Linux 12 (bookworm)";
  r.At = "2026-01-01T00:00:00Z";
  r.Passed = true;
  for (const char* name :
       {"Its image is for this machine", "It starts and answers its health check",
        "It starts again after being stopped", "Nothing in it runs as root",
        "It has no capabilities and cannot gain any", "It listens only on the ports its recipe opens"}) {
    r.Checks.push_back({.Name = name, .OK = true, .Detail = ""});
  }
  return r;
}

// The carried recipes, any given in extra in place of or beside them, and a
// test report for each (plex on amd64 only).
inline std::vector<File> TestCatalogueFiles(const std::vector<App>& extra = {}) {
  std::vector<File> files;
  std::vector<App> recipes;
  for (const File& f : carriedFiles()) {
    if (base::fs::Dir(f.Path) != "catalogue") continue;
    App a;
    if (!json::Unmarshal(f.Text, a).ok()) continue;
    bool replaced = false;
    for (const App& e : extra) replaced = replaced || e.ID == a.ID;
    if (!replaced) recipes.push_back(std::move(a));
  }
  recipes.insert(recipes.end(), extra.begin(), extra.end());
  for (const App& a : recipes) {
    files.push_back({"catalogue/" + a.ID + ".json", *json::MarshalIndent(a)});
    for (const char* arch : {"amd64", "arm64"}) {
      if (a.ID == "plex" && std::string(arch) == "arm64") continue;
      files.push_back({"certified/" + a.ID + "-" + arch + ".json", *json::MarshalIndent(TestReport(a, arch))});
    }
  }
  return files;
}

// Puts the tests' own catalogue in place of the carried one; false when it
// does not load.
inline bool UseTestCatalogue(const std::vector<App>& extra = {}) { return LoadInstead(TestCatalogueFiles(extra)).ok(); }

}  // namespace zevra::apps

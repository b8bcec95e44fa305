// "core.upgrade.state" answers per second over a staged release and an
// installed web tree of 2,000 files each: with nothing changed (the memory
// answers after one stat per file) and after one changed file (the staged
// release is verified and planned afresh).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/file.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/upgrade/upgrade.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"

namespace {

namespace fs = zevra::base::fs;
constexpr int kFiles = 2000;

// A staged release 1.180.0 beside an installed 1.179.0, with the upgrade verbs registered over
// both. Members are destroyed in reverse order, so the registry goes before the directory its
// verbs were given.
struct Tree {
  zevra::testsupport::TempDir dir{"bench-upgrade-state"};
  zevra::broker::server::Registry reg;

  Tree() {
    const std::string root = dir.File("work/staged/zevra-1.180.0");
    for (const std::string& d : {root + "/bin", root + "/share/web", dir.File("sbin"), dir.File("share/web")}) {
      std::filesystem::create_directories(d);
    }
    (void)fs::WriteFile(root + "/bin/zevractl", "#!/bin/sh\necho 1.180.0\n", 0755);
    (void)fs::WriteFile(root + "/install.sh", "#!/bin/sh\n", 0755);
    (void)fs::WriteFile(dir.File("sbin/zevractl"), "#!/bin/sh\necho 1.179.0\n", 0755);
    ::chmod(dir.File("sbin/zevractl").c_str(), 0755);
    // Each manifest line is the SHA-256 in hex, two spaces and the path relative to the staged
    // root. The text hashed here must stay the same as the install.sh written above.
    std::string manifest = zevra::base::crypto::Sha256Hex("#!/bin/sh\n") + "  install.sh\n";
    for (int i = 0; i < kFiles; ++i) {
      // The leading slash lets one name serve both trees and the manifest: i = 7 gives
      // share/web/f7.js under each root.
      const std::string name = "/web/f" + std::to_string(i) + ".js";
      // Both trees get the same bytes, so the web files start out with no differences between
      // them.
      const std::string body = "file " + std::to_string(i) + std::string(200, 'x');
      (void)fs::WriteFile(root + "/share" + name, body, 0644);
      (void)fs::WriteFile(dir.File("share") + name, body, 0644);
      manifest += zevra::base::crypto::Sha256Hex(body) + "  share" + name + "\n";
    }
    (void)fs::WriteFile(root + "/MANIFEST.sha256", manifest, 0644);
    zevra::broker::upgrade::UpgradeConfig c;
    c.SbinDir = dir.File("sbin");
    c.ShareDir = dir.File("share");
    c.WorkDir = dir.File("work");
    c.Version = "1.179.0";
    c.Logger = zevra::base::log::Logger::Discard();
    (void)zevra::broker::upgrade::RegisterUpgradeVerbs(reg, std::move(c));
  }
};

// Built on the first call and shared by both cases; each calls it before its loop, so writing the
// files is not timed.
Tree& tree() {
  static Tree t;
  return t;
}

// The call before the loop fills the memory, so the timed calls find nothing changed.
void BM_StateMemoHit(benchmark::State& state) {
  Tree& t = tree();
  (void)zevra::testsupport::CallVerb(t.reg, "core.upgrade.state", "");
  for (auto _ : state) {
    auto v = zevra::testsupport::CallVerb(t.reg, "core.upgrade.state", "");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateMemoHit);

// The write is timed together with the call. The counter gives the file new content on each pass
// of the loop, "changed 1", then "changed 2", and the file stays different from the staged copy
// afterwards.
void BM_StateAfterOneChangedFile(benchmark::State& state) {
  Tree& t = tree();
  int n = 0;
  for (auto _ : state) {
    (void)fs::WriteFile(t.dir.File("share/web/f7.js"), "changed " + std::to_string(++n), 0644);
    auto v = zevra::testsupport::CallVerb(t.reg, "core.upgrade.state", "");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateAfterOneChangedFile);

}  // namespace

BENCHMARK_MAIN();

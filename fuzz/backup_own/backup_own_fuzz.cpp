// An arbitrary restored configuration and an arbitrary live one, split at
// the first NUL byte: what a restore writes must read back with every
// machine-own setting exactly as the live file has it, and every other
// setting exactly as the restored text has it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/scratch.h"
#include "internal/backup/own.h"
#include "internal/conf/conf.h"

namespace {

namespace backup = zevra::backup;
namespace conf = zevra::conf;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void Put(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The text as the reader takes it; false when it refuses the text.
bool Read(const std::string& path, const std::string& text, conf::Conf* out) {
  Put(path, text);
  auto [c, err] = conf::Load(path);
  *out = c;
  return err.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string restored = input.substr(0, nul);
  const std::string current = nul == std::string::npos ? "" : input.substr(nul + 1);
  const std::string dir = zevra::fuzz::ScratchDir();
  const std::string live = dir + "/zevra.conf";
  Put(live, current);
  zevra::base::errors::Result<std::string> kept = backup::KeepMachineOwn(restored, live);
  if (!kept.ok()) Fail("the live file could not be read", kept.error().message());
  if (restored.empty() && !kept->empty()) Fail("nothing restored, yet something written", *kept);
  // An empty text stays empty: there is nothing to keep this machine's
  // own settings in.
  if (restored.empty()) return 0;

  conf::Conf from_backup, from_live, written;
  if (!Read(dir + "/restored.conf", restored, &from_backup) || !Read(dir + "/live.conf", current, &from_live)) {
    return 0;
  }
  if (!Read(dir + "/written.conf", *kept, &written)) Fail("the written file does not read", *kept);
  size_t start = 0;
  const std::string both = restored + "\n" + current;
  while (start <= both.size()) {
    size_t nl = both.find('\n', start);
    if (nl == std::string::npos) nl = both.size();
    const std::string key = conf::KeyOf(both.substr(start, nl - start));
    start = nl + 1;
    if (key.empty()) continue;
    const conf::Conf& want = backup::MachineOwnKey(key) ? from_live : from_backup;
    if (written.Str(key, "<unset>") != want.Str(key, "<unset>")) Fail("a setting came from the wrong file", key);
  }
  return 0;
}

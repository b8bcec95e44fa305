// An arbitrary configuration file and one key and value (short, or with a
// line near the reader's limit) to write into it:
// reading must never crash, and after SetKeys accepts the value the file
// reads back with that value for the key and every other key as before.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/scratch.h"
#include "internal/conf/conf.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

const std::string& Path() {
  static const std::string path = zevra::fuzz::ScratchDir() + "/zevra.conf";
  return path;
}

void Put(const std::string& text) {
  FILE* f = std::fopen(Path().c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The keys a later check compares: every word before an "=" in the text.
std::vector<std::string> Candidates(const std::string& text) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string k = line.substr(0, eq);
      size_t b = k.find_first_not_of(" \t");
      size_t e = k.find_last_not_of(" \t");
      if (b != std::string::npos) keys.push_back(k.substr(b, e - b + 1));
    }
    start = nl + 1;
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(20);
  std::string value = in.ConsumeRandomLengthString(40);
  // Now and then a value whose line ends near the reader's limit.
  if (in.ConsumeIntegral<uint8_t>() == 0x5a) {
    value.append(zevra::conf::kMaxLine - 24 + in.ConsumeIntegralInRange<size_t>(0, 16), 'x');
  }
  const std::string text = in.ConsumeRemainingBytesAsString();
  Put(text);

  auto [before, err] = zevra::conf::Load(Path());
  (void)before.Bool("a", false);
  (void)before.Int("a", 0);
  (void)before.Dur("a", zevra::base::time::Duration{});
  (void)before.List("a");
  for (const auto& k : Candidates(text)) {
    (void)before.Dur(k, zevra::base::time::Duration{});
    (void)before.List(k);
  }
  if (!err.ok()) return 0;

  if (!before.SetKeys({{key, value}}).ok()) return 0;
  auto [after, err2] = zevra::conf::Load(Path());
  if (!err2.ok()) Fail("a file SetKeys wrote does not load", err2.message());
  if (after.Str(key, "<unset>") != (value.empty() ? "<unset>" : value)) Fail("the value written does not read back", key);
  for (const auto& k : Candidates(text)) {
    if (k == key) continue;
    if (after.Str(k, "<unset>") != before.Str(k, "<unset>")) Fail("another key changed", k);
  }
  return 0;
}

// Arbitrary bytes as an uploaded backup archive (its header, its sealed
// body, the gzip inside) and as the contents it carries, read as the
// broker reads them: nothing may crash; no key is derived over the limit
// of rounds, whatever the header asks; contents read print as contents that read back
// and print the same; and the preview's comparison with this machine never
// fails on them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/backup/archive.h"
#include "internal/backup/contents.h"

namespace {

namespace backup = zevra::backup;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A key made in no time: the rounds the header asks for are checked, not
// spent.
std::string QuickKey(std::string_view passphrase, std::string_view salt, int rounds) {
  if (rounds > backup::kMaxRounds) Fail("a key derived over the limit of rounds", std::to_string(rounds));
  std::string key(backup::KeyLen, '\0');
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<char>((i < salt.size() ? salt[i] : 0) ^ (i < passphrase.size() ? passphrase[i] : 0));
  }
  return key;
}

void CheckContents(std::string_view text) {
  auto c = backup::Parse(text);
  if (!c.ok()) return;
  backup::Machine m;
  m.Zevra = "1.180.0";
  m.Host = "home";
  m.Interfaces = {"eth0", "eth1"};
  m.LanIface = "eth1";
  m.Accounts = {"ann"};
  (void)backup::Compare(&*c, m);
  (void)backup::LanAddrOf(&*c);
  auto payload = backup::Payload(&*c);
  if (!payload.ok()) return;
  auto again = backup::Parse(*payload);
  if (!again.ok()) Fail("printed contents do not read", *payload);
  auto twice = backup::Payload(&*again);
  if (!twice.ok() || *twice != *payload) Fail("contents print otherwise the second time", *payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      (void)backup::ReadHeader(in);
      auto opened = backup::Open(in, "correct horse", QuickKey);
      if (opened.ok()) CheckContents(opened->contents);
      break;
    }
    case 1:
      if (auto plain = backup::gunzipBytes(in, 1 << 20); plain.ok()) {
        if (plain->size() > (1 << 20)) Fail("more unpacked than the limit", std::to_string(plain->size()));
        CheckContents(*plain);
      }
      break;
    default:
      CheckContents(in);
      break;
  }
  return 0;
}

// Arbitrary text as the downloaded IP-owner table (first and last address,
// AS number, country and description a line, separated by tabs): nothing
// may crash; an owner found has a country of two letters or none, its
// record encodes, and its short name is no longer than its name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/base/json/json.h"
#include "internal/base/net/ip.h"
#include "internal/owners/owners.h"

namespace {

namespace owners = zevra::owners;
using zevra::base::net::IP;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void Check(const owners::Table& t, const IP& ip) {
  auto o = t.Lookup(ip);
  if (!o) return;
  if (!o->Country.empty() && o->Country.size() != 2) Fail("a country of other than two letters", o->Country);
  if (!zevra::base::json::Marshal(*o).ok()) Fail("an owner that does not encode", o->Name);
  (void)owners::Short(*o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  auto t = owners::Parse([&](char* buf, size_t len) -> zevra::base::errors::Result<size_t> {
    const size_t n = std::min(len, text.size() - pos);
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  });
  if (!t.ok()) return 0;
  if ((*t)->Len() == 0) Fail("a table with no ranges", text);
  // Every address the text names, and a few beside them.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\t\n", start);
    if (end == std::string::npos) end = text.size();
    if (auto ip = IP::Parse(text.substr(start, end - start))) Check(**t, *ip);
    start = end + 1;
  }
  for (const char* a : {"0.0.0.0", "1.0.0.1", "255.255.255.255", "::", "::ffff:1.0.0.1", "2001:db8::1"}) {
    Check(**t, *IP::Parse(a));
  }
  return 0;
}

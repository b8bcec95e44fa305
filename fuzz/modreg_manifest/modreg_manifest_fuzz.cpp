// Arbitrary text as a module manifest, read as discovery reads it: it must
// never crash, and a manifest that is read and passes the checks must
// encode and decode again to the same manifest, which passes them too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/json/json.h"
#include "internal/modreg/manifest.h"

namespace {

namespace json = zevra::base::json;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::DecodeOptions opts;
  opts.disallow_unknown_fields = true;
  opts.first_value_only = true;
  zevra::modreg::Manifest m;
  if (!json::Unmarshal(text, m, opts).ok()) return 0;
  (void)m.permissions();
  (void)m.channels();
  (void)m.verbs();
  if (!m.Validate(m.ID).ok()) return 0;
  auto out = json::Marshal(m);
  if (!out.ok()) Fail("a valid manifest does not encode", out.error().message());
  zevra::modreg::Manifest again;
  if (json::Error err = json::Unmarshal(*out, again, opts); !err.ok()) Fail("an encoded manifest does not decode", err.message());
  if (!(again == m)) Fail("a manifest changes on the way through", *out);
  if (json::Error err = again.Validate(again.ID); !err.ok()) Fail("a manifest fails the checks after encoding", err.message());
  return 0;
}

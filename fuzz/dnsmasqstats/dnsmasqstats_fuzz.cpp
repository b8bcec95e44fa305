// Arbitrary text as what dnsmasq's log gained after its counters were
// asked for (the log also holds queries, so names LAN devices look up):
// nothing may crash, the counters are never negative, each record encodes,
// and the blocked answers counted from the text and from the same text in
// a file are the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/scratch.h"
#include "internal/base/json/json.h"
#include "internal/dnsmasqstats/dnsmasqstats.h"

namespace {

namespace stats = zevra::dnsmasqstats;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  stats::Stats s = stats::Parse(text);
  for (int64_t v : {s.Forwarded, s.AnsweredLocally, s.CacheSize, s.CacheInsertions, s.EvictedUnexpired}) {
    if (v < 0) Fail("a counter below zero", std::to_string(v));
  }
  for (const auto& srv : s.Servers) {
    for (int64_t v : {srv.Sent, srv.Retried, srv.Failed, srv.NXDomain, srv.LatencyMS}) {
      if (v < 0) Fail("a server's counter below zero", srv.Addr);
    }
  }
  if (!zevra::base::json::Marshal(s).ok()) Fail("the counters do not encode", text);
  const int64_t blocked = stats::CountBlocked(text);
  const std::string path = zevra::fuzz::ScratchDir() + "/dnsmasq.log";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const int64_t in_file = stats::CountBlockedInFile(path);
  if (in_file != -1 && in_file != blocked) {
    Fail("the file counts otherwise", std::to_string(blocked) + " vs " + std::to_string(in_file));
  }
  return 0;
}

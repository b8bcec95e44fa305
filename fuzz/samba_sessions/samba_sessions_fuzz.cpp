// Arbitrary text as Samba's session report ("smbstatus --json"), whose
// user and machine names LAN clients choose: nothing may crash; what reads
// is one session per account and machine, in order, each with its shares
// in order, once each, without Samba's own IPC$, and a time only beside a
// share; and it marshals as JSON for the page.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"
#include "internal/nas/share.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string report(reinterpret_cast<const char*>(data), size);
  auto sessions = zevra::nas::ParseSessions(report);
  if (!sessions.ok()) {
    if (sessions.error().message().rfind("smbstatus: ", 0) != 0) Fail("a refusal not said as such", sessions.error().message());
    return 0;
  }
  for (size_t i = 0; i < sessions->size(); i++) {
    const auto& s = (*sessions)[i];
    if (i > 0) {
      const auto& p = (*sessions)[i - 1];
      if (!(std::make_pair(p.User, p.Machine) < std::make_pair(s.User, s.Machine))) {
        Fail("sessions out of order or twice", p.User + " " + p.Machine + " / " + s.User + " " + s.Machine);
      }
    }
    for (size_t j = 0; j < s.Shares.size(); j++) {
      if (zevra::conftext::EqualFoldAscii(s.Shares[j], "IPC$")) Fail("Samba's own share listed", s.User);
      if (j > 0 && !(s.Shares[j - 1] < s.Shares[j])) Fail("shares out of order or twice", s.Shares[j]);
    }
    if (s.Shares.empty() && !s.Since.IsZero()) Fail("a time without a share", s.User);
  }
  if (!zevra::base::json::Marshal(*sessions).ok()) Fail("the sessions do not marshal", report);
  return 0;
}

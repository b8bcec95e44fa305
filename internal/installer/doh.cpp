// The encrypted-DNS set-up: dnscrypt-proxy's configuration replaced by
// this system's (the package's own kept aside the first time), then its
// socket and service enabled and restarted.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/conf/conf.h"
#include "internal/dohproxy/dohproxy.h"
#include "internal/durable/durable.h"
#include "internal/installer/local.h"

namespace zevra::installer {

// A setting that is absent comes out as an empty text. For the two hosts that means the built-in
// name, chosen in Local::DoH.
DoHConfig DoHSettings(const conf::Conf& c) {
  return {.Toml = c.Str("dnscrypt_toml", ""),
          .Systemctl = c.Str("dnscrypt_systemctl", ""),
          .CloudflareHost = c.Str("doh_cloudflare_host", ""),
          .Quad9Host = c.Str("doh_quad9_host", "")};
}

// Holds the lock from start to end, so two set-ups cannot write the files at the same time.
std::pair<std::string, Error> Local::DoH(const Context& ctx) {
  std::lock_guard lock(mu_);
  const std::string toml = cfg_.DoH.Toml;
  struct stat st;
  if (::stat(base::fs::Dir(toml).c_str(), &st) != 0) return {"", Error::New("dnscrypt-proxy is not installed")};
  std::vector<std::string> notes;
  auto joined = [&notes] {
    std::string out;
    for (const std::string& n : notes) out += (out.empty() ? "" : "; ") + n;
    return out;
  };
  base::errors::Result<std::string> text = base::fs::ReadFile(toml);
  // A file that starts with the marker is this system's own from an earlier run and is not kept as
  // the package's.
  if (text.ok() && text->compare(0, dohproxy::kMarker.size(), dohproxy::kMarker) != 0) {
    const std::string kept = toml + ".zevra-orig";
    // The copy is made only when nothing has that name, so a later run cannot overwrite the first
    // one. With lstat, even a dangling link counts as something there.
    if (::lstat(kept.c_str(), &st) != 0 && errno == ENOENT) {
      if (Error err = durable::WriteFile(kept, *text, 0644); !err.ok()) return {"", err};
      notes.push_back("kept the package's configuration as " + kept);
    }
  }
  const std::string cf = cfg_.DoH.CloudflareHost.empty() ? std::string(dohproxy::kCloudflareHost)
                                                         : cfg_.DoH.CloudflareHost;
  const std::string q9 = cfg_.DoH.Quad9Host.empty() ? std::string(dohproxy::kQuad9Host) : cfg_.DoH.Quad9Host;
  if (Error err = durable::WriteFile(toml, dohproxy::Render(dohproxy::Servers(cf, q9)), 0644); !err.ok()) {
    return {"", err};
  }
  notes.push_back("wrote " + toml);
  // Enabling covers the next boot; the restart makes a proxy that is already running read the new
  // file.
  for (const char* verb : {"enable", "restart"}) {
    auto [out, err] = run(ctx, cfg_.DoH.Systemctl, {verb, "dnscrypt-proxy.socket", "dnscrypt-proxy.service"});
    // The notes go back with the error, since the configuration has been replaced by then.
    if (!err.ok()) return {joined(), base::format::Errorf("systemctl %s: %s", verb, firstLine(out, err))};
  }
  notes.push_back("started dnscrypt-proxy, answering on 127.0.2.1");
  return {joined(), Error()};
}

}  // namespace zevra::installer

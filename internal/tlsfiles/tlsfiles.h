// The certificates zevra-api serves HTTPS with, read from files that other
// programs write and replace while it runs: its own pair (tls_cert and
// tls_key) and a named pair for one host name in a directory of its own
// ("cert.pem", "key.pem" and "name", written by the certificate verbs).
//
// The loader looks at the files at most once per Every (30 s) while its own
// certificate is loaded, and reloads a pair whose files have a newer time.
// A replacement that does not load (half written, or a key that does not
// match its certificate yet) never replaces a working pair; it is tried
// again at the next look. Each handshake gets the named certificate when
// the client asked for that host name, else the own one.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/http/conn.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/base/tls/tls.h"

namespace zevra::tlsfiles {

using base::errors::Result;
using base::time::Duration;

class Loader {
 public:
  std::string Cert;      // the own certificate file (PEM)
  std::string Key;       // the own private key file (PEM)
  std::string NamedDir;  // the named pair's directory; empty for none
  Duration Every;        // least time between two looks; zero means 30 s
  base::time::Clock* Now = nullptr;  // none means the system clock

  Loader() = default;
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // The certificate callback of the HTTPS server.
  Result<base::tls::Certificate> GetCertificate(const base::tls::ClientHelloInfo& hello);
  // The host name the named certificate serves, or "".
  std::string Name();

 private:
  void refresh();
  base::time::Clock& clock() { return Now ? *Now : base::time::SystemClock(); }

  std::mutex mu_;  // guards everything below, held through a refresh
  std::optional<base::time::SteadyTime> last_look_;
  std::optional<base::tls::Certificate> own_;
  base::time::Time own_at_;
  std::optional<base::tls::Certificate> named_;
  base::time::Time named_at_;
  std::string name_;
};

}  // namespace zevra::tlsfiles

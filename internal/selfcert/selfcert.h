// The self-signed certificate of the web API: kept while it is valid, made
// afresh (with a new key) when it is missing, unreadable as a certificate,
// expired, without its own key or an authority's (as earlier versions made
// it), for every name and address under which the
// machine is reached on the local network. The SHA-256 fingerprint is
// reported so that an administrator can compare it with what the browser
// shows on the first connection.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/crypto/x509.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"

namespace zevra::selfcert {

using base::errors::Error;

// What to certify.
struct Options {
  std::vector<std::string> Hosts;  // names and addresses; empty: LocalHosts()
  base::time::Duration ValidFor;   // from now; 0 or less: 1095 days
  std::string Org;                 // organisation of the subject; empty: "zevra"
};

// What Ensure found or made.
struct Result {
  bool Generated = false;
  std::string Fingerprint;
  base::time::Time NotAfter;
  // The DNS names in certificate order, then the IP addresses.
  std::vector<std::string> Hosts;
};

// The certificate and key paths: both as given when either is set; the
// defaults /etc/zevra/zevra.crt and /etc/zevra/zevra.key when neither is and
// self_signed is; otherwise both empty.
std::pair<std::string, std::string> Resolve(const std::string& cert, const std::string& key, bool self_signed);

// Keeps a valid certificate at cert_path (whose key is at key_path) or
// writes a new pair: the key first (0400), then the certificate (0444),
// each replaced whole, both owned by uid and gid unless either is below 0.
base::errors::Result<Result> Ensure(const std::string& cert_path, const std::string& key_path, const Options& opts,
                                    int uid, int gid, base::time::Clock& clock = base::time::SystemClock());

// A new self-signed certificate and its key, as PEM ("CERTIFICATE" and the
// SEC 1 "EC PRIVATE KEY").
base::errors::Result<std::pair<std::string, std::string>> Generate(
    const Options& opts, base::time::Clock& clock = base::time::SystemClock());

// The certificate of the first PEM block, which must be a certificate.
base::errors::Result<base::crypto::Certificate> Inspect(const std::string& pem);

// The SHA-256 fingerprint of the first PEM block's certificate: 32 pairs of
// upper-case hexadecimal digits joined by ":".
base::errors::Result<std::string> Fingerprint(const std::string& pem);

// The machine's host name, "zevra", "localhost", its interface addresses
// (neither loopback nor link-local) in byte order, "127.0.0.1" and "::1",
// each once.
std::vector<std::string> LocalHosts();

// Whether an account with the group ids can enter every directory above
// path (the file itself is not checked).
Error Readable(const std::string& path, const std::vector<gid_t>& gids);

// --- The pieces below are the package's own; tests reach them. ---

std::vector<std::string> certHosts(const base::crypto::Certificate& cert);
Error writeAtomic(const std::string& path, const std::string& data, mode_t mode, int uid, int gid);
std::string describeGroups(const std::vector<gid_t>& gids);
// The hosts of LocalHosts from a host name and interface addresses.
std::vector<std::string> localHostsFrom(const std::string& hostname, std::vector<std::string> addrs);

}  // namespace zevra::selfcert

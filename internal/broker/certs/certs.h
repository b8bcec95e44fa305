// The machine's own public name and its certificate: the keeper obtains it
// in the background from the ACME authority by a dns-01 challenge at
// Cloudflare, writes the pair for zevra-api to serve, renews it when fewer
// than 30 days remain, and gives the name to the router's own DNS. Four
// core-only verbs show, set, renew and remove it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/base/context/context.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/time/clock.h"
#include "internal/broker/server/registry.h"

namespace zevra::broker::certs {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// Let's Encrypt's production directory, the default of acme_directory.
inline constexpr std::string_view kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";

// What one issuance is handed: the certificate's name, the account's
// contact, the API token, the account key and the fresh certificate key.
struct Order {
  std::string Name, Email, Token;
  base::crypto::PrivateKey AccountKey, CertKey;
};

struct CertConfig {
  std::string StateDir;
  std::string CertDir;
  std::string Directory;
  // The DNS provider's API base and the two resolvers the record must show
  // at; settings so that a broker under test reaches only loopback.
  std::string CloudflareAPI;
  std::vector<std::string> Resolvers;
  std::function<Error(const Context&, const std::string&, const std::string&)> Visible;
  std::function<Error(const std::string& name)> LocalName;
  base::time::Clock* Now = nullptr;  // the system clock when unset
  base::time::Duration Every = 12 * base::time::kHour;
  base::time::Duration Poll;
  base::log::Logger Logger = base::log::Logger::Discard();
  // Test seams: the zone lookup and the issuance itself; unset, they reach
  // Cloudflare and the ACME authority.
  std::function<Result<std::string>(const Context&, const std::string& token, const std::string& name)> LookUpZone;
  std::function<Result<std::string>(const Context&, const Order&)> Obtain;
};

class Certs {
 public:
  explicit Certs(CertConfig cfg);
  ~Certs();
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

  server::VerbResult::Map State();
  std::string Set(const Context& ctx, const std::string& name, const std::string& email, const std::string& token);
  std::string Renew(const std::string& word);
  std::string Remove();
  bool Due();
  void Run(const Context& ctx);
  // Waits for a background issuance to end (tests and shutdown).
  void Wait();

  struct certState;

 private:
  certState load();
  Error save(const certState& st);
  Error issue(const Context& ctx);
  Result<base::crypto::PrivateKey> accountKey();
  base::time::Time now();

  CertConfig cfg;
  // Ends with the keeper: an issuance still under way is given up then,
  // rather than holding the broker's stop for the authority's own limit.
  base::context::Scoped life_{base::context::WithCancel(base::context::Background())};
  std::mutex mu;
  std::atomic<bool> working{false};
  std::mutex worker_mu_;
  std::thread worker_;
};

// Adds the four verbs; each needs rwc on the two directories.
Error RegisterCertVerbs(server::Registry& reg, Certs& certs, const std::string& state_dir, const std::string& cert_dir);

// The expiry of a PEM chain's first certificate.
Result<base::time::Time> certNotAfter(const std::string& chain);

}  // namespace zevra::broker::certs

// The dns-01 solver: the challenge's TXT record is published through
// Cloudflare's DNS API (version 4), waited for at two public resolvers and
// deleted afterwards. The API token is a secret: it travels only in the
// Authorization header and appears in no message and no log line.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/acme/acme.h"

namespace zevra::acme {

// The provider's public endpoint.
inline constexpr std::string_view kCloudflareAPI = "https://api.cloudflare.com/client/v4";
// The resolvers the record must show at, Cloudflare's first, then Google's.
inline constexpr std::string_view kFirstResolver = "1.1.1.1:53";
inline constexpr std::string_view kSecondResolver = "8.8.8.8:53";

struct ZoneRef {
  std::string ID;
  std::string Name;
};

class Cloudflare : public Solver {
 public:
  std::string Token;
  // The API's base URL; kCloudflareAPI when empty.
  std::string API;
  // When unset every request gets a fresh client limited to 30 s.
  base::http::Client* HTTP = nullptr;
  // Answers an error until the record is seen; resolversAnswer when unset.
  std::function<Error(const Context&, const std::string& name, const std::string& value)> Visible;
  // resolversAnswer's resolvers ("host:port") and pace, settings so that
  // tests point them at loopback and shorten them.
  std::vector<std::string> Resolvers = {std::string(kFirstResolver), std::string(kSecondResolver)};
  base::time::Duration Window = 180 * base::time::kSecond;
  base::time::Duration Interval = 5 * base::time::kSecond;

  Result<ZoneRef> Zone(const Context& ctx, const std::string& name);
  Error Present(const Context& ctx, const std::string& name, const std::string& value) override;
  Error CleanUp(const Context& ctx, const std::string& name, const std::string& value) override;
  Error resolversAnswer(const Context& ctx, const std::string& name, const std::string& value);

 private:
  template <class T>
  Error call(const Context& ctx, const std::string& method, const std::string& path, const std::string* body,
             T* result);

  std::map<std::string, std::string> ids;
};

// The TXT records for name at server ("host:port"), each record's strings
// joined; asked over TCP of that server alone, never the system's resolver.
Result<std::vector<std::string>> LookupTXT(const Context& ctx, const std::string& server, const std::string& name);

}  // namespace zevra::acme

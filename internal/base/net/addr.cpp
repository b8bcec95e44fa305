/*
 * Splits and joins host and port texts by colons and brackets alone. Neither part is checked as an
 * address or a number, so names and empty parts pass.
 */
#include "internal/base/net/addr.h"

namespace zevra::base::net {

namespace {

Error addrError(std::string_view addr, std::string_view why) {
  std::string s(why);
  if (!addr.empty()) s = "address " + std::string(addr) + ": " + s;
  return Error::New(std::move(s));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, kMissingPort);
  HostPort hp;
  size_t j = 0, k = 0;
  // Reading the first character is sound here: a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    // The last colon must directly follow the first ']'. In "[foo]:[bar]:baz" the bracket ends at
    // 4 but the last colon is at 11.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, kTooManyColons);
      return addrError(hostport, kMissingPort);
    }
    hp.host = std::string(hostport.substr(1, end - 1));
    // The searches below start past the accepted pair: for "[::1]:80", j is 1 and k is 5, so only
    // a stray bracket is found.
    j = 1;
    k = end + 1;
  } else {
    hp.host = std::string(hostport.substr(0, i));
    if (hp.host.find(':') != std::string::npos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  hp.port = std::string(hostport.substr(i + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace zevra::base::net

#include "internal/broker/server/tables.h"

namespace zevra::broker::server {

const LazyRE2 sessionIDRE = {"^[A-Za-z0-9-]{1,64}$"};
const LazyRE2 plexClaimRE = {"^claim-[A-Za-z0-9_-]{8,64}$"};
const LazyRE2 trekEmailRE = {"^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,190}$"};
const LazyRE2 appUserRE = {"^[A-Za-z0-9._@-]{1,64}$"};
const LazyRE2 blockName = {"^[A-Za-z0-9_](?:[A-Za-z0-9_.-]{0,252}[A-Za-z0-9_])?$"};
const LazyRE2 upstreamRE = {"^[0-9A-Fa-f.:]{2,45}(#[0-9]{1,5})?$"};
const LazyRE2 blockLabelRE = {"^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?$"};
const LazyRE2 certNameRE = {R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)"};
const LazyRE2 certEmailRE = {R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"};
const LazyRE2 unitRE = {R"(^zevra-[a-z0-9][a-z0-9-]{0,62}\.service$)"};
const LazyRE2 nameRE = {"^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$"};
const LazyRE2 dnsmasqVersionRE = {R"((?i)dnsmasq version (\d+)\.(\d+))"};
const LazyRE2 hostnameRE = {"^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$"};
const LazyRE2 machineDiskRE = {"^[a-z][a-z0-9]{1,31}$"};
const LazyRE2 moduleIDRE = {"^[a-z][a-z0-9_]{1,15}$"};
const LazyRE2 ifaceNameRE = {"^[a-zA-Z][a-zA-Z0-9_.-]{0,14}$"};
const LazyRE2 pauseMACRE = {"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$"};
const LazyRE2 linuxNameRE = {"^[a-z_][a-z0-9_-]{1,31}$"};

bool Match(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

const std::set<std::string, std::less<>> wanAccessIDs = {"wan_ssh", "wan_zevra", "wan_zevra_redirect"};

}  // namespace zevra::broker::server

/*
 * Keeps the readable logs in one static table and finds a row by its id, so a pointer from findLog
 * leads into that table and its caller must not free it.
 */
#include "internal/logsources/logsources.h"

namespace zevra::logsources {

const std::vector<logSource>& logSources() {
  // Rows are filled by position: the bool is Sensitive, and {} for Journal differs from nullopt,
  // so one cannot replace the other.
  static const std::vector<logSource> sources = {
      {"zevra", "/var/log/zevra/zevra.log", "This zevra: its daemons starting, failing and reloading.", false,
       std::nullopt},
      {"audit", "/var/log/zevra/broker-audit.log", "Every change made through this zevra, and by whom.", true,
       std::nullopt},
      {"messages", "/var/log/messages", "The kernel, the daemons, and anything without a log of its own.", false,
       std::vector<std::string>{}},
      {"dnsmasq", "/var/log/dnsmasq.log", "DNS and DHCP: queries answered, leases handed out.", false, std::nullopt},
      {"authlog", "/var/log/auth.log", "Who signed in: SSH, sudo and the console.", true,
       std::vector<std::string>{"--facility=auth,authpriv"}},
  };
  return sources;
}

const logSource* findLog(const std::string& id) {
  for (const logSource& s : logSources()) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

}  // namespace zevra::logsources

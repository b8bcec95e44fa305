// For tests that watch connections through a router of their own: a
// socket made inside a network namespace, and the connections a
// namespace's connection table holds. Header only: a test that includes
// it links the conntrack component.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/conntrack/conntrack.h"
#include "internal/testsupport/netns.h"

namespace zevra::testsupport {

// A socket made inside ns, bound to addr:port, connected to to:to_port
// when given; -1 when any step fails.
inline int SocketIn(const NetNamespace& ns, int type, const std::string& addr, int port, const std::string& to = "",
                    int to_port = 0) {
  int fd = -1;
  std::string why = ns.Within([&] {
    auto at = [](const std::string& a, int p) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(p));
      ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      return sa;
    };
    int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in self = at(addr, port), peer = at(to, to_port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        (to.empty() && type == SOCK_STREAM && ::listen(s, 8) != 0) ||
        (!to.empty() && ::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)) {
      ::close(s);
      return;
    }
    fd = s;
  });
  EXPECT_EQ(why, "");
  return fd;
}

// The connections the namespace tracks, each as "proto src:sport".
inline std::vector<std::string> Tracked(const NetNamespace& router) {
  std::vector<std::string> out;
  router.Within([&] {
    auto flows = zevra::conntrack::ReadFlows();
    if (!flows.ok()) return;
    for (const zevra::conntrack::Flow& f : *flows) out.push_back(f.Proto + " " + f.Src + ":" + std::to_string(f.SPort));
  });
  return out;
}

}  // namespace zevra::testsupport

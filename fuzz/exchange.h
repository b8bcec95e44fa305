// One connection's exchange with a server of a fuzz target: input is sent
// on a fresh connection, whose sending half then ends (unless told to stay,
// for a request whose handler must not take the end for a client gone),
// and everything the server answered comes back.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"

namespace zevra::fuzz {

inline std::string Exchange(base::http::Server& server, const std::string& input, bool end_sending = true) {
  auto pair = base::http::SocketPair();
  if (!pair.ok()) {
    std::fprintf(stderr, "socket pair: %s\n", pair.error().message().c_str());
    std::abort();
  }
  auto [client, conn] = *pair;
  if (!server.ServeConn(conn).ok()) std::abort();
  // Written from a thread of its own: the server may answer (and stop
  // reading) before it has taken everything.
  std::thread writer([c = client, &input, end_sending]() mutable {
    (void)c.Write(input);
    if (end_sending) (void)c.CloseWrite();
  });
  std::string out;
  char buf[16 << 10];
  client.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  for (;;) {
    auto n = client.Read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  (void)client.Close();
  writer.join();
  return out;
}

}  // namespace zevra::fuzz

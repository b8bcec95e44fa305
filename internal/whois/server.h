// The master's side of the who-is line: it alone knows which of its
// children runs under a process id, and it answers the broker and the
// install daemon over the socket pair each of them gets at every start.
//
// One request line {"pid": n} gets one answer line {"child": name}, in
// order; the name is empty for a process that is not one of the master's
// children, and for a pid of 0 or less (which is not looked up). A line
// that is not such a request (not JSON, a "pid" that is not a 32-bit
// integer) or that is longer than 64 KiB with its newline ends the service
// without an answer, as does an answer that cannot be written within 5 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/net/net.h"

namespace zevra::whois {

// The name of the master's child running as pid, and whether there is one.
using Lookup = std::function<std::pair<std::string, bool>(int32_t pid)>;

// Serves conn until it ends, then closes it.
void ServeConn(base::net::Conn conn, const Lookup& lookup);

namespace detail {
// ServeConn's loop without the close; counts every line read into lines
// when given (the stand-in for tests reports it).
void serve(base::net::Conn& conn, const Lookup& lookup, std::atomic<int>* lines);
}  // namespace detail

}  // namespace zevra::whois

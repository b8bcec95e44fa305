// The child's side of the master's socket hand-over. The master opens
// every listening socket itself and starts each program with its sockets
// as descriptors 3, 4, ...; ZEVRA_LISTEN_FDS names them in the same order,
// separated by commas ("broker,whois"). A program finds its sockets by
// those names. Started by hand, without the variable, it finds none and
// opens its own.
//
// Each descriptor is taken at most once: taking it moves the socket onto a
// fresh descriptor and closes the inherited number, so it cannot leak into
// the programs this one starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/net/net.h"

namespace zevra::inherit {

using base::errors::Error;
using base::errors::Result;

// The names of ZEVRA_LISTEN_FDS, read afresh on every call, each trimmed.
// Empty items stay, so positions never shift.
std::vector<std::string> Names();

// The listening socket handed down under name: descriptor 3 + the first
// position of name.
Result<base::net::Listener> Listener(std::string_view name);

// The listening socket at descriptor fd; name is for messages only.
Result<base::net::Listener> ListenerAt(int fd, std::string_view name);

// The connected Unix socket handed down under name (one end of a socket
// pair the master keeps the other end of).
Result<base::net::Conn> Conn(std::string_view name);

// Every named descriptor as a listener, in the order of the names, for a
// program whose inherited descriptors are all listeners. On a failure no
// listener is left open.
Result<std::vector<base::net::Listener>> All();

// The name of the variable that asks a program to end with the master:
// "PID:SIGNAL", the master's pid and the signal to end with.
inline constexpr char kEndWithVariable[] = "ZEVRA_END_WITH";

// Asks again, from the program itself, for the signal the master's
// children get when the master ends: a root program's exec, which gives
// it more capabilities than the master kept, clears the one asked for
// before it. A master gone already sends it at once. Without the
// variable, nothing. Call it first thing in main, before any thread.
void EndWithParent();

}  // namespace zevra::inherit

// The install daemon's side of the installer socket: who may connect, one
// job per connection, and the daemon's life between connections.
//
// zevra-installd runs as root and does what the confined broker may not,
// so it answers zevra-brokerd alone: a peer must be root and the master
// must name its process "brokerd". A connection then gets the ready line,
// sends one request line, and receives progress lines and one final line
// (ops.h has the lines). The daemon leaves once an idle while has passed
// with no connection open; the master starts it again on the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/log/log.h"
#include "internal/base/net/net.h"
#include "internal/base/time/time.h"
#include "internal/installer/ops.h"

namespace zevra::installer {

// Admits a peer (nothing) or says why not.
using Allow = std::function<Error(int32_t pid, uint32_t uid)>;
// The master's answer to "who runs as pid": a child's name, empty for a
// process it did not start.
using WhoIs = std::function<base::errors::Result<std::string>(int32_t pid)>;

// Admits root processes the master names "brokerd". The master may not
// know a child in the moment after starting it, so an empty answer is
// asked again, five questions gap apart at most. A failure to ask is
// returned unchanged.
Allow BrokerOnly(WhoIs who, base::time::Duration gap = 20 * base::time::kMillisecond);

// Serves ln until an accept deadline of idle finds no connection open
// (nothing is returned), or the listener fails (its error; ErrClosed after
// Close). Connections still running then are not waited for: the program
// is about to end. When the master can no longer be asked who is calling,
// every later connection would be refused, so the listener is closed and
// the failure returned: a fresh daemon gets a fresh line.
Error ServeUntilIdle(base::net::Listener& ln, Ops& ops, const Allow& allow, const base::log::Logger& log,
                     base::time::Duration idle);

// One connection's whole exchange; closes conn. unreachable, when set,
// hears of an admission that failed because the master's line is gone.
void serveConn(base::net::Conn conn, Ops& ops, const Allow& allow, const base::log::Logger& log,
               const std::function<void(const Error&)>& unreachable = {});

// The peer's process and user as the kernel recorded them at connect.
base::errors::Result<base::net::PeerCred> peerCred(base::net::Conn& conn);

// The lines of one connection, written one at a time. After a failed
// write nothing more is written: part of the line may have gone out, and
// a later line glued to it would spoil the final one.
struct writeLock {
  std::mutex mu;
  bool broken = false;
};

// Writes r as one line within limit; a failure is not reported.
void writeReply(base::net::Conn& conn, writeLock& lock, const reply& r,
                base::time::Duration limit = 10 * base::time::kSecond);

// The two halves of a job's log line, "<describe>: <outcome>".
std::string describe(const request& req);
std::string outcome(const reply& r);

// The final line of a request, with the job run.
reply runRequest(const Context& ctx, Ops& ops, const request& req, const Progress& progress);

}  // namespace zevra::installer

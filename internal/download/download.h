// One conditional GET of a published data set (a DNS blocklist, the
// network-owner table): the validators of the last good copy, a time limit
// for the whole exchange and a cap on what is taken in. The request carries
// only the headers named here, never a cookie or a session of the program,
// whatever address an administrator gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/net/ip.h"
#include "internal/base/time/time.h"

namespace zevra::download {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// Where the hops of a download may go: never loopback, link-local,
// unspecified or multicast addresses, nor this machine's own; after an
// address of the internet (a redirect from it), never an address of a
// private network either. A host of the household's network given as the
// address itself is reached (a list kept on the NAS).
struct Reach {
  // This machine's addresses, on every interface.
  std::vector<base::net::IP> own;
  // Networks reached whatever the rules say (a test's server on loopback).
  std::vector<base::net::Prefix> also;

  // This machine's addresses as its interfaces have them now.
  static Reach OfThisMachine();
  // Why a hop may not reach ip, after_public telling whether an earlier
  // hop was an address of the internet; empty when it may.
  std::string Refuses(const base::net::IP& ip, bool after_public) const;
};

// Of a private network: 10/8, 172.16/12, 192.168/16, 100.64/10 (the
// provider's shared space), fc00::/7.
bool PrivateAddress(const base::net::IP& ip);

struct Ask {
  std::string url;
  std::string user_agent;
  std::string accept;    // empty: no Accept header
  std::string etag;      // sent as If-None-Match when not empty
  std::string modified;  // sent as If-Modified-Since when not empty
  // The whole exchange, connecting to the last body byte.
  base::time::Duration limit;
  // Where the hops may go; none: wherever the address and its redirects
  // lead. With it, every hop is dialled by address after the check, and a
  // failure names no answer of a host inside the household's network.
  std::optional<Reach> reach;
};

// A server's answer, header in and body still to come. The body is closed
// and the time limit given up when the answer goes.
class Answer {
 public:
  ~Answer();
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  int status() const { return resp_.status_code; }
  // The validators to send next time; empty when the server gave none.
  std::string etag() const { return resp_.header.Get("ETag"); }
  std::string modified() const { return resp_.header.Get("Last-Modified"); }

  // The whole body when it is at most cap bytes; too_large when more came.
  Result<std::string> ReadAll(size_t cap, const Error& too_large);
  // Writes the body to fd (named name in errors) when it is at most cap
  // bytes; too_large once more came, with what was written left to the
  // caller to remove.
  Error CopyTo(int fd, std::string_view name, int64_t cap, const Error& too_large);

 private:
  friend Result<std::unique_ptr<Answer>> Get(const Context& ctx, base::http::Client& client, const Ask& ask);
  Answer() = default;
  // The client of a download with a reach, which the body streams through.
  std::unique_ptr<base::http::Client> own_client_;
  base::context::CancelFunc cancel_;
  base::http::Response resp_;
};

// Sends the GET through client (which follows redirects as it is set to)
// and gives the answer once its header is in. The request, connection and
// time-limit failures come as the client gives them.
Result<std::unique_ptr<Answer>> Get(const Context& ctx, base::http::Client& client, const Ask& ask);

}  // namespace zevra::download

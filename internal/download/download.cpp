/*
 * Fetches one URL under a single time limit and hands back an answer whose body is still to be
 * read. When the ask carries a reach, Get makes a client whose dial function resolves the host,
 * puts the addresses to Refuses and connects to the first one allowed. That dial function and the
 * failure report share one hops record. The Answer owns the client, the cancel function and the
 * response, so the limit still runs while ReadAll or CopyTo takes the body in.
 */
#include "internal/download/download.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/udp.h"
#include "internal/base/http/message.h"

namespace zevra::download {

namespace http = base::http;
using base::format::Format;

// The members go after this body, in reverse order of declaration, so the response is gone before
// the client it streams through.
Answer::~Answer() {
  (void)resp_.body.Close();
  if (cancel_) cancel_();
}

Result<std::string> Answer::ReadAll(size_t cap, const Error& too_large) {
  Result<std::string> all = resp_.body.ReadAll(cap);
  if (!all.ok() && base::errors::Is(all.error(), http::ErrBodyTooLarge)) return too_large;
  return all;
}

Error Answer::CopyTo(int fd, std::string_view name, int64_t cap, const Error& too_large) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = resp_.body.Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (base::errors::Is(n.error(), base::fs::ErrEOF)) return Error();
      return n.error();
    }
    total += static_cast<int64_t>(*n);
    // Checked before the write, so no more than cap bytes go to fd: with cap 999, reads of 600 and
    // 400 leave 600 written, while a body of exactly cap bytes passes.
    if (total > cap) return too_large;
    if (Error err = base::fs::WriteAll(fd, std::string_view(buf.data(), *n), name); !err.ok()) return err;
  }
}

namespace {

namespace net = base::net;
using base::format::Errorf;

bool within(const net::IP& ip, const char* prefix) {
  std::optional<net::Prefix> p = net::Prefix::Parse(prefix);
  return p && p->Contains(ip);
}

// The addresses host stands for: itself when it is one, else what the
// resolver says.
Result<std::vector<net::IP>> addressesOf(const std::string& host) {
  if (std::optional<net::IP> ip = net::IP::Parse(host)) return std::vector<net::IP>{ip->Unmap()};
  addrinfo hints{};
  // One socket type, or the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Errorf("lookup %s: %s", host, rc == EAI_NONAME ? std::string("no such host") : gai_strerror(rc));
  }
  std::vector<net::IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      out.push_back(net::IP::From4(b));
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      out.push_back(net::IP::From16(b).Unmap());
    }
  }
  ::freeaddrinfo(res);
  // Success means at least one address; the dial function relies on that to have a reason when it
  // refuses.
  if (out.empty()) return Errorf("lookup %s: no suitable address", host);
  return out;
}

// What the hops of one download have reached so far.
struct hops {
  std::mutex mu;
  bool after_public = false;
  bool inside = false;  // a hop went to a host of a private network
  std::string refused;  // why the last hop was not dialled
};

}  // namespace

bool PrivateAddress(const net::IP& given) {
  const net::IP ip = given.Unmap();
  for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"}) {
    if (within(ip, p)) return true;
  }
  return false;
}

Reach Reach::OfThisMachine() {
  Reach r;
  if (Result<std::vector<net::Interface>> all = net::Interfaces(); all.ok()) {
    for (const net::Interface& itf : *all) {
      for (const net::Prefix& p : itf.Addrs) r.own.push_back(p.addr().Unmap());
    }
  }
  return r;
}

std::string Reach::Refuses(const net::IP& given, bool after_public) const {
  const net::IP ip = given.Unmap();
  for (const net::Prefix& p : also) {
    if (p.Contains(ip)) return "";
  }
  if (ip.IsLoopback()) return Format("%s is this machine itself", ip.String());
  if (std::find(own.begin(), own.end(), ip) != own.end()) return Format("%s is an address of this machine", ip.String());
  if (ip.IsLinkLocalUnicast()) return Format("%s is a link-local address", ip.String());
  if (ip.IsUnspecified() || ip.IsMulticast()) return Format("%s is no address of one host", ip.String());
  if (after_public && PrivateAddress(ip)) {
    return Format("an address of the internet sent it on to %s, inside a private network", ip.String());
  }
  return "";
}

Result<std::unique_ptr<Answer>> Get(const Context& ctx, http::Client& client, const Ask& ask) {
  std::unique_ptr<Answer> a(new Answer());
  // With a reach, a client of the download's own dials each hop by an
  // address the check allowed, so no second lookup can lead elsewhere.
  std::shared_ptr<hops> seen;
  http::Client* via = &client;
  if (ask.reach) {
    seen = std::make_shared<hops>();
    a->own_client_ = std::make_unique<http::Client>();
    http::Client& c = *a->own_client_;
    c.tls = client.tls;
    c.tls_handshake_timeout = client.tls_handshake_timeout;
    c.timeout = client.timeout;
    c.response_header_timeout = client.response_header_timeout;
    // A kept connection could serve a later hop without a dial, and so without the check.
    c.disable_keep_alives = true;
    c.follow_redirects = client.follow_redirects;
    http::DialFunc inner = client.dial;
    const Reach reach = *ask.reach;
    c.dial = [seen, inner, reach](const Context& dctx, std::string_view network,
                                  std::string_view address) -> Result<http::Conn> {
      ZEVRA_ASSIGN_OR_RETURN(net::HostPort hp, net::SplitHostPort(address));
      ZEVRA_ASSIGN_OR_RETURN(std::vector<net::IP> ips, addressesOf(hp.host));
      // Held through the dial as well, so the hops of one download connect one at a time.
      std::lock_guard<std::mutex> lock(seen->mu);
      std::string why;
      for (const net::IP& ip : ips) {
        why = reach.Refuses(ip, seen->after_public);
        if (!why.empty()) continue;
        seen->refused.clear();
        // Noted before the connection is tried, so a failed one counts too. Whatever is not
        // private counts as public, even a loopback address let through by also, and neither flag
        // is taken back later.
        if (PrivateAddress(ip)) {
          seen->inside = true;
        } else {
          seen->after_public = true;
        }
        const std::string to = net::JoinHostPort(ip.String(), hp.port);
        return inner ? inner(dctx, network, to) : http::Dial(dctx, network, to);
      }
      seen->refused = why;
      return base::errors::New(why);
    };
    via = &c;
  }
  auto failed = [&](const Error& err) -> Error {
    if (!seen) return err;
    std::lock_guard<std::mutex> lock(seen->mu);
    if (!seen->refused.empty()) return Errorf("the address is not fetched: %s", seen->refused);
    // What a host of the household's network answered stays with it.
    if (seen->inside) return base::errors::New("a host of the household's network did not answer as a web server");
    return err;
  };

  auto [limited, cancel] = base::context::WithTimeout(ctx, ask.limit);
  // Kept before the first return below, so the destructor ends the limit on a failure too.
  a->cancel_ = cancel;
  Result<http::Request> req = http::NewRequest(limited, "GET", ask.url);
  if (!req.ok()) return req.error();
  req->header.Set("User-Agent", ask.user_agent);
  if (!ask.accept.empty()) req->header.Set("Accept", ask.accept);
  if (!ask.etag.empty()) req->header.Set("If-None-Match", ask.etag);
  if (!ask.modified.empty()) req->header.Set("If-Modified-Since", ask.modified);
  // The status is not looked at here: a caller must tell a 304 from a fresh copy through status().
  Result<http::Response> resp = via->Do(*req);
  if (!resp.ok()) return failed(resp.error());
  a->resp_ = std::move(*resp);
  return a;
}

}  // namespace zevra::download

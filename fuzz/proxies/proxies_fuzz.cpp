// Arbitrary trusted_proxy entries, a peer address and X-Forwarded-For
// fields, as settings and clients give them: nothing may crash; a block read
// prints and reads back as itself; the client address is the peer unless the
// peer is trusted, and is otherwise the peer or an untrusted address that
// one of the entries names; and entries a client writes to the left of the
// one chosen never change it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "internal/base/net/ip.h"
#include "internal/base/net/net.h"
#include "internal/httpx/proxies.h"

namespace {

namespace httpx = zevra::httpx;
namespace net = zevra::base::net;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> Strings(FuzzedDataProvider& in, size_t most) {
  std::vector<std::string> out;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, most);
  for (size_t i = 0; i < n; i++) out.push_back(in.ConsumeRandomLengthString(48));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::string> entries = Strings(in, 4);
  const std::string remote = in.ConsumeRandomLengthString(48);
  const std::vector<std::string> prefix = Strings(in, 2);
  const std::vector<std::string> fields = Strings(in, 3);

  auto set = httpx::ParseTrustedProxies(entries);
  if (!set.ok()) return 0;
  for (const auto& b : set->blocks()) {
    auto again = httpx::ParseTrustedProxies({b.String()});
    if (!again.ok() || again->blocks().size() != 1 || again->blocks()[0].String() != b.String()) {
      Fail("a block does not read back as itself", b.String());
    }
    if (!set->trusts(b.addr())) Fail("a block does not trust its own address", b.String());
  }

  const std::vector<std::string> forwarded = httpx::splitForwarded(fields);
  for (const auto& f : forwarded) {
    if (f.empty() || f.find(',') != std::string::npos || f.front() == ' ' || f.back() == ' ') {
      Fail("a forwarded entry is not one trimmed piece", f);
    }
  }

  const std::string client = set->clientIP(remote, forwarded);
  // A machine behind the relay is named by the relay, whole, whatever is
  // forwarded.
  if (remote.rfind("relay:", 0) == 0) {
    if (client != remote) Fail("a relay's name was not taken whole", remote + " -> " + client);
    return 0;
  }
  std::string peer = remote;
  if (auto hp = net::SplitHostPort(remote); hp.ok()) peer = hp->host;
  if (!set->trusts(peer)) {
    if (client != peer) Fail("an untrusted peer's entries were believed", remote + " -> " + client);
    return 0;
  }
  if (client == peer) return 0;
  if (set->trusts(client)) Fail("a trusted address was taken as the client", client);
  bool named = false;
  for (const auto& f : forwarded) {
    std::optional<net::IP> ip = net::IP::ParseWithZone(f);
    if (ip && ip->Zone().empty()) ip = ip->Unmap();
    if (ip && ip->String() == client) named = true;
  }
  if (!named) Fail("the client address is in no entry", client);

  // What stands left of the chosen entry may be the client's own writing.
  std::vector<std::string> with_prefix = httpx::splitForwarded(prefix);
  with_prefix.insert(with_prefix.end(), forwarded.begin(), forwarded.end());
  if (set->clientIP(remote, with_prefix) != client) Fail("entries left of the client changed it", client);
  return 0;
}

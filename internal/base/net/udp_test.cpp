#include "internal/base/net/udp.h"

#include <algorithm>

#include "gtest/gtest.h"
#include "internal/base/net/near.h"
#include "internal/base/net/net.h"

namespace zevra::base::net {
namespace {

TEST(MulticastUDP, ADatagramOverLoopbackNamesItsInterface) {
  Result<std::vector<Interface>> ifs = Interfaces();
  ASSERT_TRUE(ifs.ok());
  auto lo = std::find_if(ifs->begin(), ifs->end(), [](const Interface& i) { return (i.Flags & kFlagLoopback) != 0; });
  ASSERT_NE(lo, ifs->end());
  EXPECT_GT(lo->Index, 0);
  EXPECT_TRUE(std::any_of(lo->Addrs.begin(), lo->Addrs.end(),
                          [](const Prefix& p) { return p.String() == "127.0.0.1/8"; }));

  Result<MulticastUDP> a = MulticastUDP::Listen(0);
  Result<MulticastUDP> b = MulticastUDP::Listen(0);
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error().message() : a.error().message());
  Result<Datagram> none = a->Read(100, 10 * time::kMillisecond);
  EXPECT_TRUE(errors::Is(none.error(), ErrTimeout));
  ASSERT_TRUE(b->WriteTo("hello", UDPAddr{*IP::Parse("127.0.0.1"), a->LocalPort()}).ok());
  Result<Datagram> got = a->Read(9000, 10 * time::kSecond);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->data, "hello");
  EXPECT_EQ(got->from.ip.String(), "127.0.0.1");
  EXPECT_EQ(got->from.port, b->LocalPort());
  EXPECT_EQ(got->ifindex, lo->Index);
}

// With Router off, home is loopback, link-local and every network an
// interface is on (an interface's own network taken from the list, as the
// machine has it), whatever form the address comes in; an address of a
// documentation range no interface here is on is not.
TEST(HomeNetworks, WithRouterOffLoopbackLinkLocalAndTheInterfacesNetworks) {
  HomeNetworks near;
  for (const char* ip : {"127.0.0.1", "::1", "::ffff:127.0.0.5", "fe80::1", "169.254.3.4"}) {
    EXPECT_TRUE(near.Contains(*IP::Parse(ip))) << ip;
  }
  Result<std::vector<Interface>> ifs = Interfaces();
  ASSERT_TRUE(ifs.ok());
  for (const Interface& itf : *ifs) {
    for (const Prefix& p : itf.Addrs) EXPECT_TRUE(near.Contains(p.addr())) << p.String();
  }
  const IP far = *IP::Parse("198.51.100.77");
  const bool on_it = std::any_of(ifs->begin(), ifs->end(), [&](const Interface& itf) {
    return std::any_of(itf.Addrs.begin(), itf.Addrs.end(), [&](const Prefix& p) { return p.Contains(far); });
  });
  if (!on_it) {
    EXPECT_FALSE(near.Contains(far));
  }
}

}  // namespace
}  // namespace zevra::base::net

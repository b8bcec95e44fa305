#include "internal/base/net/udp.h"

#include <algorithm>

#include "gtest/gtest.h"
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

}  // namespace
}  // namespace zevra::base::net

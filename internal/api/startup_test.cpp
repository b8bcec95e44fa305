/*
 * Checks the start-up helpers one by one, without opening a listener or starting a server. The
 * redirect handler is called directly with a hand-built request, and a recorder keeps what it
 * answered. Tests that need files write them in a temporary directory of their own and pass those
 * paths in, so the results do not depend on the machine's own configuration, fstab or mount table.
 */
#include "internal/api/startup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;

// Keeps what a handler answered.
class recorder : public base::http::ResponseWriter {
 public:
  base::http::Header& header() override { return h; }
  // The first status stays and later calls change nothing; 0 stands for none sent yet.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  // A body written before any status implies 200, as in a real HTTP server. The write takes all of
  // d and cannot fail.
  base::errors::Result<size_t> Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    return d.size();
  }
  base::http::Header h;
  int status = 0;
  std::string body;
};

// An empty err marks a row that must succeed. In the second row " *:443 " loses its outer spaces
// and then its star, which leaves ":443".
TEST(ListenAddrs, Checks) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{}, {"127.0.0.1:8080"}, ""},
      {{" *:443 ", "[::1]:8443"}, {":443", "[::1]:8443"}, ""},
      {{"localhost:8080"}, {}, "listen: \"localhost\" is not an IP address; use an address, not a hostname"},
      {{"8080"}, {}, "listen: \"8080\" should look like \"address:port\": "},
      {{"127.0.0.1:"}, {}, "listen: \"127.0.0.1:\" has no port"},
  };
  for (const Case& c : cases) {
    auto got = listenAddrs(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Only the start is compared, because the message for "8080" goes on after its colon with a
      // reason that the table does not fix.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.err));
    }
  }
}

// The order of the input is kept. ":443" names no address and so listens on all interfaces, which
// makes it public; "bad" is dropped without an error.
TEST(PublicAddrs, LoopbackIsNotPublic) {
  EXPECT_EQ(publicAddrs({"127.0.0.1:8080", "[::1]:1", ":443", "0.0.0.0:80", "192.168.1.2:80", "bad"}),
            (std::vector<std::string>{":443", "0.0.0.0:80", "192.168.1.2:80"}));
}

// The first port wins even on a loopback address, hence 8443 and not 443.
TEST(HTTPSPort, FirstWithAPort) {
  EXPECT_EQ(httpsPortOf({"127.0.0.1:8443", ":443"}), "8443");
  EXPECT_EQ(httpsPortOf({}), "443");
}

TEST(Redirect, Locations) {
  struct Case {
    std::string port, host, uri;
    int status;
    std::string location;
    // Last and with a default, so that only the OPTIONS and CONNECT rows have to name a method.
    std::string method = "GET";
  } cases[] = {
      {"443", "192.168.1.1:80", "/a?b=1", 308, "https://192.168.1.1/a?b=1"},
      {"8443", "[fe80::1]:80", "/", 308, "https://[fe80::1]:8443/"},
      {"8443", "10.0.0.1", "/x", 308, "https://10.0.0.1:8443/x"},
      {"443", "fe80::1", "/", 308, "https://[fe80::1]/"},
      {"443", "", "/", 400, ""},
      // A target naming a host of its own keeps only its path and query.
      {"443", "192.168.1.1", "http://evil.example/p?q=1", 308, "https://192.168.1.1/p?q=1"},
      {"443", "192.168.1.1", "https://evil.example", 308, "https://192.168.1.1/"},
      {"443", "192.168.1.1", "//evil.example/p", 308, "https://192.168.1.1//evil.example/p"},
      {"443", "192.168.1.1", "*", 400, "", "OPTIONS"},
      {"443", "192.168.1.1", "evil.example:443", 400, "", "CONNECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    recorder w;
    base::http::Request r;
    r.method = c.method;
    r.host = c.host;
    r.request_uri = c.uri;
    redirectHandler(c.port)(w, r);
    EXPECT_EQ(w.status, c.status) << c.host;
    EXPECT_EQ(w.h.Get("Location"), c.location) << c.host;
    if (c.status == 308) {
      // Browsers may store a 308 on their own; without no-store they could keep going to an old
      // port after the setting changed.
      EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(w.body, c.host.empty() ? "no host\n" : "no path to send on\n");
    }
  }
}

TEST(TrustedProxies, Settings) {
  testsupport::TempDir dir;
  // Each call overwrites the same file. The unnamed stream is closed at the end of its statement,
  // so the text is on disk before Load reads it.
  auto load = [&](const std::string& text) {
    std::ofstream(dir.File("z.conf")) << text;
    return conf::Load(dir.File("z.conf")).first;
  };
  auto logger = base::log::Logger::Discard();
  // The word is matched without regard to case or outer spaces, and leaves no proxy trusted at
  // all.
  auto none = trustedProxies(load("trusted_proxy =  None \n"), logger);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Empty());
  auto one = trustedProxies(load("trusted_proxy = 10.0.0.1\n"), logger);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->trusts("10.0.0.1"));
  // A configured address replaces the default instead of adding to it: loopback is trusted only
  // when the setting is absent, as the next case shows.
  EXPECT_FALSE(one->trusts("127.0.0.1"));
  auto def = trustedProxies(load(""), logger);
  ASSERT_TRUE(def.ok());
  EXPECT_TRUE(def->trusts("127.0.0.1"));
  auto bad = trustedProxies(load("trusted_proxy = nope\n"), logger);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "trusted_proxy: \"nope\" is not an address or CIDR block");
}

TEST(MountHint, NamesAnUnmountedMountPoint) {
  testsupport::TempDir dir;
  std::string data = dir.File("srv/data");
  std::filesystem::create_directories(data);
  std::ofstream(dir.File("fstab")) << "# comment\nUUID=1 " << dir.Path() << "/srv/data ext4 defaults 0 2\n";
  // Only "/" is mounted here, so the directory that fstab lists counts as unmounted, and it is
  // still empty.
  std::ofstream(dir.File("mounts")) << "/dev/root / ext4 rw 0 0\n";
  std::string hint = mountHint(data + "/zevra.db", dir.File("fstab"), dir.File("mounts"));
  EXPECT_THAT(hint, HasSubstr(" is in /etc/fstab and is not mounted"));
  EXPECT_THAT(hint, HasSubstr("Try: mount " + dir.Path() + "/srv/data"));
  // An earlier line for "/" decides, and "/" is always mounted.
  std::ofstream(dir.File("fstab2")) << "UUID=0 / ext4 defaults 0 1\nUUID=1 " << data << " ext4 defaults 0 2\n";
  EXPECT_EQ(mountHint(data + "/zevra.db", dir.File("fstab2"), dir.File("mounts")), "");
  // One file in the directory is enough to silence the hint, though fstab and the mount table are
  // the same as in the first case.
  std::ofstream(data + "/zevra.db") << "x";
  EXPECT_EQ(mountHint(data + "/zevra.db", dir.File("fstab"), dir.File("mounts")), "");
}

TEST(Unveils, FixedListAndTheOptionalPaths) {
  conf::Conf empty;
  auto list = apiUnveils(empty, "/var/db/zevra/zevra.db", "/m", "/w", "/var/run/zevra/broker.sock", "", "");
  EXPECT_EQ(list.size(), 26u);
  EXPECT_EQ(list[0].path, "/var/db/zevra");
  EXPECT_EQ(list[0].perms, "rwc");
  EXPECT_EQ(list.back().path, "/etc/zevra/acme");
  // The certificate and the key add one entry each, 26 + 2 = 28; when empty, as above, they add
  // none.
  EXPECT_EQ(apiUnveils(empty, "/d/z.db", "/m", "/w", "/b/s", "/c", "/k").size(), 28u);
  // The traffic ring reads the kernel's counters every second.
  auto dev = std::find_if(list.begin(), list.end(), [](const unveilUnit& u) { return u.path == "/proc/net/dev"; });
  ASSERT_NE(dev, list.end());
  EXPECT_EQ(dev->perms, "r");
}

}  // namespace
}  // namespace zevra::api

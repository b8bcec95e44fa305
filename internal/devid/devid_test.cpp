/*
 * Checks the name shortening, the private address bit, the classification tables and the lookups
 * that join them. The first three tests are plain tables of input and expected result. The
 * Registry fixture writes a small set of CSV and device files into a temporary directory and
 * points an Identifier at it, and the tests on it rely on exactly those rows. The last test reads
 * the registry installed on the machine, if there is one.
 */
#include "internal/devid/devid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/json/json.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::devid {
namespace {

// The rows cover repeated suffixes, capitals after a slash or full stop, runs of blanks, and names
// that consist of a suffix word only. "TECHNOLOGIES INC" loses " INC", but "TECHNOLOGIES" has no
// separator before it and so stays.
TEST(ShortMaker, Examples) {
  struct Case {
    const char* org;
    const char* want;
  } cases[] = {
      {"WIDGETWORKS NETWORK TECHNOLOGIES CO.,LTD.", "Widgetworks Network"},
      {"KT-WIDGETS ELECTRONICS LTD.", "KT-Widgets"},
      {"NORTH/SOUTH.DATA GMBH", "North/South.Data"},
      {"TECHNOLOGIES INC", "Technologies"},
      {"Bluepine Labs, Inc.", "Bluepine Labs"},
      {"  Raspberry   Pi Trading  Ltd ", "Raspberry Pi Trading"},
      {"Inc", "Inc"},
      {"ACME A/S", "Acme"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortMaker(c.org), c.want) << c.org;
}

// Both letter cases of the same address are tried, then a first character that is no hex digit and
// inputs too short to hold a byte, which all count as not private.
TEST(IsPrivateMAC, LocallyAdministeredBit) {
  struct Case {
    const char* mac;
    bool priv;
  } cases[] = {{"da:a1:19:00:00:01", true}, {"DA:A1:19:00:00:01", true}, {"dc:a6:32:00:00:01", false},
               {"52:54:00:12:34:56", true}, {"x2:00:00:00:00:00", false}, {"2", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(IsPrivateMAC(c.mac), c.priv) << c.mac;
}

// Each row sets the vendor class, the host name, the option list or the maker, mostly one at a
// time, so that a match can come from that source alone. Rows with an empty kind pin down near
// misses: "msft 5.0" and "hp1a2b3c" differ from matching rows only in case.
TEST(Classify, KindTables) {
  struct Case {
    Seen seen;
    const char* maker;
    const char* kind;
    const char* basis;
  } cases[] = {
      {{"", "MSFT 5.0", "", {}}, "", "Windows PC", "DHCP vendor class \"MSFT 5.0\""},
      {{"", "msft 5.0", "", {}}, "", "", ""},
      {{"", "android-dhcp-13", "", {}}, "", "Android phone or tablet", "DHCP vendor class \"android-dhcp-13\""},
      {{"", "dhcpcd-9.4.1:Linux-6.1.21:aarch64:BCM2835", "", {}}, "", "Raspberry Pi",
       "DHCP vendor class \"dhcpcd-9.4.1:Linux-6.1.21:aarch64:BCM283…\""},  // 41 bytes: cut
      {{"", "dhcpcd-9.4.1:NetBSD-10.0:amd64", "", {}}, "", "NetBSD machine", nullptr},
      {{"", "dhcpcd-6.8.2:Linux-4.4:armv7l", "", {}}, "", "Linux machine", nullptr},
      {{"", "udhcp 1.36.1", "", {}}, "", "Embedded Linux device", nullptr},
      {{"", "PXEClient:Arch:00007", "", {}}, "", "Machine booting from the network", nullptr},
      {{"", "Hewlett-Packard JetDirect", "", {}}, "", "HP printer", nullptr},
      {{"", "SONY PlayStation 5", "", {}}, "", "PlayStation", nullptr},
      {{"", "", "DESKTOP-AB12CD3", {}}, "", "Windows PC", "its name, \"DESKTOP-AB12CD3\""},
      {{"", "", "Kitchen-iPhone", {}}, "", "iPhone", nullptr},
      {{"", "", "Johns-MacBook-Pro", {}}, "", "Mac", nullptr},
      {{"", "", "galaxy-s23", {}}, "", "Android phone or tablet", nullptr},
      {{"", "", "HP1A2B3C", {}}, "", "HP printer", nullptr},
      {{"", "", "hp1a2b3c", {}}, "", "", ""},
      {{"", "", "BRN001122334455", {}}, "", "Brother printer", nullptr},
      {{"", "", "[TV] Samsung", {}}, "", "Smart TV", nullptr},
      {{"", "", "diskstation", {}}, "", "NAS", nullptr},
      {{"1,121,3,6,15,119,252,95,44,46", "", "", {}}, "", "Apple device", "how it asks for an address"},
      {{"1,121,3,6,15,119,95", "", "", {}}, "", "", ""},
      {{"1,28,2,3,15,6,119,12,44,47", "", "", {}}, "", "Linux machine", nullptr},
      {{"", "", "", {}}, "Raspberry Pi Trading", "Raspberry Pi", "the maker of its network card"},
      {{"", "", "", {}}, "Sonos", "Sonos speaker", nullptr},
      {{"", "", "", {}}, "Unknown", "", ""},
      // The vendor class comes before the name.
      {{"", "MSFT 5.0", "Kitchen-iPhone", {}}, "", "Windows PC", nullptr},
  };
  for (const Case& c : cases) {
    auto [kind, basis] = Classify(c.seen, c.maker);
    EXPECT_EQ(kind, c.kind) << c.seen.Vendor << c.seen.Hostname << c.seen.Options << c.maker;
    // A null basis means the row checks the kind only; an empty string demands an empty basis.
    if (c.basis != nullptr) {
      EXPECT_EQ(basis, c.basis) << kind;
    }
  }
  // A long name is cut at 40 bytes, even inside a character; the JSON
  // answer still comes out valid.
  std::string name = "iphone-" + std::string(31, 'x') + "\xc3\xa9" + "yyyyyy";
  // 7 + 31 + 2 + 6 bytes: the last x is followed by a two-byte character, and the whole is longer
  // than the 40 bytes a basis quotes.
  ASSERT_EQ(name.size(), 46u);
  auto [kind, basis] = Classify(Seen{"", "", name, {}}, "");
  EXPECT_EQ(kind, "iPhone");
  EXPECT_EQ(basis, "its name, \"" + name.substr(0, 40) + "…\"");
  Identity id;
  id.Kind = kind;
  id.Basis = basis;
  EXPECT_TRUE(base::json::Validate(base::json::Marshal(id).value()).ok());
}

// Every test gets its own directory and its own Identifier, so the load that happens once per
// Identifier sees the files SetUp has just written.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Besides two good rows this holds a private one, one with stray quotes, a key of five digits
    // and a record of two fields. The quoted name has a comma in it, which must not split the
    // field.
    write("ieee/oui.csv",
          "Registry,Assignment,Organization Name,Organization Address\n"
          "MA-L,AABBCC,\"WIDGETWORKS NETWORK TECHNOLOGIES CO.,LTD.\",\"Road 1, City\"\n"
          "MA-L,DCA632,Raspberry Pi Trading Ltd,Cambridge\n"
          "MA-L,001122,PRIVATE,\n"
          "MA-L,001133,Odd \"Quote\" Inc,Somewhere\n"
          "MA-L,00113,Short Key,x\n"
          "MA-L,001144\n");
    // Lies inside the AABBCC block above, so the two compete for one address. The name is not
    // quoted, so its comma ends the field and " Inc." lands in the next one.
    write("ieee/oui36.csv",
          "Registry,Assignment,Organization Name,Organization Address\n"
          "MA-S,AABBCC123,Bluepine Labs, Inc.,Town\n");
    write("ieee/mam.csv", "Registry,Assignment,Organization Name,Organization Address\nMA-M,0011225,private,\n");
    // The four device files differ in what is odd about them: an unknown key and an empty host
    // name, no time at all, a time that is no number with the host name given twice, and a time
    // far beyond a nanosecond clock.
    write("seen/dc-a6-32-00-00-01", "seen=1700000000\nvendor=MSFT 5.0\nother=x\nhostname=\n");
    write("seen/52-54-00-12-34-56", "vendor=MSFT 5.0\n");
    write("seen/dc-a6-32-00-00-02", "seen=abc\nhostname=\noptions=1,121,3,6,15,119,252\nhostname=Kitchen-iPhone\n");
    write("seen/dc-a6-32-00-00-03", "seen=1700000000000\nhostname=far-future\n");
    // Set before any test calls Maker, as the registry is not read again afterwards.
    id_.OUIDir = dir_.File("ieee");
    id_.SeenDir = dir_.File("seen");
  }
  // The stream is a temporary, closed at the end of its statement, so the text is on file before a
  // test reads it.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.File(rel)).parent_path());
    std::ofstream(dir_.File(rel)) << text;
  }
  testsupport::TempDir dir_{"devid"};
  Identifier id_;
};

// AABBCC123456 is found by its nine digits AABBCC123. AABBCC990000 has no entry for nine or seven
// digits and falls back to AABBCC. The last address has only ten digits and is refused.
TEST_F(Registry, LongerAssignmentsWin) {
  EXPECT_EQ(id_.Maker("aa:bb:cc:12:34:56"), "Bluepine Labs");
  EXPECT_EQ(id_.Maker("aa:bb:cc:99:00:00"), "Widgetworks Network");
  EXPECT_EQ(id_.Maker("AA-BB-CC-99-00-00"), "Widgetworks Network");
  EXPECT_EQ(id_.Maker("00:11:22:00:00:00"), "");  // private rows are not stored
  EXPECT_EQ(id_.Maker("00:11:33:00:00:00"), "Odd \"Quote\"");
  EXPECT_EQ(id_.Maker("00:11:33:00:00"), "");
}

// The rows walk through the order of precedence: the vendor class beats the maker, the host name
// on file beats the one passed in, and the QEMU range counts only when no device file says more. A
// name that fits no kind, "far-future", leaves the decision to the maker.
TEST_F(Registry, Identify) {
  struct Case {
    const char* mac;
    const char* hostname;
    const char* json;
  } cases[] = {
      {" DC:A6:32:00:00:01 ", "",
       R"({"maker":"Raspberry Pi Trading","kind":"Windows PC","kind_basis":"DHCP vendor class \"MSFT 5.0\""})"},
      {"dc:a6:32:00:00:02", "ignored",
       R"({"maker":"Raspberry Pi Trading","kind":"iPhone","kind_basis":"its name, \"Kitchen-iPhone\""})"},
      {"dc:a6:32:00:00:03", "",
       R"({"maker":"Raspberry Pi Trading","kind":"Raspberry Pi","kind_basis":"the maker of its network card"})"},
      {"da:a1:19:00:00:01", "Kitchen-iPhone",
       R"({"private_mac":true,"kind":"iPhone","kind_basis":"its name, \"Kitchen-iPhone\""})"},
      {"52:54:00:12:34:56", "", R"({"private_mac":true,"kind":"Windows PC","kind_basis":"DHCP vendor class \"MSFT 5.0\""})"},
      {"52:54:00:12:34:57", "",
       R"({"private_mac":true,"kind":"QEMU/KVM virtual interface","kind_basis":"its address, in the range QEMU, KVM and libvirt make up addresses in"})"},
      {"00:00:00:00:00:01", "", "{}"},
  };
  // Compares the whole JSON text, so the order of the members and the leaving out of empty ones
  // are checked too.
  for (const Case& c : cases) EXPECT_EQ(base::json::Marshal(id_.Identify(c.mac, c.hostname)).value(), c.json) << c.mac;
  EXPECT_TRUE(id_.Identify("00:00:00:00:00:01", "").Empty());
}

// Eight threads race for the first lookup. The ones that do not run the load must wait for it, or
// they would find an empty map and return an empty name.
TEST_F(Registry, ConcurrentFirstCallsLoadOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // The index is captured by value and the vector already has its full size, so each thread writes
  // an element of its own.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = id_.Maker("aa:bb:cc:12:34:56"); });
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "Bluepine Labs");
}

// Goes from a complete file to ones with unusable times, which are still read without an error,
// and then to addresses that give one.
TEST_F(Registry, ReadSeen) {
  auto [seen, err] = ReadSeen(id_.SeenDir, "DC:A6:32:00:00:01");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(seen.Vendor, "MSFT 5.0");
  ASSERT_TRUE(seen.When.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*seen.When), 1700000000);
  auto [later, err2] = ReadSeen(id_.SeenDir, "dc:a6:32:00:00:02");
  ASSERT_TRUE(err2.ok());
  EXPECT_FALSE(later.When.has_value());
  // The file has an empty hostname line before this one; the last line counts.
  EXPECT_EQ(later.Hostname, "Kitchen-iPhone");
  // More seconds than the clock holds are no time.
  auto [far, err3] = ReadSeen(id_.SeenDir, "dc:a6:32:00:00:03");
  ASSERT_TRUE(err3.ok());
  EXPECT_FALSE(far.When.has_value());
  EXPECT_EQ(far.Hostname, "far-future");
  EXPECT_EQ(SeenFile("AA:BB:CC:DD:EE:FF"), "aa-bb-cc-dd-ee-ff");
  // The text is the very name of an existing file, yet it is refused, because the address must be
  // written with colons.
  auto [none, bad] = ReadSeen(id_.SeenDir, "dc-a6-32-00-00-01");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "invalid argument");
  // A well-formed address without a file fails at the opening; the path in the next line fails the
  // pattern before any file is touched.
  EXPECT_FALSE(ReadSeen(id_.SeenDir, "dc:a6:32:00:00:09").second.ok());
  EXPECT_FALSE(ReadSeen(id_.SeenDir, "../../../etc/passwd").second.ok());
}

// Debian's ieee-data package, where it is installed.
TEST(Smoke, DebianRegistry) {
  // Asks only for some name, not a certain one, since the installed registry differs between
  // machines.
  if (!std::ifstream("/usr/share/ieee-data/oui.csv")) GTEST_SKIP() << "the ieee-data package is not installed";
  auto id = New();
  EXPECT_FALSE(id->Maker("dc:a6:32:00:00:01").empty());
}

}  // namespace
}  // namespace zevra::devid

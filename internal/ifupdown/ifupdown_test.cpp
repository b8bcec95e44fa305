/*
 * Checks that an interfaces file survives being read and edited. Text goes through Parse, an edit
 * changes the resulting File, and the output of Render is compared as exact text or parsed again,
 * since a File that looks right in memory can still render to text that reads differently. The
 * AsIfquery tests write the text to a temporary file and take ifquery's reading of it as the
 * reference. The remaining tests state the expected text, records or decisions themselves, and so
 * run on machines without ifupdown.
 */
#include "internal/ifupdown/ifupdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"
#include "internal/testsupport/netns.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::ifupdown {
namespace {

using std::string;
using std::vector;
using base::errors::Error;

// Files as people and installers leave them.
const char kDebianDefault[] =
    "# This file describes the network interfaces available on your system\n"
    "# and how to activate them. For more information, see interfaces(5).\n"
    "\n"
    "source /etc/network/interfaces.d/*\n"
    "\n"
    "# The loopback network interface\n"
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "# The primary network interface\n"
    "allow-hotplug eth0\n"
    "iface eth0 inet dhcp\n"
    "# This is an autoconfigured IPv6 interface\n"
    "iface eth0 inet6 auto\n";

// Holds the shapes an edit can trip over: one auto line for two interfaces, a comment between
// options, an address followed by a tab and a blank, options with no field of their own (mtu, up,
// accept_ra), two families for eth1, and a mapping block whose indented line is no option of eth1.
// Tests depend on the exact text and on the order of its four stanzas.
const char kTwoPorts[] =
    "auto lo eth0\n"
    "iface lo inet loopback\n"
    "\n"
    "iface eth0 inet static\n"
    "    address 192.168.1.2\n"
    "    netmask 255.255.255.0\n"
    "    # the router\n"
    "    gateway 192.168.1.1\n"
    "    mtu 1500\n"
    "\n"
    "auto eth1\n"
    "iface eth1 inet static\n"
    "\taddress 10.0.0.1/24\t \n"
    "\tdns-nameservers 10.0.0.53 10.0.0.54\n"
    "\tup ip route add 10.1.0.0/16 via 10.0.0.254\n"
    "iface eth1 inet6 static\n"
    "\taddress fd00::1/64\n"
    "\taccept_ra 0\n"
    "\n"
    "mapping eth2\n"
    "    script /usr/local/sbin/map-scheme\n"
    "source-directory /etc/network/interfaces.d\n";

// The carriage returns are part of Raw, so Render has to give them back. The options are
// unindented, and the last line is a lone carriage return rather than an empty line.
const char kCRLF[] =
    "auto eth0\r\n"
    "iface eth0 inet static\r\n"
    "address 192.168.5.5\r\n"
    "netmask 255.255.255.0\r\n"
    "\r\n";

// The name eth0 has no stanza here: it stands in option values and as the beginning of eth0.10,
// where a search by substring would wrongly find it. The two blank lines at the end must not be
// merged or dropped.
const char kBridge[] =
    "  # indented comment with trailing blanks   \n"
    "auto br0\n"
    "iface br0 inet dhcp\n"
    "\tbridge_ports eth0 wlan0\n"
    "\tbridge_stp off\n"
    "\n"
    "iface eth0.10 inet manual\n"
    "   vlan-raw-device eth0\n"
    "\n"
    "\n";

// A sample added here must end in a newline, because Render puts one after every line and the
// round trip compares the whole text.
const vector<string> kFiles = {kDebianDefault, kTwoPorts, kCRLF, kBridge};

// The Raw of every line that an edit of name may not touch: all but the
// iface lines and options of name's stanzas and the auto lines naming it.
vector<string> Untouched(const File& f, const string& name) {
  vector<string> out;
  // Carried from line to line, as an option line does not say whose it is. A comment leaves it
  // alone, so options after a comment still count as part of the stanza.
  bool in = false;
  for (const auto& l : f.Lines) {
    // The family is not looked at, so both stanzas of an interface with inet and inet6 are left
    // out of the result. FamiliesAreSeparate checks that an edit of one spares the other.
    if (l.Kind == kIface) in = l.Iface == name;
    if (l.Kind == kOther || l.Kind == kAuto) in = false;
    if (l.Kind == kAuto) {
      bool names = false;
      auto words = conftext::Fields(l.Raw);
      // Starts at 1 to pass over the keyword. Iface would not do here, as it holds just the first
      // name: in "auto lo eth0" the name eth0 is found only among the words of Raw.
      for (size_t i = 1; i < words.size(); ++i) names = names || words[i] == name;
      if (names) continue;
    }
    // Comments and blank lines inside the stanza get past this test and are kept in the result, as
    // an edit must leave them too.
    if (in && (l.Kind == kIface || l.Kind == kOption)) continue;
    out.push_back(l.Raw);
  }
  return out;
}

TEST(Parse, RenderGivesTheTextBack) {
  for (const auto& text : kFiles) EXPECT_EQ(Parse(text).Render(), text);
  // Empty text is no line at all, not one blank line. A last line without a newline gains one when
  // rendered, so "auto lo" is the case where the text does not come back exactly.
  EXPECT_EQ(Parse("").Render(), "");
  EXPECT_TRUE(Parse("").Lines.empty());
  EXPECT_EQ(Parse("auto lo").Render(), "auto lo\n");
  EXPECT_EQ(Parse("\n\n").Render(), "\n\n");
}

TEST(Parse, Kinds) {
  File f = Parse(
      "  address 1.2.3.4\n"  // before any stanza: other
      "iface eth0 inet static\n"
      "  address 1.2.3.4\n"  // option
      "mtu 1500 \n"          // unindented: option
      "# c\n"
      "\taddress 1.2.3.5\n"  // after a comment, still an option
      "netmask 255.0.0.0\n"  // unindented: option
      "  gateway 1.1.1.1\n"  // option
      "  iface wlan0\n"      // indented keyword still counts
      "allow-hotplug eth1 eth2\n");
  vector<string> kinds;
  for (const auto& l : f.Lines) kinds.push_back(l.Kind);
  // The same address line is "other" at the top, where no stanza is open, and "option" below the
  // iface line. Neither the missing indent of "mtu 1500 " nor the comment ends the stanza.
  EXPECT_EQ(kinds, (vector<string>{"other", "iface", "option", "option", "comment", "option", "option", "option",
                                   "iface", "auto"}));
  EXPECT_EQ(f.Lines[1].Iface, "eth0");
  EXPECT_EQ(f.Lines[1].Family, "inet");
  EXPECT_EQ(f.Lines[1].Method, "static");
  EXPECT_EQ(f.Lines[3].Key, "mtu");
  EXPECT_EQ(f.Lines[3].Value, "1500");
  EXPECT_EQ(f.Lines[8].Iface, "wlan0");
  // An iface line that stops after the name is still an iface line; the words it lacks are left as
  // empty strings.
  EXPECT_EQ(f.Lines[8].Family, "");
  EXPECT_EQ(f.Lines[9].Iface, "eth1");
}

// Lines as ifup reads them: any line in a stanza that begins nothing else
// is its option, indented or not; a line ending in a backslash goes on in
// the next; a keyword ends the stanza.
TEST(Parse, OptionsAsIfupReadsThem) {
  File f = Parse(
      "iface eth1 inet static\n"
      "address 192.168.50.1\n"
      "netmask 255.255.\\\n"
      "255.0\n"
      "  # a comment does not go on \\\n"
      "gateway 192.168.50.254\n"
      "source-directory /etc/network/more\n"
      "mtu 1400\n");
  vector<string> kinds, keys;
  for (const auto& l : f.Lines) {
    kinds.push_back(l.Kind);
    keys.push_back(l.Key + "=" + l.Value);
  }
  // Eight lines of text give seven records, as the netmask spans two. The comment's final
  // backslash joins nothing, or the gateway would vanish into the comment. The mtu is "other"
  // because source-directory has already closed the stanza.
  EXPECT_EQ(kinds, (vector<string>{"iface", "option", "option", "comment", "option", "other", "other"}));
  EXPECT_EQ(keys[2], "netmask=255.255.255.0");
  EXPECT_EQ(f.Lines[2].Raw, "netmask 255.255.\\\n255.0");
  EXPECT_EQ(keys[4], "gateway=192.168.50.254");
  ASSERT_EQ(f.Interfaces().size(), 1u);
  EXPECT_EQ(f.Interfaces()[0].Address, "192.168.50.1");
  EXPECT_EQ(f.Interfaces()[0].Netmask, "255.255.255.0");
  EXPECT_EQ(f.Render(),
            "iface eth1 inet static\naddress 192.168.50.1\nnetmask 255.255.\\\n255.0\n"
            "  # a comment does not go on \\\ngateway 192.168.50.254\n"
            "source-directory /etc/network/more\nmtu 1400\n");
}

// A request with no address, so applying it to a new interface writes no option lines. Auto is on,
// which means the edit must also see to it that an auto line names the interface.
Interface Dhcp(const string& name, const string& family = "inet") {
  Interface i;
  i.Name = name;
  i.Auto = true;
  i.Family = family;
  i.Method = "dhcp";
  return i;
}

// Applied to a stanza that is already "inet dhcp", this changes nothing but the auto lines.
Interface NotAuto(const string& name) {
  Interface i = Dhcp(name);
  i.Auto = false;
  return i;
}

// A backslash that goes on in a blank line joins to nothing: a blank line
// to ifup, wherever it stands.
TEST(Parse, AContinuationOntoABlankLine) {
  struct {
    string text;
    vector<string> kinds;
  } cases[] = {
      {"\\\n\n", {"comment"}},
      {" \t\\\n\n", {"comment"}},
      {"\\\n\\\n\n", {"comment"}},
      {"iface eth0 inet static\n\\\n\n  address 10.0.0.1/24\n", {"iface", "comment", "option"}},
      {"\\\n\nauto eth0\n", {"comment", "auto"}},
  };
  // Each run of continued blank lines must come out as one comment record, as in the third case,
  // where three lines of text make one. Its Raw is then neither empty nor led by a "#", and both
  // Interfaces and SetInterface have to get past such a record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    File f = Parse(c.text);
    vector<string> kinds;
    for (const auto& l : f.Lines) kinds.push_back(l.Kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(f.Render(), c.text);
    (void)f.Interfaces();
    EXPECT_TRUE(f.SetInterface(Dhcp("eth1")).ok());
  }
}

// The reader and the edit checked against ifupdown's own reading of the
// same files (ifquery -i, which reads a file and changes nothing).
class AsIfquery : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without ifquery these tests are
    // reported as skipped, not failed.
    if (::access("/usr/sbin/ifquery", X_OK) != 0) GTEST_SKIP() << "needs ifquery (package ifupdown)";
  }
  // What ifquery reads for name in text: "key: value" lines in order.
  vector<string> ifquery(const string& text, const string& name) {
    // Each call overwrites the same file. A later command on that path therefore sees the text of
    // the latest call, which AnEditAfterALastLineThatGoesOn makes use of.
    const string file = dir_.File("interfaces");
    EXPECT_TRUE(base::fs::WriteFile(file, text, 0644).ok());
    string out;
    // The file name is quoted for the shell but name is not, so a test has to pass a plain
    // interface name.
    EXPECT_EQ(testsupport::Sh("/usr/sbin/ifquery -i " + testsupport::ShellQuote(file) + " " + name, &out), 0) << out;
    // When ifquery prints nothing the result is one empty string, not an empty vector; a stanza
    // without options is therefore compared with {""}.
    return conftext::Split(conftext::TrimSpace(out), '\n');
  }
  // What this reader takes of name's one stanza, in ifquery's terms: each
  // option as "key: value", an address with a prefix split as ifquery
  // shows it.
  static vector<string> ours(const File& f, const string& name) {
    vector<string> out;
    bool in = false;
    for (const Line& l : f.Lines) {
      // The family is not checked, so options of two stanzas for one name would run together here.
      // Callers pass text with a single stanza for the name.
      if (l.Kind == kIface) in = l.Iface == name;
      if (l.Kind == kOther || l.Kind == kAuto) in = false;
      if (!in || l.Kind != kOption) continue;
      if (l.Key == "address" && l.Value.find('/') != string::npos) {
        out.push_back("address: " + l.Value.substr(0, l.Value.find('/')));
      } else {
        out.push_back(l.Key + ": " + l.Value);
      }
    }
    return out;
  }
  // A fixture is built anew for each test, so no test sees the file another one wrote.
  testsupport::TempDir dir_{"ifupdown"};
};

TEST_F(AsIfquery, EveryOptionIsRead) {
  struct {
    string name;
    string text;
    string iface;
  } files[] = {
      {"indented",
       "auto eth1\niface eth1 inet static\n    address 192.168.1.2\n    netmask 255.255.255.0\n"
       "    gateway 192.168.1.1\n    mtu 1500\n",
       "eth1"},
      {"unindented",
       "auto eth1\niface eth1 inet static\naddress 192.168.50.1\nnetmask 255.255.255.0\n"
       "\niface eth2 inet dhcp\n",
       "eth1"},
      {"mixed, with a comment",
       "iface eth1 inet static\n\taddress 10.0.0.1/24\n# the name servers\n"
       "dns-nameservers 10.0.0.53 10.0.0.54\n  up ip route add 10.1.0.0/16 via 10.0.0.254\n",
       "eth1"},
      {"continued", "iface eth1 inet static\n  address 10.2.0.1\\\n/16\n  mtu 14\\\n00\n", "eth1"},
      {"the last line ending in backslashes", "iface eth1 inet static\n  address 10.2.0.1/16\n  mtu 1400\\\\\n", "eth1"},
      {"ended by a keyword",
       "iface eth1 inet static\naddress 10.3.0.1/8\nallow-hotplug eth2\niface eth2 inet dhcp\n"
       "hostname box\n",
       "eth1"},
      {"the second of two",
       "iface eth1 inet static\naddress 10.3.0.1/8\nallow-hotplug eth2\niface eth2 inet dhcp\n"
       "hostname box\n",
       "eth2"},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.name);
    const vector<string> theirs = ifquery(c.text, c.iface);
    // ifquery adds what it works out (a broadcast address, a netmask from
    // a prefix) after the file's own options.
    const vector<string> mine = ours(Parse(c.text), c.iface);
    // Guards the next line: with fewer lines from ifquery than from the reader, begin() +
    // mine.size() would point past the end of theirs.
    ASSERT_LE(mine.size(), theirs.size());
    EXPECT_EQ(mine, vector<string>(theirs.begin(), theirs.begin() + mine.size()));
  }
}

// An edit of a stanza whose options are not indented replaces them: what
// ifupdown then reads is the new address, not the old one.
TEST_F(AsIfquery, AnEditReplacesUnindentedOptions) {
  File f = Parse(
      "auto eth1\n"
      "iface eth1 inet static\n"
      "address 192.168.50.1\n"
      "netmask 255.255.255.0\n"
      "\n"
      "iface eth1 inet6 static\n"
      "address fd00::1/64\n");
  Interface want;
  want.Name = "eth1";
  want.Auto = true;
  want.Family = "inet";
  want.Method = "static";
  want.Address = "10.20.0.1/16";
  ASSERT_TRUE(f.SetInterface(want).ok());
  const string text = f.Render();
  EXPECT_EQ(text.find("192.168.50.1"), string::npos) << text;
  EXPECT_EQ(text.find("255.255.255.0"), string::npos) << text;
  const vector<string> theirs = ifquery(text, "eth1");
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "address: 10.20.0.1"), 1) << text;
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "netmask: 255.255.0.0"), 1) << text;
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "address: fd00::1"), 1) << text;
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "netmask: 64"), 1) << text;
  for (const string& line : theirs) EXPECT_EQ(line.find("192.168.50"), string::npos) << line;
}

// A file whose last line ends in a backslash: an edit that adds lines
// after it leaves that line as ifup read it, and what it adds reads as
// written.
TEST_F(AsIfquery, AnEditAfterALastLineThatGoesOn) {
  // In these texts the final backslash goes on into nothing. A line appended directly after it
  // would be taken as its continuation, so "auto eth1" would become part of the mtu option and the
  // new interface would not be listed. In the third case the mtu option itself spans two lines,
  // the second being a lone backslash.
  struct {
    string name;
    string text;
    Interface want;
  } cases[] = {
      {"a new interface", "auto eth0\niface eth0 inet static\n  address 10.0.0.1/24\n  mtu 1400 \\\n",
       Dhcp("eth1")},
      {"ending in two backslashes", "auto eth0\niface eth0 inet static\n  address 10.0.0.1/24\n  mtu 1400\\\\\n",
       Dhcp("eth1")},
      {"going on in a line of backslashes", "auto eth0\niface eth0 inet static\n  address 10.0.0.1/24\n  mtu 1400\\\\\\\n\\\n",
       Dhcp("eth1")},
      {"beside the other family", "auto eth0\niface eth0 inet6 static\n  address fd00::1/64\n  mtu 1400 \\\n",
       Dhcp("eth0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the edit, as the next call to ifquery replaces the file.
    const vector<string> before = ifquery(c.text, "eth0");
    File f = Parse(c.text);
    ASSERT_TRUE(f.SetInterface(c.want).ok());
    const string text = f.Render();
    SCOPED_TRACE(text);
    bool found = false;
    // Looks in the rendered text parsed afresh, not in f, because the fault to catch is an added
    // line that melts into the one above it once both are text.
    for (const auto& i : Parse(text).Interfaces()) {
      if (i.Name != c.want.Name || i.Family != c.want.Family) continue;
      found = true;
      EXPECT_TRUE(i.Auto);
    }
    EXPECT_TRUE(found);
    const vector<string> after = ifquery(text, "eth0");
    EXPECT_NE(std::find(after.begin(), after.end(), "mtu: 1400"), after.end());
    // In the last case eth0 itself gains an inet stanza, so its reading may differ from before;
    // that mtu is still 1400 is all that can be asked there.
    if (c.want.Name == "eth0") continue;
    EXPECT_EQ(after, before);
    // The new stanza has no options, hence the single empty string. The call also leaves the
    // edited text in the file for the -l query that follows.
    EXPECT_EQ(ifquery(text, "eth1"), vector<string>{""});
    string autos;
    ASSERT_EQ(testsupport::Sh("/usr/sbin/ifquery -i " + testsupport::ShellQuote(dir_.File("interfaces")) + " -l", &autos),
              0);
    EXPECT_EQ(autos, "lo\neth0\neth1\n");  // ifquery lists lo whatever the file
  }
}

// An "auto" line that goes on lists the names ifup reads in the joined
// line, and an edit of one of them leaves the others as ifup read them.
TEST_F(AsIfquery, AutoLinesThatGoOn) {
  // Each case gives the list before and after the edit. "auto eth\" followed by "0 eth1" names
  // eth0 and eth1, so taking eth0 off has to work on the joined names and leave eth1. The last
  // case asks for an inet stanza where only inet6 exists: the stanza is appended, and the name
  // still leaves the auto line, because auto goes by interface and not by family.
  struct {
    string name;
    string text;
    Interface want;  // eth0 taken off the auto line, or another edit
    string autos, autos_after;  // as ifquery -l lists them
  } cases[] = {
      {"a name on the next line", "auto eth0 \\\n  eth1\niface eth0 inet dhcp\niface eth1 inet dhcp\n", NotAuto("eth0"),
       "lo\neth0\neth1\n", "lo\neth1\n"},
      {"a name cut in two", "auto eth\\\n0 eth1\niface eth0 inet dhcp\niface eth1 inet dhcp\n", NotAuto("eth0"),
       "lo\neth0\neth1\n", "lo\neth1\n"},
      {"going on in a blank line", "auto eth0 eth1 \\\n\niface eth0 inet dhcp\niface eth1 inet dhcp\n", NotAuto("eth0"),
       "lo\neth0\neth1\n", "lo\neth1\n"},
      {"another edit", "auto eth\\\n0\niface eth0 inet dhcp\n", Dhcp("eth1"), "lo\neth0\n", "lo\neth0\neth1\n"},
      // The file's last line ends in backslashes that go on in nothing:
      // ifup drops them, and the name before them is the interface's.
      {"the last line ending in a backslash", "iface eth0 inet dhcp\nauto eth0\\\n", NotAuto("eth0"), "lo\neth0\n",
       "lo\n"},
      {"the last line ending in two backslashes and no line end",
       "iface eth1 inet dhcp\niface eth0 inet dhcp\nauto eth1 eth0\\\\", NotAuto("eth0"), "lo\neth1\neth0\n",
       "lo\neth1\n"},
      {"the last line a backslash alone, a stanza appended after it", "iface eth0 inet dhcp\nauto eth0\n\\",
       Dhcp("eth1"), "lo\neth0\n", "lo\neth0\neth1\n"},
      {"the last line ending in a backslash, the stanza appended", "iface eth0 inet6 auto\nauto eth0\\",
       NotAuto("eth0"), "lo\neth0\n", "lo\n"},
  };
  auto ours = [](const File& f) {
    // Starts with lo because ifquery lists it even though no case mentions it. The names follow
    // the order of the stanzas while ifquery follows the auto lines, so a case must put both in
    // the same order; that is why the text with "auto eth1 eth0" has the eth1 stanza first.
    string out = "lo\n";
    for (const auto& i : f.Interfaces()) {
      if (i.Auto) out += i.Name + "\n";
    }
    return out;
  };
  auto theirs = [&](const string& text) {
    EXPECT_TRUE(base::fs::WriteFile(dir_.File("interfaces"), text, 0644).ok());
    string out;
    EXPECT_EQ(testsupport::Sh("/usr/sbin/ifquery -i " + testsupport::ShellQuote(dir_.File("interfaces")) + " -l", &out),
              0);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = Parse(c.text);
    EXPECT_EQ(theirs(c.text), c.autos);
    EXPECT_EQ(ours(f), c.autos);
    ASSERT_TRUE(f.SetInterface(c.want).ok());
    const string text = f.Render();
    SCOPED_TRACE(text);
    EXPECT_EQ(theirs(text), c.autos_after);
    EXPECT_EQ(ours(Parse(text)), c.autos_after);
    // Equal counts show that no line joins its neighbour once rendered. Had a shortened auto line
    // kept its final backslash, it would swallow the iface line below and the text would parse to
    // one line fewer.
    EXPECT_EQ(Parse(text).Lines.size(), f.Lines.size());
  }
}

TEST(Interfaces, ReadsStanzas) {
  auto got = Parse(kTwoPorts).Interfaces();
  // One record per stanza, not per interface: lo, eth0, and eth1 twice.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Interface{"lo", true, "inet", "loopback", "", "", "", {}, 0}));
  // eth0 is the second name on "auto lo eth0": ifup -a brings it up too.
  EXPECT_EQ(got[1], (Interface{"eth0", true, "inet", "static", "192.168.1.2", "255.255.255.0", "192.168.1.1",
                               {}, 1}));
  // The tab and blank after the address are gone, but the prefix stays in Address and Netmask is
  // left empty; nothing is worked out from the /24. Extra counts the "up" line.
  EXPECT_EQ(got[2], (Interface{"eth1", true, "inet", "static", "10.0.0.1/24", "", "", {"10.0.0.53", "10.0.0.54"},
                               1}));
  // The auto line applies to the name, so the inet6 record is marked too. Extra is 1 for
  // accept_ra; the script line of the mapping below is not counted.
  EXPECT_EQ(got[3], (Interface{"eth1", true, "inet6", "static", "fd00::1/64", "", "", {}, 1}));

  auto dhcp = Parse("iface eth0 inet dhcp\n  dns-nameservers 1.1.1.1\n").Interfaces();
  ASSERT_EQ(dhcp.size(), 1u);
  // Name servers are read into DNS for a static stanza but not for a dhcp one, where the line is
  // just one more in Extra.
  EXPECT_TRUE(dhcp[0].DNS.empty());
  EXPECT_EQ(dhcp[0].Extra, 1);
  EXPECT_FALSE(dhcp[0].Auto);
}

// An addr without a prefix needs a Netmask set by the caller as well, or SetInterface refuses the
// record.
Interface Static(const string& name, const string& addr, bool autoup = true) {
  Interface i;
  i.Name = name;
  i.Auto = autoup;
  i.Family = "inet";
  i.Method = "static";
  i.Address = addr;
  return i;
}

// Editing one interface leaves every line of every other interface, every
// comment and every source line exactly as it stood.
TEST(SetInterface, UntouchedLinesComeBackByteForByte) {
  for (const auto& text : kFiles) {
    File before = Parse(text);
    for (const auto& itf : before.Interfaces()) {
      // Static asks for inet, so an inet6 record would only repeat the edit of the same name.
      if (itf.Family != "inet") continue;
      // Parsed anew for each interface so that edits do not pile up and before stays the right
      // thing to compare with.
      File after = Parse(text);
      // Passing the present Auto on keeps this an edit of the stanza and not of the auto lines.
      Interface want = Static(itf.Name, "172.16.0.9/16", itf.Auto);
      ASSERT_TRUE(after.SetInterface(want).ok()) << itf.Name;
      EXPECT_EQ(Untouched(Parse(after.Render()), itf.Name), Untouched(before, itf.Name)) << itf.Name << "\n"
                                                                                           << after.Render();
      // And the reader sees exactly what was asked for.
      bool found = false;
      for (const auto& got : Parse(after.Render()).Interfaces()) {
        if (got.Name != itf.Name || got.Family != "inet") continue;
        // The edit has to rewrite the inet stanza in place; a second one beside it would configure
        // the interface twice.
        EXPECT_FALSE(found) << "two inet stanzas for " << itf.Name;
        found = true;
        EXPECT_EQ(got.Address, "172.16.0.9/16");
        EXPECT_EQ(got.Auto, itf.Auto);
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST(SetInterface, DHCPToStaticKeepsForeignOptions) {
  File f = Parse(
      "auto eth0\n"
      "iface eth0 inet dhcp\n"
      "    address 1.1.1.1\n"
      "    netmask 255.0.0.0\n"
      "    mtu 9000\n"
      "    dns-nameservers 8.8.8.8\n");
  Interface want = Static("eth0", "192.168.1.2/24");
  ASSERT_TRUE(f.SetInterface(want).ok());
  // The old address, netmask and name server lines go although want has no netmask or DNS to put
  // in their place. The new line stands right under the iface line with a tab, while the mtu line
  // keeps its four blanks and its position.
  EXPECT_EQ(f.Render(),
            "auto eth0\n"
            "iface eth0 inet static\n"
            "\taddress 192.168.1.2/24\n"
            "    mtu 9000\n");

  File back = Parse(f.Render());
  Interface dhcp = want;
  dhcp.Method = "dhcp";
  // Neither this name server nor the address still held in dhcp reaches the file, because those
  // fields are written for a static stanza only.
  dhcp.DNS = {"1.1.1.1"};
  ASSERT_TRUE(back.SetInterface(dhcp).ok());
  EXPECT_EQ(back.Render(),
            "auto eth0\n"
            "iface eth0 inet dhcp\n"
            "    mtu 9000\n");
}

TEST(SetInterface, ToDHCPKeepsNameServers) {
  File f = Parse("iface eth0 inet static\n  address 10.0.0.2/24\n  dns-nameservers 10.0.0.1\n");
  ASSERT_TRUE(f.SetInterface(Interface{"eth0", false, "inet", "dhcp", "", "", "", {}, 0}).ok());
  // The address is removed, but the dns-nameservers line stays: under dhcp it belongs to the lines
  // the edit does not own. A change to static would replace it.
  EXPECT_EQ(f.Render(), "iface eth0 inet dhcp\n  dns-nameservers 10.0.0.1\n");
}

TEST(SetInterface, StaticWritesAllFieldsAndReplacesDNS) {
  File f = Parse("iface eth0 inet dhcp\n  dns-nameservers 8.8.8.8\n");
  Interface want = Static("eth0", "10.0.0.2", false);
  want.Netmask = "255.255.255.0";
  want.Gateway = "10.0.0.1";
  want.DNS = {"10.0.0.1", "1.1.1.1"};
  ASSERT_TRUE(f.SetInterface(want).ok());
  EXPECT_EQ(f.Render(),
            "iface eth0 inet static\n"
            "\taddress 10.0.0.2\n"
            "\tnetmask 255.255.255.0\n"
            "\tgateway 10.0.0.1\n"
            "\tdns-nameservers 10.0.0.1 1.1.1.1\n");
}

// Old address lines after a comment inside the stanza belong to the same
// interface; leaving them would give it two addresses.
TEST(SetInterface, OptionsAfterACommentAreStillReplaced) {
  File f = Parse(
      "iface eth0 inet static\n"
      "    address 192.168.1.2\n"
      "    # the router\n"
      "    gateway 192.168.1.1\n"
      "\n"
      "    netmask 255.255.255.0\n"
      "    mtu 1500\n");
  ASSERT_TRUE(f.SetInterface(Static("eth0", "10.0.0.2/8", false)).ok());
  // The gateway behind the comment and the netmask behind the blank line are both removed, so the
  // stanza is searched to its end and not just to the first line that is no option. The comment
  // and the blank line stay, even with the gateway gone.
  EXPECT_EQ(f.Render(),
            "iface eth0 inet static\n"
            "\taddress 10.0.0.2/8\n"
            "    # the router\n"
            "\n"
            "    mtu 1500\n");
  auto got = Parse(f.Render()).Interfaces();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Address, "10.0.0.2/8");
  EXPECT_EQ(got[0].Gateway, "");
  EXPECT_EQ(got[0].Netmask, "");
}

TEST(SetInterface, AutoLinesNamingSeveralInterfaces) {
  const string text =
      "auto lo eth0 eth1\n"
      "iface lo inet loopback\n"
      "iface eth0 inet dhcp\n"
      "allow-hotplug eth0\n"
      "iface eth1 inet dhcp\n";
  // Off: eth0 leaves the list, lo and eth1 stay up.
  File off = Parse(text);
  Interface want{"eth0", false, "inet", "dhcp", "", "", "", {}, 0};
  ASSERT_TRUE(off.SetInterface(want).ok());
  // "allow-hotplug eth0" named nothing else, so the whole line disappears instead of staying
  // behind as a bare keyword.
  EXPECT_EQ(off.Render(),
            "auto lo eth1\n"
            "iface lo inet loopback\n"
            "iface eth0 inet dhcp\n"
            "iface eth1 inet dhcp\n");
  auto after = Parse(off.Render()).Interfaces();
  EXPECT_TRUE(after[0].Auto);
  EXPECT_FALSE(after[1].Auto);
  EXPECT_TRUE(after[2].Auto);

  // On: the name is already listed, so nothing is added or dropped.
  File on = Parse(text);
  want.Auto = true;
  ASSERT_TRUE(on.SetInterface(want).ok());
  EXPECT_EQ(on.Render(), text);

  // On for an interface not listed anywhere: one auto line before its stanza.
  File add = Parse("auto lo\niface lo inet loopback\niface eth0 inet dhcp\n");
  ASSERT_TRUE(add.SetInterface(want).ok());
  // The new auto line goes directly above the stanza, not to the end of the file and not onto the
  // existing "auto lo".
  EXPECT_EQ(add.Render(), "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet dhcp\n");
}

// An interface with an inet and an inet6 stanza: changing its IPv4 side
// leaves the IPv6 side alone, and the other way round.
TEST(SetInterface, FamiliesAreSeparate) {
  const string text =
      "auto eth1\n"
      "iface eth1 inet static\n"
      "\taddress 10.0.0.1/24\n"
      "iface eth1 inet6 static\n"
      "\taddress fd00::1/64\n"
      "\taccept_ra 0\n"
      "# end\n";
  File v4 = Parse(text);
  ASSERT_TRUE(v4.SetInterface(Static("eth1", "10.0.0.7/24")).ok());
  // Only the inet address line differs. Both stanzas bear the name eth1, so an edit that matched
  // by name alone would also replace fd00::1/64.
  EXPECT_EQ(v4.Render(),
            "auto eth1\n"
            "iface eth1 inet static\n"
            "\taddress 10.0.0.7/24\n"
            "iface eth1 inet6 static\n"
            "\taddress fd00::1/64\n"
            "\taccept_ra 0\n"
            "# end\n");

  File v6 = Parse(text);
  Interface want6 = Static("eth1", "fd00::9/64");
  want6.Family = "inet6";
  ASSERT_TRUE(v6.SetInterface(want6).ok());
  EXPECT_EQ(v6.Render(),
            "auto eth1\n"
            "iface eth1 inet static\n"
            "\taddress 10.0.0.1/24\n"
            "iface eth1 inet6 static\n"
            "\taddress fd00::9/64\n"
            "\taccept_ra 0\n"
            "# end\n");

  // A family the interface has no stanza for is added beside the others.
  File only6 = Parse(
      "iface eth1 inet6 auto\n"
      "\tprivext 2\n"
      "# end\n");
  ASSERT_TRUE(only6.SetInterface(Static("eth1", "10.0.0.7/24")).ok());
  // The inet stanza follows the last option of the inet6 one, before the closing comment. The auto
  // line, missing until now, goes above the first stanza of the interface, whatever its family.
  EXPECT_EQ(only6.Render(),
            "auto eth1\n"
            "iface eth1 inet6 auto\n"
            "\tprivext 2\n"
            "iface eth1 inet static\n"
            "\taddress 10.0.0.7/24\n"
            "# end\n");
}

// Taking a name off an auto line whose last name ends in a backslash
// leaves a line that still ends there, not one that goes on in the next.
TEST(SetInterface, AutoLineWhoseLastNameEndsInABackslash) {
  // The blank after the backslash is what keeps this line from going on in the next. Rebuilt from
  // its words alone it would be "auto odd\", and the iface line of eth0 would be read as part of
  // it.
  File f = Parse("auto eth0 odd\\ \niface eth0 inet dhcp\niface eth1 inet dhcp\n");
  ASSERT_TRUE(f.SetInterface(NotAuto("eth0")).ok());
  const string text = f.Render();
  EXPECT_EQ(text, "auto odd\\ \niface eth0 inet dhcp\niface eth1 inet dhcp\n");
  EXPECT_EQ(Parse(text).Lines.size(), f.Lines.size());
}

TEST(SetInterface, NewInterfaceIsAppended) {
  File f = Parse("auto lo\niface lo inet loopback\n");
  ASSERT_TRUE(f.SetInterface(Static("eth0:1", "10.0.0.2/24")).ok());
  // An alias such as eth0:1 passes as a name. The stanza is added with no blank line before it,
  // unlike what ReplaceStanza does for an interface the file lacks.
  EXPECT_EQ(f.Render(), "auto lo\niface lo inet loopback\nauto eth0:1\niface eth0:1 inet static\n\taddress 10.0.0.2/24\n");
}

TEST(SetInterface, RefusedChangesLeaveTheFile) {
  struct Case {
    Interface want;
    string err;
  };
  Interface ok = Static("eth0", "10.0.0.2/24");
  // Starts from a record that is accepted and changes one thing, so that each refusal has a single
  // cause.
  auto with = [&](auto edit) {
    Interface i = ok;
    edit(i);
    return i;
  };
  // The sixteen-letter name is one over the fifteen Linux allows. A newline in a value would put a
  // line of its own into the file, here an "up" command that ifup would run, so such values are
  // refused. The netmask is checked even where the prefix makes it needless, and the number of
  // name servers is checked before their form, as "x" to "w" show.
  const Case cases[] = {
      {with([](Interface& i) { i.Name = "-eth0"; }), "\"-eth0\" is not an interface name"},
      {with([](Interface& i) { i.Name = "abcdefghijklmnop"; }), "\"abcdefghijklmnop\" is not an interface name"},
      {with([](Interface& i) { i.Name = "eth0\n"; }), "\"eth0\\n\" is not an interface name"},
      {with([](Interface& i) { i.Name = ""; }), "\"\" is not an interface name"},
      {with([](Interface& i) { i.Family = "ipx"; }), "family must be inet or inet6"},
      {with([](Interface& i) { i.Method = "auto"; }), "\"auto\" is not a method this zevra writes"},
      {with([](Interface& i) { i.Address = ""; }), "a static interface needs an address"},
      {with([](Interface& i) { i.Address = "10.0.0.300"; }), "the address is not an address"},
      {with([](Interface& i) { i.Address = "10.0.0.2"; }), "an address without a prefix needs a netmask"},
      {with([](Interface& i) { i.Address = "10.0.0.2", i.Netmask = "24"; }), "the netmask is not an address"},
      {with([](Interface& i) { i.Address = "10.0.0.2/33"; }), "the address is not an address with a prefix"},
      {with([](Interface& i) { i.Address = "10.0.0.2/24\n\tup reboot"; }),
       "the address is not an address with a prefix"},
      {with([](Interface& i) { i.Netmask = "255.255.255.0\n\tup reboot"; }), "the netmask is not an address"},
      {with([](Interface& i) { i.Gateway = "router"; }), "the gateway is not an address"},
      {with([](Interface& i) { i.Gateway = "10.0.0.1 "; }), "the gateway is not an address"},
      {with([](Interface& i) { i.DNS = {"x", "y", "z", "w"}; }), "three DNS servers at most"},
      {with([](Interface& i) { i.DNS = {"1.1.1.1", "dns.example"}; }), "the DNS server \"dns.example\" is not an address"},
  };
  for (const auto& c : cases) {
    // A fresh File for each case, so that a refused edit is compared with the full original text.
    File f = Parse(kTwoPorts);
    Error err = f.SetInterface(c.want);
    ASSERT_FALSE(err.ok()) << c.err;
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(f.Render(), kTwoPorts);
  }
  // Methods other than static are not checked further.
  File f = Parse("");
  EXPECT_TRUE(f.SetInterface(Interface{"ppp0", false, "inet", "ppp", "junk", "", "", {}, 0}).ok());
  // The address "junk" is neither refused nor written: for ppp the edit writes the iface line and
  // leaves the options alone.
  EXPECT_EQ(f.Render(), "iface ppp0 inet ppp\n");
}

TEST(Evaluate, Decisions) {
  // The first text gives its network by netmask and the second by prefix, so both forms are tried.
  const string stat = "iface eth0 inet static\n address 192.168.1.2\n netmask 255.255.255.0\n";
  const string cidr6 = "iface eth0 inet6 static\n address fd00::2/64\n";
  const string dhcp = "iface eth1 inet dhcp\n";
  struct Case {
    string file, remote;
    bool strands, certain;
    string why;
  };
  const Case cases[] = {
      {stat, "laptop.local:443", false, false, "the zevra does not know which address this request came from"},
      {stat, "[::1]:443", false, true,
       "this request came from the machine itself, which no interface change can cut off"},
      {stat, "127.0.0.1", false, true,
       "this request came from the machine itself, which no interface change can cut off"},
      {stat, "192.168.1.77:50000", false, true, "the caller's address is still on eth0"},
      {stat, "[::ffff:192.168.1.77]:50000", false, true, "the caller's address is still on eth0"},
      {dhcp + stat, "192.168.1.77:1", false, true, "the caller's address is still on eth0"},
      {stat, "[fd00::77]:1", true, true, "no interface in this configuration would be reachable from fd00::77"},
      {cidr6, "[fd00::77]:1", false, true, "the caller's address is still on eth0"},
      {stat, "10.0.0.1:1", true, true, "no interface in this configuration would be reachable from 10.0.0.1"},
      {stat + dhcp, "10.0.0.1:1", false, false,
       "an interface takes its address from DHCP, so what it will be reachable on is not in this file"},
      {"iface lo inet loopback\n", "10.0.0.1:1", false, false,
       "no interface in this configuration has an address the zevra can read"},
  };
  for (const auto& c : cases) {
    Decision d = Parse(c.file).Evaluate(c.remote);
    EXPECT_EQ(d.Strands, c.strands) << c.remote;
    EXPECT_EQ(d.Certain, c.certain) << c.remote;
    EXPECT_EQ(d.Why, c.why) << c.remote;
  }
}

TEST(Stanza, MovesAnInterfaceBetweenFiles) {
  File old_file = Parse(
      "auto lo eth0\n"
      "iface lo inet loopback\n"
      "iface eth0 inet static\n"
      "    address 192.168.1.2/24\n"
      "    # gateway below\n"
      "    gateway 192.168.1.1\n"
      "iface eth0 inet6 auto\n"
      "source /etc/network/interfaces.d/*\n");
  // "auto lo eth0" comes out as "auto eth0", so lo does not travel along to the other file. Both
  // families are taken, while the comment between the options stays with its file.
  auto lines = old_file.Stanza("eth0");
  vector<string> raws;
  for (const auto& l : lines) raws.push_back(l.Raw);
  EXPECT_EQ(raws, (vector<string>{"auto eth0", "iface eth0 inet static", "    address 192.168.1.2/24",
                                  "    gateway 192.168.1.1", "iface eth0 inet6 auto"}));

  File now = Parse(
      "auto lo eth0\n"
      "iface lo inet loopback\n"
      "iface eth0 inet dhcp\n"
      "    # from the router\n"
      "    hostname box\n"
      "\n"
      "iface wlan0 inet manual\n");
  now.ReplaceStanza("eth0", lines);
  // The new lines go where eth0 was first mentioned, which was the auto line at the top, and so
  // stand before what is left of it. The old hostname option goes, but the comment and the blank
  // line remain and now follow the stanza of lo.
  EXPECT_EQ(now.Render(),
            "auto eth0\n"
            "iface eth0 inet static\n"
            "    address 192.168.1.2/24\n"
            "    gateway 192.168.1.1\n"
            "iface eth0 inet6 auto\n"
            "auto lo\n"
            "iface lo inet loopback\n"
            "    # from the router\n"
            "\n"
            "iface wlan0 inet manual\n");

  File gone = Parse("auto lo eth0\niface lo inet loopback\niface eth0 inet dhcp\n  mtu 1400\n");
  // An empty list removes the interface: its stanza goes and its name leaves the shared auto line.
  gone.ReplaceStanza("eth0", {});
  EXPECT_EQ(gone.Render(), "auto lo\niface lo inet loopback\n");
}

TEST(ReplaceStanza, AppendsWhenAbsent) {
  vector<Line> lines = Parse("auto eth9\niface eth9 inet dhcp\n").Lines;
  struct Case {
    string before, after;
  };
  // A blank line sets the appended lines apart, unless the file is empty or already ends in a
  // blank line; a line of two blanks counts as one.
  const Case cases[] = {
      {"", "auto eth9\niface eth9 inet dhcp\n"},
      {"auto lo\n", "auto lo\n\nauto eth9\niface eth9 inet dhcp\n"},
      {"auto lo\n  \n", "auto lo\n  \nauto eth9\niface eth9 inet dhcp\n"},
  };
  for (const auto& c : cases) {
    File f = Parse(c.before);
    f.ReplaceStanza("eth9", lines);
    EXPECT_EQ(f.Render(), c.after);
  }
  File f = Parse("auto lo\n");
  f.ReplaceStanza("eth9", {});
  // With nothing to add, no separating blank line is added either.
  EXPECT_EQ(f.Render(), "auto lo\n");
}

TEST(JSON, Records) {
  File f = Parse("iface eth0 inet static\n  address 10.0.0.2/24\n");
  // Empty strings are left out, so the iface line has no key or value and the option line no
  // iface, family or method.
  EXPECT_EQ(*base::json::Marshal(f),
            "{\"lines\":[{\"kind\":\"iface\",\"raw\":\"iface eth0 inet static\",\"iface\":\"eth0\","
            "\"family\":\"inet\",\"method\":\"static\"},{\"kind\":\"option\",\"raw\":\"  address 10.0.0.2/24\","
            "\"key\":\"address\",\"value\":\"10.0.0.2/24\"}]}");
  auto itf = f.Interfaces();
  ASSERT_EQ(itf.size(), 1u);
  // Auto and extra are written even when false and 0, while the empty netmask, gateway and dns are
  // left out.
  EXPECT_EQ(*base::json::Marshal(itf[0]),
            "{\"name\":\"eth0\",\"auto\":false,\"family\":\"inet\",\"method\":\"static\","
            "\"address\":\"10.0.0.2/24\",\"extra\":0}");
  auto want = base::json::Decode<Interface>(
      "{\"name\":\"eth0\",\"auto\":true,\"family\":\"inet\",\"method\":\"static\",\"address\":\"10.0.0.3/24\","
      "\"dns\":[\"10.0.0.1\"],\"extra\":4}");
  ASSERT_TRUE(want.ok()) << want.error().message();
  EXPECT_EQ(want->DNS, vector<string>{"10.0.0.1"});
  // The extra of 4 in the request does not match the stanza and does not hinder the edit.
  ASSERT_TRUE(f.SetInterface(*want).ok());
  auto back = base::json::Decode<File>(*base::json::Marshal(f));
  ASSERT_TRUE(back.ok());
  // The fields left out must come back as empty strings for the lines to compare equal. The added
  // lines begin with a tab, so this also checks that Raw survives the escaping, without which the
  // decoded File would render to other text.
  EXPECT_EQ(back->Lines, f.Lines);
}

}  // namespace
}  // namespace zevra::ifupdown

/*
 * Pins down the rules of a manifest, the discovery of a module directory, the cycle search and the
 * JSON form of a module. The Validate table starts from a sound manifest, changes it and compares
 * the first message reported. The Tree tests write manifests, and where needed sockets, into a
 * temporary directory, run Discover over it and compare the surviving ids and the problems, both
 * in exact order. That order is part of what is tested, because it shows which pass of the pruning
 * dropped a module. The last tests call requiresCycle and the JSON codec directly, without
 * touching the disk.
 */
#include "internal/modreg/manifest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/json/json.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::modreg {
namespace {

namespace fsys = std::filesystem;

// Turns success into the empty string, so that the table can write "" for a manifest that breaks
// no rule.
std::string msg(const Error& e) { return !e.ok() ? e.message() : ""; }

// A manifest that passes every rule, with nearly every list filled, so that a case needs to change
// only what it is about. Several values depend on each other: the permissions, channel and verb
// start with "net.", and the card's permission is one of those declared here. Changing one of them
// here can alter the message of many cases.
Manifest netModule() {
  Manifest m;
  m.ID = "net";
  m.Name = "Network";
  m.APIVersion = 1;
  m.Socket = "/run/zevra/net.sock";
  m.RunAs = "zevra-net";
  m.Permissions = std::vector<Permission>{{"net.access", "Reach the module"}, {"net.clients.read", "See clients"}};
  m.Channels = std::vector<ChannelDef>{{"net.links", "net.access", "Link changes", "lossless", 10}};
  m.Verbs = std::vector<std::string>{"net.iface.set"};
  cards::Decl d;
  d.ID = "clients";
  d.Type = "number";
  d.Title = "Clients";
  d.Every = 5;
  // Has to be in the Permissions list above: a card whose permission lies in the namespace but is
  // not declared is refused.
  d.Perm = "net.clients.read";
  m.Cards = {d};
  m.Provides = {Service{"dns", "udp", "53", "local", ""}};
  m.Reads = {"/var/log/dnsmasq.log"};
  m.Capabilities = {"net_admin", "net_raw", "kill"};
  m.Packages = {"dnsmasq-base", "libc6", "g++"};
  // Forty bytes is the longest search word accepted; the "41 bytes" case goes one over.
  m.Nav.Find = {"network", std::string(40, 'w')};
  m.UI = "ui/index.html";
  m.Exec = "/usr/local/libexec/zevra/zevra-mod-net-linux";
  m.Args = {"-x", "1"};
  return m;
}

// The smallest sound group. It sets no socket, page or search words, since a group may have none
// of them.
Manifest groupModule() {
  Manifest m;
  m.ID = "media";
  m.Name = "Media";
  m.APIVersion = 1;
  m.Group = true;
  return m;
}

// One row of the table. base is a function, so that each row changes a fresh manifest and nothing
// carries over; want is the exact message, or "" when the manifest must pass.
struct Case {
  const char* name;
  std::function<Manifest()> base;
  std::function<void(Manifest&)> change;
  const char* want;
};

// Validate reports only the first rule broken, so the rows follow the order of the rules and a
// change must not trip an earlier rule than the one it is about. Where a change breaks two rules,
// the message expected also fixes which of them comes first.
TEST(Validate, EveryRuleWithItsMessage) {
  const Case cases[] = {
      {"sound module", netModule, [](Manifest&) {}, ""},
      {"sound group", groupModule, [](Manifest&) {}, ""},
      // 1 to 5: identity and format.
      {"bad id", netModule, [](Manifest& m) { m.ID = "Net"; }, "id \"Net\" must match ^[a-z][a-z0-9_]{1,15}$"},
      {"id too long", netModule, [](Manifest& m) { m.ID = "abcdefghijklmnopq"; },
       "id \"abcdefghijklmnopq\" must match ^[a-z][a-z0-9_]{1,15}$"},
      {"core", netModule, [](Manifest& m) { m.ID = "core"; }, "id \"core\" is reserved"},
      {"other folder", netModule, [](Manifest& m) { m.ID = "dns"; }, "id \"dns\" does not match its directory \"net\""},
      {"api version 2", netModule, [](Manifest& m) { m.APIVersion = 2; }, "api_version 2, core implements 1"},
      {"api version missing", netModule, [](Manifest& m) { m.APIVersion = 0; }, "api_version 0, core implements 1"},
      {"no name", netModule, [](Manifest& m) { m.Name = ""; }, "name is required"},
      // 6: groups and sockets.
      {"group with socket", groupModule, [](Manifest& m) { m.Socket = "/x"; },
       "a group has no daemon, page, permissions, channels, verbs or ports of its own"},
      {"group with empty permission list", groupModule, [](Manifest& m) { m.Permissions = std::vector<Permission>{}; },
       ""},
      {"group with verbs", groupModule, [](Manifest& m) { m.Verbs = std::vector<std::string>{"media.x"}; },
       "a group has no daemon, page, permissions, channels, verbs or ports of its own"},
      {"group with ports", groupModule, [](Manifest& m) { m.Provides = {Service{"x", "tcp", "1", "local", ""}}; },
       "a group has no daemon, page, permissions, channels, verbs or ports of its own"},
      {"base group", groupModule, [](Manifest& m) { m.Base = true; }, "a group cannot be base or part of another group"},
      {"group in a group", groupModule, [](Manifest& m) { m.PartOf = "other"; },
       "a group cannot be base or part of another group"},
      {"relative socket", netModule, [](Manifest& m) { m.Socket = "net.sock"; },
       "socket \"net.sock\" must be an absolute path"},
      {"no socket", netModule, [](Manifest& m) { m.Socket = ""; }, "socket \"\" must be an absolute path"},
      // 7: hidden.
      {"hidden base", netModule, [](Manifest& m) {
         // The manifest still has search words, which a hidden module may not have either. That
         // this message is expected shows the hidden rule is tested before nav.find.
         m.Hidden = true;
         m.Base = true;
         // A base module with packages breaks a rule of its own, so the packages are taken away
         // here.
         m.Packages.clear();
       }, "a hidden module is switched by what requires it: it cannot be base, a group or part of one"},
      {"hidden group", groupModule, [](Manifest& m) { m.Hidden = true; },
       "a hidden module is switched by what requires it: it cannot be base, a group or part of one"},
      {"hidden part", netModule, [](Manifest& m) {
         m.Hidden = true;
         m.PartOf = "media";
       }, "a hidden module is switched by what requires it: it cannot be base, a group or part of one"},
      // 8, 9: part_of and requires.
      {"part of itself", netModule, [](Manifest& m) { m.PartOf = "net"; }, "part_of \"net\" is not another module"},
      {"part of a bad id", netModule, [](Manifest& m) { m.PartOf = "M"; }, "part_of \"M\" is not another module"},
      {"base part", netModule, [](Manifest& m) {
         m.PartOf = "media";
         // The packages stay in place, though a base module may not declare them: the part_of rule
         // must answer first.
         m.Base = true;
       }, "a module that is part of a group cannot be base; the group decides"},
      {"requires itself", netModule, [](Manifest& m) { m.Requires = {"dns", "net"}; },
       "requires \"net\" is not another module"},
      {"requires a bad id", netModule, [](Manifest& m) { m.Requires = {"d"}; }, "requires \"d\" is not another module"},
      // 10: nav.find.
      {"find on a group", groupModule, [](Manifest& m) { m.Nav.Find = {"x"}; },
       "nav.find: a group or a hidden module has no page to find"},
      {"find on a hidden module", netModule, [](Manifest& m) { m.Hidden = true; },
       "nav.find: a group or a hidden module has no page to find"},
      {"12 words", netModule, [](Manifest& m) { m.Nav.Find.assign(12, "w"); }, ""},
      {"13 words", netModule, [](Manifest& m) { m.Nav.Find.assign(13, "w"); }, "nav.find: 13 words, at most 12"},
      {"41 bytes", netModule, [](Manifest& m) { m.Nav.Find = {std::string(41, 'w')}; },
       "nav.find: \"wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww\" must be 1 to 40 characters, without spaces around it"},
      {"empty word", netModule, [](Manifest& m) { m.Nav.Find = {""}; },
       "nav.find: \"\" must be 1 to 40 characters, without spaces around it"},
      {"blank around", netModule, [](Manifest& m) { m.Nav.Find = {"wifi "}; },
       "nav.find: \"wifi \" must be 1 to 40 characters, without spaces around it"},
      {"blank inside", netModule, [](Manifest& m) { m.Nav.Find = {"wi fi"}; }, ""},
      // 11 to 13: namespaces.
      {"foreign permission", netModule, [](Manifest& m) { m.Permissions->push_back({"dns.read", ""}); },
       "permission \"dns.read\" is not namespaced under \"net\""},
      {"bare id as permission", netModule, [](Manifest& m) { m.Permissions->push_back({"net", ""}); },
       "permission \"net\" is not namespaced under \"net\""},
      {"bad pattern", netModule, [](Manifest& m) { m.Permissions->push_back({"net.**.x", ""}); },
       "permission \"net.**.x\" is not a valid pattern"},
      {"wildcard permission", netModule, [](Manifest& m) { m.Permissions->push_back({"net.*", ""}); }, ""},
      {"foreign channel", netModule, [](Manifest& m) { m.Channels->push_back({"core.x", "net.access", "", "", 0}); },
       "channel \"core.x\" is not namespaced under \"net\""},
      {"foreign channel perm", netModule, [](Manifest& m) { m.Channels->push_back({"net.x", "core.audit.read", "", "", 0}); },
       "channel \"net.x\" requires permission \"core.audit.read\" outside its namespace"},
      {"foreign verb", netModule, [](Manifest& m) { m.Verbs->push_back("fw.ruleset.commit"); },
       "verb \"fw.ruleset.commit\" is not namespaced under \"net\""},
      // 14: cards.
      {"card in a group", groupModule, [](Manifest& m) { m.Cards = netModule().Cards; }, "a group has no cards of its own"},
      {"bad card", netModule, [](Manifest& m) { m.Cards[0].Every = 0; },
       "card clients: every must be between 0.25 and 3600 seconds"},
      {"card perm outside", netModule, [](Manifest& m) { m.Cards[0].Perm = "core.system.read"; },
       "card \"clients\" needs permission \"core.system.read\" outside its namespace"},
      {"card perm undeclared", netModule, [](Manifest& m) { m.Cards[0].Perm = "net.other"; },
       "card \"clients\" needs permission \"net.other\", which the module does not declare"},
      {"card twice", netModule, [](Manifest& m) { m.Cards.push_back(m.Cards[0]); }, "card \"clients\" is declared twice"},
      // 15, 16: ui and exec.
      {"absolute ui", netModule, [](Manifest& m) { m.UI = "/ui"; },
       "ui \"/ui\" must be a relative path inside the module directory"},
      {"ui going up", netModule, [](Manifest& m) { m.UI = "ui/../../x"; },
       "ui \"ui/../../x\" must be a relative path inside the module directory"},
      {"relative exec", netModule, [](Manifest& m) { m.Exec = "zevra-mod-net"; },
       "exec \"zevra-mod-net\" must be an absolute path"},
      // 17: provides, in the order of its tests.
      {"bad proto", netModule, [](Manifest& m) { m.Provides[0].Proto = "sctp"; },
       "provides \"dns\": protocol must be tcp or udp"},
      {"bad port", netModule, [](Manifest& m) { m.Provides[0].Port = "53a"; }, "provides \"dns\": \"53a\" is not a port"},
      {"six digits", netModule, [](Manifest& m) { m.Provides[0].Port = "123456"; },
       "provides \"dns\": \"123456\" is not a port"},
      {"port 0", netModule, [](Manifest& m) { m.Provides[0].Port = "0"; }, ""},
      {"port 99999", netModule, [](Manifest& m) { m.Provides[0].Port = "99999"; }, ""},
      {"quote in name", netModule, [](Manifest& m) { m.Provides[0].Name = "d\"ns"; },
       "provides: \"d\\\"ns\" is not a short name"},
      {"empty name", netModule, [](Manifest& m) { m.Provides[0].Name = ""; }, "provides: \"\" is not a short name"},
      {"bad scope", netModule, [](Manifest& m) { m.Provides[0].Scope = "Local"; },
       "provides \"dns\": scope must be local or anywhere, not \"Local\""},
      {"proto before port", netModule, [](Manifest& m) {
         // Both fields are bad and only the protocol is reported, which fixes the order of the two
         // tests.
         m.Provides[0].Proto = "";
         m.Provides[0].Port = "";
       }, "provides \"dns\": protocol must be tcp or udp"},
      // 18: packages.
      {"bad package", netModule, [](Manifest& m) { m.Packages.push_back("Dnsmasq"); },
       "packages: \"Dnsmasq\" is not a Debian package name"},
      {"one-letter package", netModule, [](Manifest& m) { m.Packages.push_back("a"); },
       "packages: \"a\" is not a Debian package name"},
      {"base with packages", netModule, [](Manifest& m) { m.Base = true; },
       "a base module cannot declare packages; the install provides them"},
      // 19 to 22: what the master hands on.
      {"unknown capability", netModule, [](Manifest& m) { m.Capabilities.push_back("sys_admin"); },
       "capabilities: \"sys_admin\" is not one the master can hand on (net_admin, net_raw, kill)"},
      {"reads /var/log/ itself", netModule, [](Manifest& m) { m.Reads = {"/var/log/"}; },
       "reads: \"/var/log/\" is not a file under /var/log"},
      {"reads with a trailing slash", netModule, [](Manifest& m) { m.Reads = {"/var/log/zevra/"}; },
       "reads: \"/var/log/zevra/\" is not a file under /var/log"},
      {"reads going up", netModule, [](Manifest& m) { m.Reads = {"/var/log/../../etc/shadow"}; },
       "reads: \"/var/log/../../etc/shadow\" is not a file under /var/log"},
      {"reads elsewhere", netModule, [](Manifest& m) { m.Reads = {"/etc/passwd"}; },
       "reads: \"/etc/passwd\" is not a file under /var/log"},
      {"group with capabilities", groupModule, [](Manifest& m) { m.Capabilities = {"kill"}; },
       "a group has no daemon to give capabilities or files to"},
      {"group with reads", groupModule, [](Manifest& m) { m.Reads = {"/var/log/syslog"}; },
       "a group has no daemon to give capabilities or files to"},
      {"args over lines", netModule, [](Manifest& m) { m.Args.push_back("a\nb"); }, "args may not span lines"},
      {"args with a return", netModule, [](Manifest& m) { m.Args.push_back("a\r"); }, "args may not span lines"},
  };
  for (const Case& c : cases) {
    Manifest m = c.base();
    c.change(m);
    // The folder name comes from the Group flag and not from m.ID, so that a changed id no longer
    // fits it: ID "dns" is checked against "net" and gives the mismatch message. EXPECT rather
    // than ASSERT lets the remaining rows run after a failure, and the row's name tells which one
    // failed.
    EXPECT_EQ(msg(m.Validate(m.Group ? "media" : "net")), c.want) << c.name;
  }
}

// A module directory built for one test, removed afterwards.
class Tree : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with an empty modules folder. The sockets go into
  // "run" beside it, where Discover, which is given only "modules", does not meet them as entries.
  void SetUp() override {
    fsys::create_directories(root_ / "modules");
    fsys::create_directories(root_ / "run");
  }
  // The sockets have to stay open for the whole test body, since a module counts as running only
  // while something listens, so they are closed here and not where they are made.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  std::string dir() const { return (root_ / "modules").string(); }
  // Builds the manifest path exactly as Discover puts it in front of a problem, so the expected
  // messages can be put together from it.
  std::string path(const std::string& id) const { return (root_ / "modules" / id / "module.json").string(); }
  std::string sock(const std::string& id) const { return (root_ / "run" / (id + ".sock")).string(); }

  // Folder and text are independent, so a test can store a manifest whose id differs from its
  // folder or that is not JSON at all. The stream is a temporary: it is flushed and closed at the
  // end of the statement, before Discover reads the file.
  void write(const std::string& folder, const std::string& text) {
    fsys::create_directories(root_ / "modules" / folder);
    std::ofstream(root_ / "modules" / folder / "module.json") << text;
  }

  // A plain module; extra is JSON members to add, starting with a comma.
  void module(const std::string& id, const std::string& extra = "") {
    // The socket is an absolute path, so the manifest is valid, but nothing is there until a test
    // creates it: the module is listed and not available. For example, module("dd") alone gives a
    // sound module that is down. Ids need at least two characters to pass the id pattern, hence
    // names such as "aa".
    write(id, R"({"id":")" + id + R"(","name":")" + id + R"(","api_version":1,"socket":")" + sock(id) + "\"" +
                  extra + "}");
  }
  // Leaves out the socket, because a group that names one is refused.
  void group(const std::string& id) { write(id, R"({"id":")" + id + R"(","name":"G","api_version":1,"group":true})"); }

  // A listening socket at path, as a running module would have.
  void listenAt(const std::string& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A failed ASSERT in a helper returns from the helper only; the test that called it goes on
    // and is marked as failed.
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less, so that at least one of the zero bytes set by a{} remains after the copied
    // path and ends it.
    ASSERT_LT(p.size(), sizeof a.sun_path);
    p.copy(a.sun_path, p.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing here ever accepts a connection; listening is enough for the module to count as
    // available.
    ASSERT_EQ(::listen(fd, 4), 0);
    fds_.push_back(fd);
  }

  // Keeps the order in which Discover returned the modules, so comparing the result checks the
  // display order as well.
  static std::vector<std::string> ids(const Discovered& d) {
    std::vector<std::string> out;
    for (const Module& m : d.Modules) out.push_back(m.ID);
    return out;
  }
  // Keeps the order of the problems too: first those of reading and validating, then those of each
  // pruning pass.
  static std::vector<std::string> problems(const Discovered& d) {
    std::vector<std::string> out;
    for (const Error& e : d.Problems) out.push_back(e.message());
    return out;
  }

  testsupport::TempDir tmp_{"modreg"};
  // Must stay below tmp_: members are initialised in the order they are declared, and this one
  // asks tmp_ for its path.
  const fsys::path root_ = tmp_.Path();
  std::vector<int> fds_;
};

TEST_F(Tree, EmptyOrMissingDirectory) {
  Discovered d = Discover(dir());
  EXPECT_TRUE(d.Modules.empty());
  EXPECT_TRUE(d.Problems.empty());
  // A module directory that does not exist counts as one without modules, not as a problem.
  d = Discover((root_ / "nowhere").string());
  EXPECT_TRUE(d.Modules.empty());
  EXPECT_TRUE(d.Problems.empty());
}

// Unlike a missing directory, a path that exists but cannot be listed is reported, as a single
// problem that names the directory itself and not a manifest.
TEST_F(Tree, AnUnlistableDirectoryIsTheOnlyProblem) {
  std::ofstream(root_ / "file") << "x";
  Discovered d = Discover((root_ / "file").string());
  EXPECT_TRUE(d.Modules.empty());
  // ASSERT, because the next line reads element 0.
  ASSERT_EQ(d.Problems.size(), 1u);
  EXPECT_EQ(d.Problems[0].message(), "open " + (root_ / "file").string() + ": not a directory");
}

// One entry for each way a folder can be passed over, refused or accepted, all in a single run,
// which also shows that a bad manifest does not keep its neighbours from being found.
TEST_F(Tree, FoldersAndTheirManifests) {
  module("net");
  fsys::create_directories(root_ / "modules" / "empty");          // no manifest: passed over
  std::ofstream(root_ / "modules" / "stray.json") << "{}";         // not a folder
  fsys::create_directory_symlink(root_ / "modules" / "net", root_ / "modules" / "link");  // not followed
  fsys::create_directories(root_ / "modules" / "odd" / "module.json");  // unreadable as a file
  // The id is well formed, so only the comparison with the folder name can refuse it.
  write("misnamed", R"({"id":"other","name":"x","api_version":1,"socket":"/x"})");
  // Folder and id agree here, which leaves the reserved name as the only reason to refuse it.
  write("core", R"({"id":"core","name":"x","api_version":1,"socket":"/x"})");
  write("extra", R"({"id":"extra","name":"x","api_version":1,"socket":"/x","colour":"red"})");
  // The version is right but written as a string, and the decoder does not convert it to a number.
  write("typed", R"({"id":"typed","name":"x","api_version":"1","socket":"/x"})");
  write("trailing", R"({"id":"trailing","name":"x","api_version":1,"socket":"/x"} this is not looked at)");

  Discovered d = Discover(dir());
  // The text after the first JSON value does no harm to "trailing". Both modules have order 0, so
  // they come back by id.
  EXPECT_EQ(ids(d), (std::vector<std::string>{"net", "trailing"}));

  // Decodes the same text with the strict options and returns the decoder's own message. The
  // expected problems are built from it, so a change in the decoder's wording does not break this
  // test; only the path put in front is fixed here.
  auto decoderSays = [](const std::string& text) {
    Manifest m;
    base::json::DecodeOptions o;
    o.disallow_unknown_fields = true;
    o.first_value_only = true;
    return base::json::Unmarshal(text, m, o).message();
  };
  // The problems come sorted by folder and not in the order written above. The empty folder, the
  // stray file and the link leave no trace in the list.
  EXPECT_EQ(problems(d),
            (std::vector<std::string>{
                path("core") + ": id \"core\" is reserved",
                path("extra") + ": " +
                    decoderSays(R"({"id":"extra","name":"x","api_version":1,"socket":"/x","colour":"red"})"),
                path("misnamed") + ": id \"other\" does not match its directory \"misnamed\"",
                path("odd") + ": read " + path("odd") + ": is a directory",
                path("typed") + ": " + decoderSays(R"({"id":"typed","name":"x","api_version":"1","socket":"/x"})"),
            }));
  // The comparison above sets the decoder against itself, so it would pass with a useless message.
  // These two lines check that the message names the offending key: entry 1 is "extra" and entry 4
  // is "typed".
  EXPECT_NE(problems(d)[1].find("colour"), std::string::npos);
  EXPECT_NE(problems(d)[4].find("api_version"), std::string::npos);
}

TEST_F(Tree, InvalidUTF8NeverCrashes) {
  // The bytes ff and fe never occur in UTF-8, but they stand inside a string of an otherwise sound
  // manifest, so the outcome hangs on the decoder alone.
  write("bad", "{\"id\":\"bad\",\"name\":\"\xff\xfe\",\"api_version\":1,\"socket\":\"/x\"}");
  write("worse", "\xff\xfe\xfd");
  // These two bytes are valid UTF-8 for one letter outside ASCII, so the JSON can be read and it
  // is the id pattern that refuses it.
  write("ids", "{\"id\":\"\xc3\xa4x\",\"name\":\"x\",\"api_version\":1,\"socket\":\"/x\"}");
  Discovered d = Discover(dir());
  // Whatever the decoder makes of the name, the other two are refused with
  // their paths in front.
  EXPECT_LE(d.Modules.size(), 1u);
  // rfind with position 0 looks only at the start of the message, so this tests for a prefix.
  for (const Error& e : d.Problems) EXPECT_EQ(e.message().rfind(dir(), 0), 0u) << e.message();
  // Should the decoder accept the odd name, the module must still be writable as JSON.
  for (const Module& m : d.Modules) EXPECT_TRUE(base::json::Marshal(m).ok());
}

TEST_F(Tree, SocketStates) {
  module("down");
  module("file");
  // A plain file where the socket should be: something is there, so the problem differs from that
  // of a missing socket.
  std::ofstream(sock("file")) << "";
  module("up");
  listenAt(sock("up"));
  module("linked");
  // Points at the socket that "up" listens on, so following the link finds a live one.
  fsys::create_symlink(sock("up"), sock("linked"));
  group("grp");
  module("later", R"(,"default_off":true)");

  Discovered d = Discover(dir());
  // The message after << is evaluated only when the assertion fails, and then there is at least
  // one problem to index.
  ASSERT_TRUE(d.Problems.empty()) << problems(d)[0];
  // Copies the modules into a map by id, so that the checks below do not depend on the display
  // order.
  std::map<std::string, Module> by;
  for (const Module& m : d.Modules) by[m.ID] = m;
  EXPECT_FALSE(by["down"].Available);
  // The text is spelled out instead of using kNotRunning, so a change to the constant shows up
  // here.
  EXPECT_EQ(by["down"].Problem, "module daemon is not running");
  EXPECT_FALSE(by["file"].Available);
  EXPECT_EQ(by["file"].Problem, "socket path is not a socket");
  EXPECT_TRUE(by["up"].Available);
  EXPECT_EQ(by["up"].Problem, "");
  EXPECT_TRUE(by["linked"].Available);  // the link is followed
  // A group has no socket to try and still counts as available.
  EXPECT_TRUE(by["grp"].Available);
  EXPECT_TRUE(by["up"].Enabled);
  // Only Enabled follows default_off; the flag does not keep the module off the list.
  EXPECT_FALSE(by["later"].Enabled);
  EXPECT_EQ(by["up"].Dir, (root_ / "modules" / "up").string());
}

TEST_F(Tree, PruningRepeatsUntilNothingMoreDrops) {
  // aa needs bb, bb needs cc, cc needs what is not there: each pass takes one.
  module("aa", R"(,"requires":["bb"])");
  module("bb", R"(,"requires":["cc"])");
  module("cc", R"(,"requires":["nothere"])");
  module("dd");
  Discovered d = Discover(dir());
  EXPECT_EQ(ids(d), std::vector<std::string>{"dd"});
  // Modules are checked in order of id, and a drop takes effect at once. Each id here sorts before
  // the one it needs, so aa and bb are checked while their requirement still stands, and three
  // passes are needed. With the names reversed, a single pass would drop all three.
  EXPECT_EQ(problems(d), (std::vector<std::string>{
                             path("cc") + ": requires \"nothere\", which is not installed",
                             path("bb") + ": requires \"cc\", which is not installed",
                             path("aa") + ": requires \"bb\", which is not installed",
                         }));
}

TEST_F(Tree, GroupsAndTheirParts) {
  group("media");
  module("jelly", R"(,"part_of":"media")");
  module("alone", R"(,"part_of":"nogroup")");
  // jelly is installed but is not a group, which gives the same message as a group that does not
  // exist.
  module("notgroup", R"(,"part_of":"jelly")");
  // A group with a socket fails validation, so it is gone before pruning starts and its parts find
  // no group.
  write("brokengrp", R"({"id":"brokengrp","name":"G","api_version":1,"group":true,"socket":"/x"})");
  module("orphan", R"(,"part_of":"brokengrp")");
  // A group may be required; only the parts inside it may not, as the next module shows.
  module("needsgroup", R"(,"requires":["media"])");
  module("needspart", R"(,"requires":["jelly"])");
  module("needsorphan", R"(,"requires":["zorphan"])");
  module("zorphan", R"(,"part_of":"brokengrp")");

  Discovered d = Discover(dir());
  EXPECT_EQ(ids(d), (std::vector<std::string>{"jelly", "media", "needsgroup"}));
  // The validation problem of brokengrp stands before that of "alone", though it sorts after it,
  // because all manifests are validated before the pruning starts. The rest fall in one pass, in
  // order of id.
  EXPECT_EQ(problems(d),
            (std::vector<std::string>{
                path("brokengrp") + ": a group has no daemon, page, permissions, channels, verbs or ports of its own",
                path("alone") + ": part_of \"nogroup\" is not an installed group",
                // Asked for while zorphan still stood: its group is the reason.
                path("needsorphan") + ": requires \"zorphan\", which is part of brokengrp; require that instead",
                path("needspart") + ": requires \"jelly\", which is part of media; require that instead",
                path("notgroup") + ": part_of \"jelly\" is not an installed group",
                path("orphan") + ": part_of \"brokengrp\" is not an installed group",
                path("zorphan") + ": part_of \"brokengrp\" is not an installed group",
            }));
}

TEST_F(Tree, RequirementCycles) {
  module("ww", R"(,"requires":["xx"])");  // leads into the pair from before it
  module("xx", R"(,"requires":["yy"])");
  module("yy", R"(,"requires":["xx"])");
  module("zz", R"(,"requires":["xx"])");  // leads into the pair from after it
  // A loop of three: self needs loop1, loop1 needs loop2, and loop2 needs self.
  module("self", R"(,"requires":["loop1"])");
  module("loop1", R"(,"requires":["loop2"])");
  module("loop2", R"(,"requires":["self"])");
  Discovered d = Discover(dir());
  EXPECT_TRUE(d.Modules.empty());
  // loop2 survives the first pass (its chain meets the dropped loop1 and
  // ends), then goes in the second.
  EXPECT_EQ(problems(d), (std::vector<std::string>{
                             path("loop1") + ": its requirements lead back to it",
                             path("self") + ": requires \"loop1\", which is not installed",
                             path("ww") + ": its requirements lead back to it",
                             path("xx") + ": its requirements lead back to it",
                             path("yy") + ": requires \"xx\", which is not installed",
                             path("zz") + ": requires \"xx\", which is not installed",
                             path("loop2") + ": requires \"self\", which is not installed",
                         }));
}

// Calls the search on a hand-made table, where no pruning changes the entries between one question
// and the next. Each call starts at depth 0 and asks whether a module leads back to itself.
TEST(RequiresCycle, Table) {
  Module a, b, c, d;
  a.ID = "a";
  a.Requires = {"b"};
  b.ID = "b";
  b.Requires = {"c"};
  c.ID = "c";
  c.Requires = {"a"};
  d.ID = "d";
  // One requirement leads into the loop of a, b and c, the other names a module that is not in the
  // table and simply ends there.
  d.Requires = {"b", "gone"};
  std::map<std::string, const Module*> t = {{"a", &a}, {"b", &b}, {"c", &c}, {"d", &d}};
  EXPECT_TRUE(requiresCycle(t, "a", "a", 0));
  EXPECT_TRUE(requiresCycle(t, "c", "c", 0));
  // d is not on the loop, but its chain runs longer than the table.
  EXPECT_TRUE(requiresCycle(t, "d", "d", 0));
  // An id that is not in the table has no requirements to follow, so it cannot be on a cycle.
  EXPECT_FALSE(requiresCycle(t, "gone", "gone", 0));
  // The table holds pointers, so this change is seen through t without building it again. The loop
  // is now the plain chain a, b, c, and d's chain ends at c as well.
  c.Requires = {};
  EXPECT_FALSE(requiresCycle(t, "a", "a", 0));
  EXPECT_FALSE(requiresCycle(t, "d", "d", 0));
}

TEST_F(Tree, DisplayOrder) {
  module("zeta", R"(,"nav":{"section":"s","label":"Z","order":1})");
  module("alpha", R"(,"nav":{"section":"s","label":"A","order":2})");
  module("beta", R"(,"nav":{"section":"s","label":"B","order":1})");
  module("gamma", R"(,"nav":{"section":"s","label":"G","order":-5})");
  // gamma leads because negative orders are allowed and sort below 0. beta and zeta share order 1
  // and are told apart by id, though zeta was written first; alpha comes last with order 2 despite
  // its name.
  EXPECT_EQ(ids(Discover(dir())), (std::vector<std::string>{"gamma", "beta", "zeta", "alpha"}));
}

TEST(ModuleJSON, FlatObjectWithNullListsAndOmittedFlags) {
  Module m;
  m.ID = "sys";
  m.Name = "System";
  m.APIVersion = 1;
  m.Socket = "/run/zevra/sys.sock";
  m.Dir = "/usr/local/share/zevra/modules/sys";
  m.Enabled = true;
  // Compared as a whole, which fixes the order of the keys and what is left out. Dir is set above
  // and must not appear; summary, version, run_as and ui are written though empty, while empty
  // lists, false flags and a zero download size vanish, except for available and enabled.
  EXPECT_EQ(*base::json::Marshal(m),
            R"({"id":"sys","name":"System","summary":"","version":"","api_version":1,)"
            R"("socket":"/run/zevra/sys.sock","run_as":"","ui":"","nav":{"section":"","label":"","order":0},)"
            R"("permissions":null,"channels":null,"verbs":null,"available":false,"enabled":true})");

  // Set but empty, so it must come out as [], while Channels, still unset, stays null.
  m.Permissions = std::vector<Permission>{};
  m.Missing = {"wsdd2"};
  m.DownloadSize = 1234;
  // The last argument is in nanoseconds, so half a second is written as ".5" with no trailing
  // zeros.
  m.Changed = base::time::DateUTC(2026, 1, 2, 3, 4, 5, 500000000);
  // Raw text goes into the output as it is: an object, not a quoted string.
  m.Notice = base::json::Raw(R"({"reboot":true})");
  m.Provides = {Service{"smb", "tcp", "445", "local", ""}};
  m.Problem = kNotRunning;
  const std::string text = *base::json::Marshal(m);
  EXPECT_NE(text.find(R"("provides":[{"name":"smb","proto":"tcp","port":"445","scope":"local"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("permissions":[],"channels":null)"), std::string::npos);
  // The keys must follow each other directly, which proves that the unset why, forced_off, by and
  // effect are left out. The last brace closes the module itself, so apps is absent too.
  EXPECT_NE(text.find(R"("available":false,"problem":"module daemon is not running","enabled":true,)"
                      R"("missing":["wsdd2"],"download_size":1234,"changed":"2026-01-02T03:04:05.5Z",)"
                      R"("notice":{"reboot":true}})"),
            std::string::npos)
      << text;

  auto back = base::json::Decode<Module>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Tests that the time is there before looking into it, then compares the instants.
  EXPECT_TRUE(back->Changed && back->Changed->Equal(*m.Changed));
  EXPECT_EQ(back->Missing, m.Missing);
  // Compares only the manifest part; Dir is not written and so comes back empty. Since an unset
  // list and an empty one are not equal, this also proves that null is read back as unset and []
  // as an empty list.
  EXPECT_EQ(static_cast<const Manifest&>(*back), static_cast<const Manifest&>(m));
}

}  // namespace
}  // namespace zevra::modreg

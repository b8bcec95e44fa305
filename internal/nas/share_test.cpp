/*
 * Holds the share rules, the rendered Samba files and the session report to exact texts.
 * CheckShare is run over a table of shares that each differ from a good one in one respect, and
 * Render is compared with complete golden files. Where testparm is installed, the rendered
 * configurations are also put through it, so that Samba's own parser has a say. ParseSessions is
 * compared through its JSON form, which covers the field names and the order as well.
 */
#include "internal/nas/share.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::nas {
namespace {

// Success becomes "", so a table row with an empty want is one that must be accepted.
std::string text(const base::errors::Error& e) { return e.ok() ? "" : e.message(); }

// Two different hashes, so the golden password file shows that each account got its own.
const std::string kHashA = "8846F7EAEE8FB117AD06BDD830B7586C";
const std::string kHashB = "0CB6948805F797BF2A82807973B89537";

TEST(CheckShare, RulesInOrder) {
  const std::string name_rule =
      "a share's name is letters, digits, spaces, dots, dashes and underscores, starting with a letter or digit, up "
      "to 32: ";
  const Share good{.Name = "Family photos", .Path = "/srv/photos/family", .Access = {{"anna", "write"}}};
  struct Case {
    const char* what;
    Share share;
    std::string want;
  };
  // Works on a copy of good, so a change made for one row does not reach the next.
  auto with = [&](auto change) {
    Share s = good;
    change(s);
    return s;
  };
  // The wanted texts also fix the order of the rules: "IPC$" meets the name rule before the
  // reserved names. In the NUL row the explicit length 17 (8 + 1 + 8) is needed, as a string built
  // from the bare literal would stop at the NUL.
  const Case cases[] = {
      {"good", good, ""},
      {"trailing space", with([](Share& s) { s.Name = "photos "; }), name_rule + "\"photos \" is not"},
      {"leading dash", with([](Share& s) { s.Name = "-x"; }), name_rule + "\"-x\" is not"},
      {"33 long", with([](Share& s) { s.Name = std::string(33, 'a'); }),
       name_rule + "\"" + std::string(33, 'a') + "\" is not"},
      {"reserved", with([](Share& s) { s.Name = "Homes"; }), "Homes is a name Samba keeps for itself"},
      {"ipc", with([](Share& s) { s.Name = "IPC$"; }), name_rule + "\"IPC$\" is not"},
      {"space in part", with([](Share& s) { s.Path = "/srv/photos/ family"; }),
       "\"/srv/photos/ family\" is not a folder that can be shared: no part of it may start or end with a space"},
      {"root", with([](Share& s) { s.Path = "/"; }), "\"/\" is not a folder that can be shared"},
      {"relative", with([](Share& s) { s.Path = "srv/photos"; }), "\"srv/photos\" is not a folder that can be shared"},
      {"trailing slash", with([](Share& s) { s.Path = "/srv/photos/"; }),
       "\"/srv/photos/\" is not a folder that can be shared"},
      {"dot dot", with([](Share& s) { s.Path = "/srv/photos/../etc"; }),
       "\"/srv/photos/../etc\" is not a folder that can be shared"},
      {"percent", with([](Share& s) { s.Path = "/srv/100%"; }), "\"/srv/100%\" is not a folder that can be shared"},
      {"comment 80", with([](Share& s) { s.Comment = std::string(80, 'c'); }), ""},
      {"comment 81", with([](Share& s) { s.Comment = std::string(81, 'c'); }),
       "the comment is one line, up to 80 characters"},
      {"comment 41 two-byte", with([](Share& s) {
         s.Comment.clear();
         // Each turn adds one letter of two bytes. 41 letters are 82 bytes, over the limit of 80,
         // though they are fewer than 80 letters.
         for (int i = 0; i < 41; ++i) s.Comment += "\xc3\xa9";
       }),
       "the comment is one line, up to 80 characters"},
      {"comment percent", with([](Share& s) { s.Comment = "100%"; }), "the comment is one line, up to 80 characters"},
      {"comment nul", with([](Share& s) { s.Comment = std::string("Holidays\0[global]", 17); }),
       "the comment is one line, up to 80 characters"},
      {"comment tab", with([](Share& s) { s.Comment = "Holidays\tand trips"; }),
       "the comment is one line, up to 80 characters"},
      {"comment escape", with([](Share& s) { s.Comment = "Holidays\x1b[2J"; }),
       "the comment is one line, up to 80 characters"},
      {"comment delete", with([](Share& s) { s.Comment = "Holidays\x7f"; }),
       "the comment is one line, up to 80 characters"},
      {"comment vertical tab", with([](Share& s) { s.Comment = "Holidays\vx"; }),
       "the comment is one line, up to 80 characters"},
      {"no access", with([](Share& s) { s.Access.clear(); }), "give at least one account access to Family photos"},
      {"29 letters", with([](Share& s) {
         // 29 letters still match the account pattern, so this row fails on the length cap of 28
         // alone.
         s.Access = {{std::string(29, 'a'), "read"}};
       }),
       "\"" + std::string(29, 'a') + "\" cannot use shares: a name of up to 28 letters is needed"},
      {"upper case", with([](Share& s) {
         s.Access = {{"Anna", "read"}};
       }),
       "\"Anna\" cannot use shares: a name of up to 28 letters is needed"},
      {"bad access", with([](Share& s) {
         s.Access = {{"anna", "all"}};
       }),
       "anna's access is read or write, not \"all\""},
  };
  for (const Case& c : cases) EXPECT_EQ(text(CheckShare(c.share)), c.want) << c.what;
}

TEST(ValidLogin, NameAndHash) {
  EXPECT_TRUE(ValidLogin({"anna", kHashA}));
  // 28 letters is the longest name allowed; the next line goes one over.
  EXPECT_TRUE(ValidLogin({std::string(28, 'a'), kHashA}));
  EXPECT_FALSE(ValidLogin({std::string(29, 'a'), kHashA}));
  // The pattern asks for two characters at least.
  EXPECT_FALSE(ValidLogin({"a", kHashA}));
  // The same digits as kHashA in lower case, refused because the pattern takes capitals only.
  EXPECT_FALSE(ValidLogin({"anna", "8846f7eaee8fb117ad06bdd830b7586c"}));
  EXPECT_FALSE(ValidLogin({"anna", kHashA + "0"}));
  // A colon separates the fields of a password line, so a name holding one would shift the rest.
  EXPECT_FALSE(ValidLogin({"anna:x", kHashA}));
}

// The whole head of the configuration, down to the last setting's newline. Share sections start
// with a blank line of their own, so the text serves both as the start of a full file and as the
// complete file without shares. A setting changed in Render must be changed here too.
const char* const kGlobal =
    "# Written by the zevra's NAS module; changes made here are lost.\n"
    "# Shares are made on the NAS page.\n"
    "[global]\n"
    "   server string = %h\n"
    "   server role = standalone server\n"
    "   workgroup = WORKGROUP\n"
    "   security = user\n"
    "   passdb backend = smbpasswd:/var/db/zevra/nas/smbpasswd\n"
    "   username map = /etc/samba/zevra-users.map\n"
    "   map to guest = never\n"
    "   restrict anonymous = 2\n"
    "   server min protocol = SMB2_10\n"
    "   disable netbios = yes\n"
    "   smb ports = 445\n"
    "   load printers = no\n"
    "   printing = bsd\n"
    "   printcap name = /dev/null\n"
    "   disable spoolss = yes\n"
    "   unix password sync = no\n"
    "   obey pam restrictions = no\n"
    "   wide links = no\n"
    "   log file = /var/log/samba/log.%m\n"
    "   max log size = 1000\n"
    "   logging = file\n"
    "   fruit:metadata = stream\n"
    "   fruit:model = MacSamba\n"
    "   fruit:posix_rename = yes\n"
    "   fruit:veto_appledouble = no\n"
    "   fruit:nfs_aces = no\n"
    "   fruit:wipe_intentionally_left_blank_rfork = yes\n"
    "   fruit:delete_empty_adfiles = yes\n";

// testparm must take every configuration rendered here; skipped where
// Samba's tools are not installed.
void acceptedByTestparm(const std::string& conf) {
  if (::access("/usr/bin/testparm", X_OK) != 0) return;
  testsupport::TempDir dir("nas-testparm");
  // The stream is closed at the end of this statement, so testparm finds the complete file.
  std::ofstream(dir.File("smb.conf")) << conf;
  base::exec::Command cmd;
  // With -s testparm does not wait for a key press before it prints the configuration.
  cmd.argv = {"/usr/bin/testparm", "-s", dir.File("smb.conf")};
  auto out = base::exec::Run(base::context::Background(), cmd);
  // Stops the helper before out is used without a result. It leaves only the helper, and the
  // calling test goes on.
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->exit.Success()) << out->stderr_data;
  // testparm can exit with success and still warn of a parameter it does not know, so the message
  // is looked for as well.
  EXPECT_EQ(out->stderr_data.find("Unknown parameter"), std::string::npos) << out->stderr_data;
}

TEST(Render, Golden) {
  // Each share shows one outcome: "photos" has readers and writers on a writable disk, "Films"
  // sits on a disk that is not writable, and "closed" has no account left.
  const std::vector<Share> shares = {
      {.Name = "photos",
       .Path = "/srv/photos/family",
       .Comment = "Holidays",
       .Access = {{"bob", "write"}, {"anna", "read"}, {"carl", "write"}, {"dora", "write"}},
       .Owner = "anna"},
      {.Name = "Films", .Path = "/srv/usb/films", .Access = {{"bob", "write"}, {"anna", "read"}}},
      {.Name = "closed", .Path = "/srv/photos/closed", .Access = {{"carl", "write"}}},
  };
  // Given out of order on purpose: the files must come out with anna before bob.
  const std::vector<Login> logins = {
      {"bob", kHashB},
      {"anna", kHashA},
      {"carl", "8846f7eaee8fb117ad06bdd830b7586c"},  // lower case: never written
      {"dora", kHashA},                              // no Linux account
  };
  // carl has a uid, so his bad hash is the one reason he is left out; dora has a good hash and
  // lacks the uid.
  const std::map<std::string, int64_t> uids = {{"anna", 1001}, {"bob", 1002}, {"carl", 1003}};
  const std::map<std::string, bool> writable = {{"photos", true}, {"Films", false}, {"closed", true}};
  const Files f = Render(shares, logins, uids, writable, "/etc/samba/zevra-users.map", "/var/db/zevra/nas/smbpasswd");

  EXPECT_EQ(f.Passwd,
            "nas-anna:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + kHashA + ":[UX         ]:LCT-60000000:\n" +
                "nas-bob:1002:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + kHashB + ":[UX         ]:LCT-60000000:\n");
  EXPECT_EQ(f.UserMap, "nas-anna = anna\nnas-bob = bob\n");
  // bob may write to Films, yet he appears in its read list because the disk is not writable, and
  // the section gets no vfs or force lines. The accounts carl and dora appear nowhere.
  EXPECT_EQ(f.Conf, std::string(kGlobal) +
                        "\n[closed]\n"
                        "   path = /srv/photos/closed\n"
                        "   browseable = yes\n"
                        "   read only = yes\n"
                        "   available = no\n"
                        "\n[Films]\n"
                        "   path = /srv/usb/films\n"
                        "   browseable = yes\n"
                        "   read only = yes\n"
                        "   valid users = nas-anna nas-bob\n"
                        "   read list = nas-anna nas-bob\n"
                        "\n[photos]\n"
                        "   path = /srv/photos/family\n"
                        "   comment = Holidays\n"
                        "   browseable = yes\n"
                        "   read only = yes\n"
                        "   valid users = nas-anna nas-bob\n"
                        "   read list = nas-anna\n"
                        "   write list = nas-bob\n"
                        "   vfs objects = catia fruit streams_xattr\n"
                        "   force user = anna\n"
                        "   force group = zevra-nas\n"
                        "   create mask = 0664\n"
                        "   directory mask = 0775\n");
  acceptedByTestparm(f.Conf);

  // With no logins each of the three shares loses its accounts and must be written unavailable,
  // never open.
  const Files none = Render(shares, {}, uids, writable, "/etc/samba/zevra-users.map", "/var/db/zevra/nas/smbpasswd");
  EXPECT_EQ(none.Passwd, "");
  EXPECT_EQ(none.UserMap, "");
  size_t unavailable = 0;
  // The ++at steps past the start of the last hit, as find would otherwise return the same place
  // forever.
  for (size_t at = 0; (at = none.Conf.find("   available = no\n", at)) != std::string::npos; ++at) ++unavailable;
  EXPECT_EQ(unavailable, 3u);
  acceptedByTestparm(none.Conf);

  const Files empty = Render({}, {}, {}, {}, "/etc/samba/zevra-users.map", "/var/db/zevra/nas/smbpasswd");
  // No shares and no logins still give a complete global section.
  EXPECT_EQ(empty.Conf, kGlobal);
  acceptedByTestparm(empty.Conf);
  // Skipping comes last because it ends the test; the golden comparisons above have run by then.
  if (::access("/usr/bin/testparm", X_OK) != 0) GTEST_SKIP() << "testparm is not installed: the golden texts only";
}

TEST(ParseSessions, JoinedPerUserAndMachine) {
  // Sessions 111 and 112 are the same user and machine and must become one entry, while 113
  // differs in its machine. Tcon 6 names a session that is not listed, and tcon 7 has no time at
  // all.
  const std::string report = R"({
    "timestamp": "2026-01-01T10:00:00.000000+0100",
    "version": "4.17.12-Debian",
    "sessions": {
      "111": {"session_id": "111", "username": "nas-anna", "remote_machine": "192.168.1.20", "uid": 1001},
      "112": {"session_id": "112", "username": "nas-anna", "remote_machine": "192.168.1.20"},
      "113": {"session_id": "113", "username": "nas-anna", "remote_machine": "192.168.1.10"},
      "114": {"session_id": "114", "username": "nas-ann", "remote_machine": "192.168.1.99"},
      "115": {"session_id": "115", "username": "guest", "remote_machine": "192.168.1.5"}
    },
    "tcons": {
      "1": {"service": "photos", "session_id": "111", "connected_at": "2026-01-01T10:05:00.123456+01:00"},
      "2": {"service": "films", "session_id": "112", "connected_at": "2026-01-01T08:00:00Z"},
      "3": {"service": "photos", "session_id": "112", "connected_at": "not a time"},
      "4": {"service": "IPC$", "session_id": "113", "connected_at": "2026-01-01T07:00:00Z"},
      "5": {"service": "ipc$", "session_id": "114", "connected_at": "2026-01-01T07:00:00Z"},
      "6": {"service": "photos", "session_id": "999", "connected_at": "2026-01-01T07:00:00Z"},
      "7": {"service": "music", "session_id": "115"}
    }
  })";
  auto sessions = ParseSessions(report);
  ASSERT_TRUE(sessions.ok()) << sessions.error().message();
  auto json = base::json::Marshal(*sessions);
  ASSERT_TRUE(json.ok());
  // For anna on .20 the connections are at 09:05 and 08:00 in UTC, so Since is 08:00; the
  // unreadable third time is passed over. The photos share, opened twice, is listed once. The
  // earlier IPC$ connections give neither a share nor a time.
  EXPECT_EQ(*json,
            R"([{"user":"ann","machine":"192.168.1.99","shares":[],"since":"0001-01-01T00:00:00Z"},)"
            R"({"user":"anna","machine":"192.168.1.10","shares":[],"since":"0001-01-01T00:00:00Z"},)"
            R"({"user":"anna","machine":"192.168.1.20","shares":["films","photos"],"since":"2026-01-01T08:00:00Z"},)"
            R"({"user":"guest","machine":"192.168.1.5","shares":["music"],"since":"0001-01-01T00:00:00Z"}])");

  // Missing members read as empty maps, so a report without sessions is no error.
  auto nothing = ParseSessions("{}");
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  // The last of these is valid JSON, but sessions is a list where an object is needed.
  for (const char* bad : {"", "not json", R"({"sessions": []})"}) {
    auto r = ParseSessions(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(r.error().message().rfind("smbstatus: ", 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace zevra::nas

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/fs/file.h"
#include "internal/broker/nas/nas.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::nas {
namespace {

using base::context::Background;

// Two different values, so that moving anna from one to the other changes a rendered file. The
// letters are upper case on purpose: carl gets the first one in lower case below, and that login
// does not count as valid.
const std::string kHashA = "8846F7EAEE8FB117AD06BDD830B7586C";
const std::string kHashB = "0CB6948805F797BF2A82807973B89537";

// Samba's side of the NAS module against a tree of its own: the account
// tools append to its passwd and group, systemctl, smbstatus and
// smbcontrol only record their calls and answer from a table.
class Samba : public ::testing::Test {
 protected:
  // Each test starts with two nas- accounts: nas-dora, whose comment is not the marker, and
  // nas-old, which carries the marker but is in no share. The first must survive an apply and the
  // second must go.
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    bin_ = std::string(src) + "/tests/fixtures/bin";
    write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnas-dora:x:1500:100:Dora's own:/home/dora:/bin/sh\n"
                        "nas-old:x:1501:100:old, the zevra's shares:/nonexistent:/usr/sbin/nologin\n");
    write("etc/group", "root:x:0:\n");
    write("etc/shadow", "");
    write("accounts.log", "");
    write("standin.log", "");
    write("table", "");
    ::setenv("ZEVRA_ACCOUNT_TOOLS_LOG", path("accounts.log").c_str(), 1);
    ::setenv("ZEVRA_ACCOUNT_FILES", path("etc").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_LOG", path("standin.log").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", path("table").c_str(), 1);
    ::unsetenv("ZEVRA_ACCOUNT_TOOLS_FAIL");
    // Only photos is mounted. media has a unit and no mount, which is enough for apply to learn
    // its filesystem.
    write("proc/self/mountinfo", "22 21 0:40 / /srv/photos rw - btrfs /dev/sdb1 rw\n");
    write("units/srv-photos.mount", zevra::nas::MountUnit("photos", "/srv/photos", "p-1", "btrfs"));
    write("units/srv-media.mount", zevra::nas::MountUnit("media", "/srv/media", "e-1", "exfat"));
    NASConfig cfg;
    cfg.Roots = {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")};
    cfg.UnitDir = path("units");
    cfg.StateDir = path("state");
    cfg.SmbConf = path("samba/smb.conf");
    cfg.Passwd = path("etc/passwd");
    cfg.Systemctl = {bin_ + "/systemctl"};
    cfg.Useradd = bin_ + "/useradd";
    cfg.Userdel = bin_ + "/userdel";
    cfg.Groupadd = bin_ + "/groupadd";
    cfg.Smbstatus = {bin_ + "/smbstatus"};
    cfg.Smbcontrol = {bin_ + "/smbcontrol"};
    cfg.Logger = base::log::Logger("", [this](std::string_view line) { log_ += std::string(line); });
    // withDefaults fills in what is not set here, among it the lists of services to run and to
    // turn off, which apply dereferences.
    m_ = std::make_unique<nasModule>(withDefaults(cfg));
  }

  std::string path(const std::string& rel) const { return tmp_.File(rel); }
  // Replaces the whole file and makes its folders, so it also serves to empty a log or the table.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }
  // A file that is absent reads as empty.
  std::string read(const std::string& rel) {
    auto t = base::fs::ReadFile(path(rel));
    return t.ok() ? *t : "";
  }
  // The recorded calls since the last look.
  std::string take(const std::string& rel) {
    std::string t = read(rel);
    write(rel, "");
    return t;
  }
  // Goes through the module's own save. A failed ASSERT leaves only this helper; the test itself
  // runs on.
  void shares(const std::vector<zevra::nas::Share>& list) { ASSERT_TRUE(m_->save(list).ok()); }
  // Written straight to the state folder in the form nasModule::logins reads, in place of whatever
  // was there.
  void logins(const std::vector<zevra::nas::Login>& list) {
    loginsState st;
    st.logins = list;
    write("state/logins.json", json::Marshal(st).value());
  }
  mode_t modeOf(const std::string& rel) {
    struct stat st {};
    ::stat(path(rel).c_str(), &st);
    return st.st_mode & 0777;
  }

  testsupport::TempDir tmp_{"nas-samba"};
  std::string bin_;
  // Declared before m_, so it is destroyed after the module whose logger appends to it.
  std::string log_;
  std::unique_ptr<nasModule> m_;
};

// Covers a full first apply, then one with nothing to do, then one with a single changed login.
TEST_F(Samba, ApplyMakesAccountsFilesAndServices) {
  // dora names an account the module did not make, and films lies on the exfat disk, where anna's
  // write access cannot be given.
  shares({{.Name = "photos", .Path = "/srv/photos/family", .Access = {{"anna", "write"}, {"bob", "read"}, {"dora", "write"}}},
          {.Name = "films", .Path = "/srv/media/films", .Access = {{"anna", "write"}, {"carl", "read"}}}});
  logins({{"anna", kHashA}, {"bob", kHashB}, {"carl", "8846f7eaee8fb117ad06bdd830b7586c"}, {"dora", kHashA}});
  // Nothing runs yet: every unit is neither enabled nor active.
  write("table", "systemctl\tis-active --quiet\t3\t\nsystemctl\tis-enabled --quiet\t1\t\n");

  auto [notes, err] = m_->apply(Background());
  EXPECT_TRUE(err.ok()) << err.message();
  // The foreign account is reported, yet it is neither an error nor a reason to try again.
  EXPECT_EQ(notes, "nas-dora is there and the zevra did not make it, so dora cannot use shares");
  EXPECT_FALSE(m_->dirty());
  // anna is in two shares and is made once, carl has no valid login and is not made at all, and
  // nas-old goes after the new accounts are there.
  EXPECT_EQ(take("accounts.log"),
            "groupadd --system zevra-nas\n"
            "useradd --system --gid zevra-nas --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin "
            "--comment anna, the zevra's shares -- nas-anna\n"
            "useradd --system --gid zevra-nas --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin "
            "--comment bob, the zevra's shares -- nas-bob\n"
            "userdel -- nas-old\n");
  EXPECT_NE(read("etc/passwd").find("nas-dora:x:1500:100:Dora's own"), std::string::npos);
  const std::string sc = bin_ + "/systemctl";
  // The units to turn off are asked about both ways and, being off, left alone. smbd is enabled
  // and not reloaded, although its files were just written, because it starts with them.
  EXPECT_EQ(take("standin.log"),
            "systemctl is-enabled --quiet nmbd\nsystemctl is-active --quiet nmbd\n"
            "systemctl is-enabled --quiet zevra-wsdd.service\nsystemctl is-active --quiet zevra-wsdd.service\n"
            "systemctl is-active --quiet smbd\nsystemctl enable --now smbd\n"
            "systemctl is-active --quiet wsdd2.service\nsystemctl enable --now wsdd2.service\n");

  const std::string conf = read("samba/smb.conf");
  EXPECT_NE(conf.find("[photos]\n   path = /srv/photos/family\n   browseable = yes\n   read only = yes\n"
                      "   valid users = nas-anna nas-bob\n   read list = nas-bob\n   write list = nas-anna\n"),
            std::string::npos)
      << conf;
  // anna asked for write and lands in the read list, because the share is on exfat. carl is
  // missing, having no account. The section stands before photos although it was saved after it.
  EXPECT_NE(conf.find("[films]\n   path = /srv/media/films\n   browseable = yes\n   read only = yes\n"
                      "   valid users = nas-anna\n   read list = nas-anna\n\n[photos]"),
            std::string::npos)
      << conf;
  EXPECT_EQ(conf.find("nas-dora"), std::string::npos);
  EXPECT_EQ(read("state/usermap"), "nas-anna = anna\nnas-bob = bob\n");
  // 1500 and 1501 were taken, so the new account has 1502. This shows that the uid comes from
  // passwd as it is after useradd.
  EXPECT_EQ(read("state/smbpasswd").substr(0, 14), "nas-anna:1502:");
  EXPECT_EQ(modeOf("state/smbpasswd"), 0600u);
  EXPECT_EQ(modeOf("state/usermap"), 0600u);
  EXPECT_EQ(modeOf("samba/smb.conf"), 0644u);
  // Where Samba's own checker is installed, it has to accept the rendered file too.
  if (::access("/usr/bin/testparm", X_OK) == 0) {
    base::exec::Command cmd;
    cmd.argv = {"/usr/bin/testparm", "-s", path("samba/smb.conf")};
    auto out = base::exec::Run(Background(), cmd);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->exit.Success()) << out->stderr_data;
  }

  // Again with nothing changed and Samba running: no file, no reload.
  write("table", "");
  // The empty table makes the services count as running. nas-old is gone and the other accounts
  // exist, so no account tool is called.
  auto [again, again_err] = m_->apply(Background());
  EXPECT_TRUE(again_err.ok());
  EXPECT_EQ(take("accounts.log"), "");
  EXPECT_EQ(take("standin.log").find("reload"), std::string::npos);

  // A changed login is rendered, and smbd reloads.
  logins({{"anna", kHashB}, {"bob", kHashB}});
  (void)m_->apply(Background());
  // Only anna's hash differs; that is enough to rewrite a file and so to reload the running smbd.
  EXPECT_NE(take("standin.log").find("systemctl reload smbd\n"), std::string::npos);
}

// Three kinds of failure: an account gives a note, a service gives an error, and a file ends the
// apply early. All three leave the module dirty.
TEST_F(Samba, FailuresAreNotedAndTriedAgain) {
  shares({{.Name = "photos", .Path = "/srv/photos", .Access = {{"anna", "write"}, {"bob", "read"}}}});
  logins({{"anna", kHashA}, {"bob", kHashB}});
  ::setenv("ZEVRA_ACCOUNT_TOOLS_FAIL", "useradd", 1);
  auto [notes, err] = m_->apply(Background());
  EXPECT_TRUE(err.ok());
  // "useradd" stands twice because run puts the program's name before a message that already
  // begins with it.
  EXPECT_EQ(notes,
            "making nas-anna: useradd: useradd: failing as the test asked; making nas-bob: useradd: useradd: failing "
            "as the test asked");
  EXPECT_TRUE(m_->dirty());
  ::unsetenv("ZEVRA_ACCOUNT_TOOLS_FAIL");
  (void)m_->apply(Background());
  // The second apply makes both accounts, which clears the flag the first one set.
  EXPECT_FALSE(m_->dirty());

  // A service that does not start is the error of the apply.
  write("table", "systemctl\tis-active --quiet\t3\t\nsystemctl\tenable --now\t1\tno such unit\n");
  auto [n2, err2] = m_->apply(Background());
  // Both services are tried although the first one failed, and their errors are joined.
  EXPECT_EQ(err2.ok() ? "" : err2.message(),
            "systemctl enable --now smbd: systemctl: no such unit; systemctl enable --now wsdd2.service: systemctl: no "
            "such unit");
  EXPECT_TRUE(m_->dirty());

  // A file that cannot be written ends the apply and asks for another.
  write("table", "");
  // A plain file takes the place of the folder, so smb.conf can be neither read nor written there.
  std::filesystem::remove_all(path("samba"));
  write("samba", "not a folder");
  auto [n3, err3] = m_->apply(Background());
  EXPECT_FALSE(err3.ok());
  EXPECT_TRUE(m_->dirty());
}

TEST_F(Samba, LastShareGoneStopsSamba) {
  EXPECT_TRUE(m_->ports().empty());
  shares({{.Name = "photos", .Path = "/srv/photos", .Access = {{"anna", "write"}}}});
  // No apply has run yet; saving the share is enough for the ports to be listed.
  EXPECT_EQ(m_->ports().size(), 3u);
  shares({});
  auto [notes, err] = m_->apply(Background());
  EXPECT_TRUE(err.ok());
  // With no account in use the group is not made either, but the leftover account is still
  // removed.
  EXPECT_EQ(take("accounts.log"), "userdel -- nas-old\n");
  const std::string log = take("standin.log");
  EXPECT_NE(log.find("systemctl disable --now smbd\n"), std::string::npos) << log;
  EXPECT_NE(log.find("systemctl disable --now wsdd2.service\n"), std::string::npos) << log;
  EXPECT_EQ(read("samba/smb.conf").find("\n["), read("samba/smb.conf").find("\n[global]"));
  EXPECT_TRUE(m_->ports().empty());
}

// The table gives smbstatus one answer for each option. In the -b answer one row has "x" where the
// process number belongs, and must be passed over.
TEST_F(Samba, SessionsAndEndingThem) {
  write("table",
        "smbstatus\t--json\t0\t{\"sessions\":{\"1\":{\"username\":\"nas-anna\",\"remote_machine\":\"10.0.0.2\"}},"
        "\"tcons\":{\"7\":{\"service\":\"photos\",\"session_id\":\"1\",\"connected_at\":\"2026-01-01T08:00:00Z\"}}}\n"
        "smbstatus\t-b\t0\t\\nPID Username Group Machine\\n4242 nas-anna zevra-nas 10.0.0.2\\n"
        "4343 nas-bob zevra-nas 10.0.0.3\\nx nas-anna zevra-nas 10.0.0.4\n");
  auto sessions = m_->sessions(Background());
  ASSERT_EQ(sessions.size(), 1u);
  // The nas- prefix is taken off, and the share is found through the session_id that points to
  // session 1.
  EXPECT_EQ(sessions[0].User, "anna");
  EXPECT_EQ(sessions[0].Shares, std::vector<std::string>{"photos"});
  // Drops the call sessions made, so the next check sees only those of endSessions.
  take("standin.log");
  m_->endSessions(Background(), {"anna"});
  // bob's connection stays, and so does the row without a number.
  EXPECT_EQ(take("standin.log"), "smbstatus -b\nsmbcontrol 4242 shutdown\n");
  m_->endSessions(Background(), {});
  // An empty list returns before smbstatus is even asked.
  EXPECT_EQ(take("standin.log"), "");

  write("table", "smbstatus\t--json\t0\tnot json\n");
  // smbstatus succeeded here but its answer does not parse: the caller gets no sessions, and the
  // reason goes to the log.
  EXPECT_TRUE(m_->sessions(Background()).empty());
  EXPECT_NE(log_.find("nas: smbstatus: "), std::string::npos) << log_;
}

}  // namespace
}  // namespace zevra::broker::nas

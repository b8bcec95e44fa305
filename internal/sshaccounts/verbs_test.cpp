// The SSH verbs through a real verb server on a socket of the test's own,
// with an audit log, over the fixture's account files and stand-in tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "internal/base/json/value.h"
#include "internal/broker/client.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/server.h"
#include "internal/sshaccounts/fixture_test.h"

namespace zevra::sshaccounts {
namespace {

using base::context::Background;
using base::time::kSecond;

// Drives the SSH verbs from client to answer: call() sends a verb's JSON over the socket, the
// server looks it up in the registry, and the result comes back as text to compare. SetUp
// registers the verbs on the fixture's config and runs the server on a thread of its own, which
// TearDown stops and joins. Beside the answers, the tests check the files written, the tools run,
// the log and the audit lines. Steps within a test share one set of account files, so their order
// matters.
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBERERERERERERERERERERERERERERERERERERERERER";
// Holds other key data than kKey, so it has a fingerprint of its own and is kept beside it.
const std::string kKey2 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIi";

class SSHVerbs : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked for here
    // before anything is started.
    if (IsSkipped()) return;
    ASSERT_TRUE(RegisterSSHAccountVerbs(reg_, config()).ok());
    base::errors::Result<std::unique_ptr<broker::server::Auditor>> a =
        broker::server::NewAuditor(path("audit.log"), {.syslog = [] { return nullptr; }});
    ASSERT_TRUE(a.ok());
    audit_ = std::move(*a);
    broker::server::Config sc;
    sc.SocketPath = path("broker.sock");
    // The caller is known by its uid: the test's own process is entered as "core", the caller that
    // CoreOnly verbs are meant for.
    sc.Callers = {{static_cast<uint32_t>(::getuid()), "core", ""}};
    sc.Registry = &reg_;
    sc.Auditor = audit_.get();
    sc.Logger = base::log::Logger::Discard();
    base::errors::Result<std::unique_ptr<broker::server::Server>> srv = broker::server::New(std::move(sc));
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    server_ = std::move(*srv);
    // Listening starts before the serving thread and the client exist, so the first call finds the
    // socket in place.
    ASSERT_TRUE(server_->Listen().ok());
    // launch::async forces a real thread; a deferred task would not run until get(), and the first
    // call would wait for a server that never started.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    client_ = std::make_unique<broker::Client>(path("broker.sock"), 30 * kSecond);
  }
  // The order matters: the client goes first, closing the server lets Serve return, get() waits
  // for that, and the audit log closes once nobody writes to it. The null checks cover a SetUp
  // that stopped early.
  void TearDown() override {
    client_.reset();
    if (server_) {
      (void)server_->Close();
      (void)serving_.get();
    }
    if (audit_) (void)audit_->Close();
    AccountsFixture::TearDown();
  }

  // The verb's result, or its error as "CODE: message".
  std::string call(const std::string& verb, const std::string& args, const std::string& user = "zevra") {
    json::Raw result;
    broker::proto::Actor actor;
    actor.User = user;
    actor.RemoteAddr = "local";
    Error err = client_->CallRaw(Background(), verb, json::Raw(args), &result, actor);
    if (!err.ok()) {
      // An error without a broker error inside, such as a failed connection, has no code and is
      // returned as its bare message.
      const broker::proto::Error* pe = base::errors::As<broker::proto::Error>(err);
      return pe == nullptr ? err.message() : pe->Code + ": " + pe->Message;
    }
    return result.text();
  }
  std::string reconcile(const std::string& accounts) { return call("core.ssh.reconcile", "{\"accounts\":" + accounts + "}"); }
  // Every audit line is written and synced before the call is answered.
  std::string audit() { return read("audit.log"); }

  // The server's config points at reg_ and audit_. Members are destroyed in reverse order, so
  // declaring these two first keeps them alive until the server is gone.
  broker::server::Registry reg_;
  std::unique_ptr<broker::server::Auditor> audit_;
  std::unique_ptr<broker::server::Server> server_;
  std::future<base::errors::Error> serving_;
  std::unique_ptr<broker::Client> client_;
};

// One enabled administrator. Tests that need a managed alice reconcile with this list first.
const char* kAlice = R"([{"username":"alice","display":"Alice","admin":true,"enabled":true}])";

TEST_F(SSHVerbs, Reconcile) {
  // An array is valid JSON of the wrong shape and the empty text below is no JSON; both must be
  // refused, not read as an empty list of administrators.
  EXPECT_EQ(call("core.ssh.reconcile", "[]"), "EBADARGS: args must list the zevra's accounts");
  EXPECT_EQ(call("core.ssh.reconcile", ""), "EBADARGS: args must list the zevra's accounts");
  EXPECT_EQ(reconcile(kAlice), R"({"accounts":[{"username":"alice","state":"created"}],"ok":true})");
  // A problem for the whole machine makes it a declined call, outcomes
  // and all.
  std::filesystem::remove(path("etc/ssh/sshd_config.d/10-zevra-accounts.conf"));
  ::setenv("ZEVRA_SSHD_TEST_EXIT", "1", 1);
  const std::string said = reconcile(kAlice);
  EXPECT_NE(said.find(R"("ok":false)"), std::string::npos) << said;
  EXPECT_NE(said.find(R"("problem":"sshd refused the zevra's settings, so they were taken out again: )"),
            std::string::npos)
      << said;
  // alice was created by the first call, so she is "unchanged" here, and her outcome arrives
  // despite the machine's problem.
  EXPECT_NE(said.find(R"({"username":"alice","state":"unchanged"})"), std::string::npos) << said;
}

TEST_F(SSHVerbs, State) {
  // "Bad Name" has no entry at all, while the valid but unknown "nobody" has one with just the two
  // plain fields.
  EXPECT_EQ(call("core.ssh.state", R"({"usernames":["nobody","Bad Name"]})"),
            R"({"accounts":{"nobody":{"linux":false,"managed":false}},"machine":{"sshd":true,"sudo":false,"dropin":false}})");
  // Unreadable arguments count as no names, and the machine part is still answered.
  EXPECT_EQ(call("core.ssh.state", "[1]"), R"({"accounts":{},"machine":{"sshd":true,"sudo":false,"dropin":false}})");
  ASSERT_NE(reconcile(kAlice).find("created"), std::string::npos);
  // carol is not managed, so this file shows up only as own_keys; no key list is given for her.
  write("home/carol/.ssh/authorized_keys", kKey + "\n");
  // Written straight to disk to show that state reads the keys file itself, with "laptop" parsed
  // as the key's comment.
  write("etc/ssh/zevra_keys/alice", kKey + " laptop\n");
  write("no-sudo", "");  // sudo is installed now
  // dropin has turned true since the first answer, because the reconcile above wrote the file.
  EXPECT_EQ(call("core.ssh.state", R"({"usernames":["alice","carol"]})"),
            R"({"accounts":{"alice":{"linux":true,"managed":true,"system":false,"expired":false,"sudo":true,)"
            R"("key_only":true,"password_set":false,"adopted":false,"password_synced":false,"keys":[{"type":)"
            R"("ssh-ed25519","fingerprint":")" + parsePublicKey(kKey)->Fingerprint +
                R"(","comment":"laptop","line":")" + kKey +
                R"( laptop"}]},"carol":{"linux":true,"managed":false,"system":false,"expired":false,"sudo":true,)"
                R"("key_only":false,"password_set":true,"own_keys":true}},"machine":{"sshd":true,"sudo":true,"dropin":true}})");
  // A record cut off after its first brace: the verb must answer "unavailable" and not report
  // alice as unmanaged.
  write("db/ssh/managed.json", "{");
  const std::string unavailable = call("core.ssh.state", R"({"usernames":["alice"]})");
  // rfind with position 0 matches only at the start, which leaves the parser's own wording after
  // the colon open.
  EXPECT_EQ(unavailable.rfind(R"({"unavailable":"the record of the zevra's SSH accounts is unreadable: )", 0), 0u)
      << unavailable;
}

TEST_F(SSHVerbs, Adopt) {
  EXPECT_EQ(call("core.ssh.adopt", R"({"username":"Carol"})"), "EBADARGS: not a username");
  // An array gives empty arguments, and an empty name is refused like any other bad one.
  EXPECT_EQ(call("core.ssh.adopt", "[]"), "EBADARGS: not a username");
  EXPECT_EQ(call("core.ssh.adopt", R"({"username":"nobody"})"),
            R"({"ok":false,"problem":"there is no Linux account named nobody"})");
  EXPECT_EQ(call("core.ssh.adopt", R"({"username":"sshd"})"),
            R"({"ok":false,"problem":"sshd is a system or service account; the zevra does not take those over"})");
  EXPECT_EQ(call("core.ssh.adopt", R"({"username":"carol"})", "alice"), R"({"changed":true,"ok":true})");
  // The record already holds carol's uid, so the repeat succeeds without changing anything.
  EXPECT_EQ(call("core.ssh.adopt", R"({"username":"carol"})", "alice"), R"({"changed":false,"ok":true})");
  EXPECT_NE(logText().find("ssh: the existing Linux account carol was taken over by alice"), std::string::npos);
  EXPECT_NE(audit().find(R"("detail":"took over the Linux account carol")"), std::string::npos);
  // The next reconcile grants it.
  EXPECT_EQ(reconcile(R"([{"username":"carol","admin":true,"enabled":true}])"),
            R"({"accounts":[{"username":"carol","state":"enabled"}],"ok":true})");

  // The eighth field of a shadow line is the expiry in days since 1 January 1970, so the 1 here is
  // 2 January 1970, long past.
  write("shadow", read("shadow") + "dave:!:20000:0:99999:7::1:\n");
  write("passwd", read("passwd") + "dave:x:1007:1007::/home/dave:/bin/bash\n");
  EXPECT_EQ(call("core.ssh.adopt", R"({"username":"dave"})"),
            R"({"ok":false,"problem":"dave is expired, which somebody did on purpose; the zevra will not reopen it. )"
            R"(Unexpire it yourself first if it should be used"})");
  // An empty argument to -e, seen as the double space, would clear the expiry. No such call may
  // appear for dave.
  EXPECT_EQ(tools().find("usermod -e  -- dave"), std::string::npos);
}

TEST_F(SSHVerbs, Keys) {
  const std::string bad = "EBADARGS: args must name an account and its keys";
  // The name would climb out of the keys directory if it were joined to the path, so it must be
  // refused as an argument.
  EXPECT_EQ(call("core.ssh.keys", R"({"username":"../x","keys":[]})"), bad);
  EXPECT_EQ(call("core.ssh.keys", R"({"username":"alice","keys":"x"})"), bad);
  // carol exists in Linux but has no entry in the record, so the reason comes back in the problems
  // list and no file is written.
  EXPECT_EQ(call("core.ssh.keys", R"({"username":"carol","keys":[")" + kKey + R"("]})"),
            R"({"ok":false,"problems":["the zevra does not manage a Linux account named carol"]})");
  ASSERT_NE(reconcile(kAlice).find("created"), std::string::npos);

  // Four entries: kKey as "one", a blank, kKey2, and kKey again as "again". Two keys should
  // remain.
  const std::string set = R"({"username":"alice","keys":[")" + kKey + R"( one","  ",")" + kKey2 + R"(",")" + kKey +
                          R"( again"]})";
  const std::string answer = call("core.ssh.keys", set, "alice");
  EXPECT_EQ(answer.rfind(R"({"ok":true,"keys":[{"type":"ssh-ed25519")", 0), 0u) << answer;
  // The first copy of kKey wins, so its comment is "one", and the keys keep the order they were
  // sent in.
  EXPECT_EQ(read("etc/ssh/zevra_keys/alice"),
            "# Written by the zevra for alice. Edit on its Accounts page.\n" + kKey + " one\n" + kKey2 + "\n");
  EXPECT_EQ(std::filesystem::status(path("etc/ssh/zevra_keys/alice")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_NE(logText().find("ssh: 2 key(s) set for alice by alice"), std::string::npos);
  // The audit line counts the four entries as sent, while the log line above counts the two kept.
  EXPECT_NE(audit().find(R"("detail":"set 4 SSH key(s) for alice")"), std::string::npos);

  // One damaged entry: nothing is written.
  const std::string before = read("etc/ssh/zevra_keys/alice");
  // The first key is good, yet it must not be written either. "key 2" is the damaged entry's place
  // in the list.
  EXPECT_EQ(call("core.ssh.keys", R"({"username":"alice","keys":[")" + kKey2 + R"(","ssh-ed25519 AAAAC3Nz"]})"),
            R"({"ok":false,"problems":["key 2: the key data is damaged"]})");
  EXPECT_EQ(read("etc/ssh/zevra_keys/alice"), before);
  // The refusal has a "problems" list but no single "problem", and this is what the audit line
  // then says.
  EXPECT_NE(audit().find(R"("result":"declined","detail":"declined without saying why")"), std::string::npos);

  EXPECT_EQ(call("core.ssh.keys", R"({"username":"alice","keys":[]})"), R"({"ok":true,"keys":[]})");
  EXPECT_FALSE(exists("etc/ssh/zevra_keys/alice"));
  // The file is gone by now, so this goes through the case where unlink finds nothing, which still
  // counts as success.
  EXPECT_EQ(call("core.ssh.keys", R"({"username":"alice","keys":[]})"), R"({"ok":true,"keys":[]})");
}

TEST_F(SSHVerbs, Password) {
  const std::string secret = "correct horse battery";
  // Pastes the password into the JSON as it is, so a special character has to be passed in already
  // escaped.
  auto pw = [](const std::string& user, const std::string& password, bool unsynced) {
    return R"({"username":")" + user + R"(","password":")" + password + R"(","only_if_unsynced":)" +
           (unsynced ? "true" : "false") + "}";
  };
  EXPECT_EQ(call("core.ssh.password", pw("Alice", secret, false)), "EBADARGS: not a username");
  // The doubled backslashes put JSON escapes on the wire: "a\\nb" is sent as four characters and
  // decodes to a, a newline and b. The others become a carriage return and a NUL.
  for (const std::string& p : {std::string(""), std::string("a\\nb"), std::string("a\\rb"), std::string("a\\u0000b")}) {
    EXPECT_EQ(call("core.ssh.password", pw("alice", p, false)),
              R"({"ok":false,"problem":"that password cannot be used for a Linux account"})")
        << p;
  }
  // Refused before the record is looked at, since alice has no Linux account yet.
  EXPECT_EQ(call("core.ssh.password", pw("alice", "zevra", false)),
            R"({"ok":false,"problem":"the published password is not copied"})");
  EXPECT_EQ(call("core.ssh.password", pw("carol", secret, false)), R"({"changed":false,"ok":true})");
  ASSERT_NE(reconcile(kAlice).find("created"), std::string::npos);
  // Reads off the calls made by reconcile, so that the comparison below sees only those of the
  // password verb.
  tools();

  EXPECT_EQ(call("core.ssh.password", pw("alice", secret, false), "alice"), R"({"changed":true,"ok":true})");
  EXPECT_EQ(read("chpasswd.in"), "alice:" + secret + "\n");
  // sshd is asked before the password is set, and chpasswd is logged without arguments because the
  // password came on its input.
  EXPECT_EQ(tools(), "sshd -T -C user=alice,host=localhost,addr=127.0.0.1\nchpasswd\n");
  // The password is on record as copied and still set, so the verb answers before it asks sshd;
  // the next line confirms that no tool ran.
  EXPECT_EQ(call("core.ssh.password", pw("alice", secret, true), "alice"), R"({"changed":false,"ok":true})");
  EXPECT_EQ(tools(), "");

  // Locked and enabled again, the password was blanked: it is set again.
  ASSERT_NE(reconcile(R"([{"username":"alice","admin":true,"enabled":false}])").find("locked"), std::string::npos);
  // Locking blanked the password, so the shortcut for a synced one does not apply and the expiry
  // check gives the answer.
  EXPECT_EQ(call("core.ssh.password", pw("alice", secret, true)), R"({"ok":false,"problem":"the account is locked"})");
  ASSERT_NE(reconcile(kAlice).find("enabled"), std::string::npos);
  // Without the old file, finding the right content below proves that chpasswd ran again.
  std::filesystem::remove(path("chpasswd.in"));
  EXPECT_EQ(call("core.ssh.password", pw("alice", secret, true), "alice"), R"({"changed":true,"ok":true})");
  EXPECT_EQ(read("chpasswd.in"), "alice:" + secret + "\n");

  // While sshd would still take passwords nothing is set.
  write("sshd-T", "passwordauthentication yes\n");
  std::filesystem::remove(path("chpasswd.in"));
  // only_if_unsynced is false here, so the synced password does not end the call before sshd is
  // asked.
  const std::string declined = call("core.ssh.password", pw("alice", secret, false));
  EXPECT_EQ(declined.rfind(R"({"ok":false,"problem":"sshd would accept a password for alice -- )", 0), 0u) << declined;
  EXPECT_FALSE(exists("chpasswd.in"));
  EXPECT_NE(logText().find("WARNING: ssh: sshd would accept a password for alice"), std::string::npos);

  // A failing chpasswd is a decline naming it.
  write("sshd-T", read("sshd-T") + "passwordauthentication no\nauthorizedkeysfile " + path("etc/ssh/zevra_keys") + "/%u\n");
  ::setenv("ZEVRA_ACCOUNT_TOOLS_FAIL", "chpasswd", 1);
  EXPECT_EQ(call("core.ssh.password", pw("alice", secret, false)),
            R"({"ok":false,"problem":"chpasswd: chpasswd: failing as the test asked"})");

  const std::string everything = audit() + logText() + read("tools.log");
  EXPECT_EQ(everything.find("horse"), std::string::npos) << everything;
  // Shows that the search for the secret ran over text that did record these calls; an empty text
  // would pass it too.
  EXPECT_NE(everything.find("core.ssh.password"), std::string::npos);
}

// A password that changed here without the Linux account (it came from a
// paired machine, or the broker missed the change) locks the Linux
// password: the old one opens nothing, key logins stay, and the next
// sign-in's password is set even with only_if_unsynced. The audit line
// says what each call did, never "set" when nothing was set.
TEST_F(SSHVerbs, PasswordLockAndWhatTheAuditLineSays) {
  const std::string secret = "correct horse battery";
  auto pw = [&](const std::string& user, bool unsynced) {
    return R"({"username":")" + user + R"(","password":")" + secret + R"(","only_if_unsynced":)" +
           (unsynced ? "true" : "false") + "}";
  };
  auto lock = [](const std::string& user) { return R"({"username":")" + user + "\"}"; };
  auto shadowOf = [&](const std::string& user) {
    // The added newline lets the first line match like the others, and searching from a newline
    // keeps "alice:" from matching inside a longer name.
    const std::string text = "\n" + read("shadow");
    size_t at = text.find("\n" + user + ":");
    if (at == std::string::npos) return std::string();
    // Skips the newline, the name and the colon. With "\nalice:!:" found at 0, that is 0 + 5 + 2 =
    // 7, the place of the "!", and the text up to the next colon is the password field.
    at += user.size() + 2;
    return text.substr(at, text.find(':', at) - at);
  };
  auto lastDetail = [&] {
    const std::string a = audit();
    const size_t at = a.rfind("\"detail\":\"");
    // The searched text is ten characters long, so at + 10 is where the last detail begins; it
    // runs to the next quote.
    return at == std::string::npos ? std::string() : a.substr(at + 10, a.find('"', at + 10) - at - 10);
  };
  ASSERT_NE(reconcile(kAlice).find("created"), std::string::npos);
  // The steps run in order on the same files, each starting from what the one before left. An
  // empty detail is not checked.
  struct Step {
    const char* what;
    std::string verb, args, answer, detail;
  } steps[] = {
      {"an account not kept here", "core.ssh.password.lock", lock("carol"), R"({"changed":false,"ok":true})",
       "no Linux account of carol is kept here; nothing was locked"},
      {"nor set", "core.ssh.password", pw("carol", false), R"({"changed":false,"ok":true})",
       "no Linux account of carol is kept here; nothing was set"},
      {"set", "core.ssh.password", pw("alice", false), R"({"changed":true,"ok":true})",
       "set the Linux password of alice from the zevra's"},
      {"in step already", "core.ssh.password", pw("alice", true), R"({"changed":false,"ok":true})",
       "the Linux password of alice is the zevra's already; nothing was set"},
      {"locked", "core.ssh.password.lock", lock("alice"), R"({"changed":true,"ok":true})",
       "locked the Linux password of alice until its next sign-in on the zevra; key logins still work"},
      {"set by the next sign-in", "core.ssh.password", pw("alice", true), R"({"changed":true,"ok":true})",
       "set the Linux password of alice from the zevra's"},
      {"a name that cannot be one", "core.ssh.password.lock", lock("Alice"), "EBADARGS: not a username", ""},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.verb == "core.ssh.password.lock" && st.args == lock("alice")) {
      // Makes sure the field is not "!" beforehand, so finding it after the call proves that the
      // call put it there.
      ASSERT_NE(shadowOf("alice"), "!");
      tools();
    }
    EXPECT_EQ(call(st.verb, st.args), st.answer);
    if (!st.detail.empty()) {
      EXPECT_EQ(lastDetail(), st.detail);
    }
    if (std::string(st.what) == "locked") {
      // Exactly one tool call: neither the expiry nor the groups may be touched, or key logins
      // would suffer.
      EXPECT_EQ(tools(), "usermod -p ! -- alice\n");
      EXPECT_EQ(shadowOf("alice"), "!");
      // Still a key login: in the SSH group, not expired.
      const std::string state = call("core.ssh.state", R"({"usernames":["alice"]})");
      EXPECT_NE(state.find(R"("expired":false,"sudo":true,"key_only":true,"password_set":false)"), std::string::npos)
          << state;
      // The cleared flag is one of the two things that let the next step set the password despite
      // only_if_unsynced; the blanked field is the other.
      EXPECT_NE(state.find(R"("password_synced":false)"), std::string::npos) << state;
      EXPECT_NE(logText().find("ssh: the Linux password of alice is locked until a sign-in on the zevra brings the new one"),
                std::string::npos);
    }
  }
  EXPECT_EQ(audit().find("horse"), std::string::npos);
}

}  // namespace
}  // namespace zevra::sshaccounts

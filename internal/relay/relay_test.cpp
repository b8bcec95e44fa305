/*
 * Checks the relay client from its smallest parts up to whole connections. The first tests cover
 * the message lines, the line reader over a socket pair, the name rules and the listener. The
 * RelayClient tests then run a real client against a test relay on loopback, with its control loop
 * in a background task. Back-off and silence follow a fake clock that moves when a test advances
 * it, so a test first waits until the client has armed its timer. What the client did is read from
 * the relay's record of lines, the client's status and its log.
 */
#include "internal/relay/relay.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/context/context.h"
#include "internal/base/json/json.h"
#include "internal/base/time/clock.h"
#include "internal/base/tls/tls.h"
#include "internal/fleet/fleet.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"
#include "tests/relay/testrelay.h"

namespace zevra::relay {
namespace {

using base::time::kMillisecond;
using base::time::kSecond;
using testing::HasSubstr;
using testsupport::WaitFor;

constexpr const char* kRelayName = "relay.zevra.test";
constexpr const char* kHome = "home.zevra.test";

TEST(Lines, MembersInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(Line(Hello{"control", "", kHome, false, ""}), "{\"op\":\"control\",\"name\":\"home.zevra.test\"}\n");
  EXPECT_EQ(Line(Hello{"leave", "", "", false, ""}), "{\"op\":\"leave\"}\n");
  EXPECT_EQ(Line(Hello{"join", "ABCD", "a.b", true, "x"}),
            "{\"op\":\"join\",\"code\":\"ABCD\",\"name\":\"a.b\",\"outside\":true,\"id\":\"x\"}\n");
  // A Say carries one message at a time; the fields left at their empty values do not show up in
  // the line.
  EXPECT_EQ(Line(Say{true, "", 0, ""}), "{\"ping\":true}\n");
  EXPECT_EQ(Line(Say{false, "192.0.2.1", 1767229200, ""}), "{\"block\":\"192.0.2.1\",\"until\":1767229200}\n");
  EXPECT_EQ(Line(Say{false, "", 0, "192.0.2.1"}), "{\"unblock\":\"192.0.2.1\"}\n");
  // Members the client does not know are passed over.
  Reply r;
  // Unknown members are tried at both levels, in the Reply itself and in a Peer inside its list.
  ASSERT_TRUE(base::json::Unmarshal(R"({"ok":true,"new":[1,2],"zevras":[{"name":"a.b","fingerprint":"f","x":1}]})", r).ok());
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.zevras.size(), 1u);
  EXPECT_EQ(r.zevras[0], (Peer{"a.b", "f"}));
}

// The line reader over one end of a socket pair.
class LineReader : public testing::Test {
 protected:
  void SetUp() override {
    auto p = http::SocketPair();
    ASSERT_TRUE(p.ok());
    // The test writes raw bytes on one end, and the reader under test owns the other.
    far_ = p->first;
    near_ = lineConn(p->second);
  }
  void send(const std::string& bytes) { ASSERT_TRUE(far_.Write(bytes).ok()); }
  http::Conn far_;
  lineConn near_;
};

TEST_F(LineReader, AWholeBufferIsALineAndOneByteMoreIsTooLong) {
  // 4095 letters and the newline make 4096 bytes, exactly kLineMax.
  send(std::string(kLineMax - 1, 'a') + "\n");
  Result<std::string> line = near_.ReadLine();
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(line->size(), kLineMax - 1);
  // 4096 letters fill the buffer before the newline can be read. The first line has been taken out
  // by then, so the reader starts this one with an empty buffer.
  send(std::string(kLineMax, 'b') + "\n");
  line = near_.ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(base::errors::Is(line.error(), ErrLineTooLong));
  EXPECT_EQ(line.error().message(), "a line too long");
}

TEST_F(LineReader, TheEndBeforeANewlineIsAnError) {
  send("{\"ok\":tr");
  // Ends the stream in the middle of the line, so the reader gets an error and not a wait for more
  // bytes.
  ASSERT_TRUE(far_.CloseWrite().ok());
  EXPECT_FALSE(near_.ReadLine().ok());
}

TEST_F(LineReader, BytesBehindALineReachTheNextReader) {
  // One write carries the line and what follows, so the reader can pick up bytes that are not part
  // of its line. Those have to come out of Release.
  send("{\"ok\":true}\ninner bytes");
  Result<std::string> line = near_.ReadLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"ok\":true}");
  http::Conn rest = near_.Release();
  // Without the end of the stream the loop below would wait for more after "inner bytes".
  ASSERT_TRUE(far_.CloseWrite().ok());
  std::string got;
  char buf[64];
  for (;;) {
    Result<size_t> n = rest.Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "inner bytes");
}

TEST(Names, Table) {
  const std::string label63(63, 'a');
  // Three 63-character labels and one of 58, each with its dot, then
  // "com": 254 in all.
  std::string long254;
  for (int i = 0; i < 3; ++i) long254 += std::string(63, 'b') + ".";
  // 3 times 64 is 192, with 58 letters 250, and ".com" brings it to 254.
  long254 += std::string(58, 'c') + ".com";
  ASSERT_EQ(long254.size(), 254u);
  // Dropping the first letter shortens the first label to 62 and leaves every label within its
  // limit, so the two names differ only in being at or over 253.
  const std::string long253 = long254.substr(1);
  struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"home.lan", true},
      {"a-1.b2.zevra.example", true},
      {label63 + ".com", true},
      {long253, true},
      {long254, false},
      {"home", false},
      {"home.lan.", false},
      {"Home.lan", false},
      {"192.168.1.1", false},
      {"-a.lan", false},
      {"a-.lan", false},
      {"a..lan", false},
      {"a.l2", false},
      {"a.l", false},
      {std::string(64, 'a') + ".com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;

  EXPECT_EQ(CleanName("  Home.Zevra.Example. "), "home.zevra.example");
  // The result still ends in a dot, so cleaning does not turn every input into a valid name.
  EXPECT_EQ(CleanName("home.lan.."), "home.lan.");
  EXPECT_TRUE(ValidName(CleanName(" HOME.lan.")));
  EXPECT_EQ(NormalizeCode("  abcd-efgh ijkl-mnop "), "ABCDEFGHIJKLMNOP");
  // A tab inside the code is kept, unlike the spaces and hyphens in the line above.
  EXPECT_EQ(NormalizeCode("ab\tcd"), "AB\tCD");
}

TEST(Addresses, TextForms) {
  EXPECT_EQ((Addr{"outside", "203.0.113.5:4444", false}).String(), "203.0.113.5:4444");
  EXPECT_EQ((Addr{"site", "far.zevra.test", false}).String(), "relay:far.zevra.test");
  EXPECT_EQ((Addr{"outside", "", true}).String(), "relay:outside");
  EXPECT_EQ((Addr{"site", "", true}).String(), "relay:site");
  EXPECT_EQ((Addr{"outside", "203.0.113.5:4444", false}).HTTP().network, "relay");
  // A listener has no peer, so its address is a local one of the kind "listener".
  Listener l;
  EXPECT_EQ(l.Address().address, "relay:listener");
}

TEST(RelayListener, PutWaitsForAcceptAndClosesOnceClosed) {
  Listener l;
  auto p = http::SocketPair();
  ASSERT_TRUE(p.ok());
  std::atomic<bool> put_done{false};
  std::thread putter([&] {
    l.Put(Conn{p->first, "outside", "203.0.113.5:1"});
    put_done = true;
  });
  Result<http::Conn> got = l.Accept();
  ASSERT_TRUE(got.ok());
  // Put returns once its offer is counted as taken, so this join would hang if Accept did not wake
  // it.
  putter.join();
  EXPECT_TRUE(put_done);
  // A byte sent through the accepted connection arrives at the other end of the pair, which shows
  // that it is the one Put was given.
  ASSERT_TRUE(got->Write("x").ok());
  char c = 0;
  ASSERT_TRUE(p->second.Read(&c, 1).ok());

  ASSERT_TRUE(l.Close().ok());
  // Closing twice is allowed and reports no error.
  ASSERT_TRUE(l.Close().ok());
  Result<http::Conn> after = l.Accept();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(base::errors::Is(after.error(), http::ErrClosed));
  auto q = http::SocketPair();
  ASSERT_TRUE(q.ok());
  // Called on the test's own thread: after the close, Put must return by itself, as nobody will
  // accept.
  l.Put(Conn{q->first, "site", "far.zevra.test"});
  EXPECT_FALSE(q->second.Read(&c, 1).ok()) << "the connection Put was given is closed";
}

TEST(RelayListener, APutWaitingWhenTheListenerClosesClosesItsConnection) {
  Listener l;
  auto p = http::SocketPair();
  ASSERT_TRUE(p.ok());
  // No Accept runs in this test, so the close is the one thing that can let Put go.
  std::thread putter([&] { l.Put(Conn{p->first, "outside", "203.0.113.5:1"}); });
  // Whether the close comes before the Put or while it waits, the
  // connection ends up closed.
  ASSERT_TRUE(l.Close().ok());
  putter.join();
  char c = 0;
  EXPECT_FALSE(p->second.Read(&c, 1).ok());
}

// A client and the test relay on loopback, the relay's certificate from a
// test authority, the client's identity a fleet identity.
class RelayClient : public testing::Test {
 protected:
  void SetUp() override { start(true); }
  void start(bool alpn) {
    auto ca = testrelay::Authority::Make();
    ASSERT_TRUE(ca.ok());
    auto cert = ca->Issue(kRelayName);
    ASSERT_TRUE(cert.ok());
    testrelay::Options o;
    o.cert = *cert;
    o.select_alpn = alpn;
    relay_ = std::make_unique<testrelay::Relay>(o);
    // The relay must be listening before make runs, because make reads its port and address.
    ASSERT_TRUE(relay_->Listen("127.0.0.1:0").ok());
    auto id = fleet::LoadOrCreate(dir_.Path());
    ASSERT_TRUE(id.ok());
    id_ = *id;
    c_ = make(id_, ca->cert);
    ca_ = ca->cert;
  }
  // Builds a client that believes it dials the relay by its DNS name. The fleet identity goes in
  // as the client certificate and the given authority as the only root.
  std::unique_ptr<Client> make(const fleet::Identity& id, const base::crypto::Certificate& ca) {
    auto c = std::make_unique<Client>();
    c->Relay = kRelayName;
    c->Port = relay_->Port();
    c->Identity = id.Cert;
    c->Roots = {ca};
    // Back-off and silence run on this clock; the network deadlines still use the system clock.
    c->Clock = &clock_;
    const std::string at = relay_->Address();
    // Records the address the client asked for, then dials the loopback address instead. The TLS
    // server name stays kRelayName, so the certificate is still checked against that name.
    c->Dial = [this, at](const Context& ctx, std::string_view network, std::string_view address) {
      {
        // Run dials and logs from a background task while the test reads, hence the lock here and
        // in the logger.
        std::lock_guard<std::mutex> lock(mu_);
        dialled_.emplace_back(address);
      }
      return http::Dial(ctx, network, at);
    };
    c->Logger = base::log::Logger("", [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += std::string(line);
    });
    return c;
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  size_t count(const std::string& op) { return relay_->Hellos(op).size(); }

  // Runs the client's control loop until the test ends.
  void run(Client& c, std::string name, std::function<void(const Conn&)> put = nullptr, bool outside = false) {
    // The client is held by reference and must outlive the task; the name and put are copied into
    // it.
    tasks_.Go([this, &c, name, put, outside] {
      c.Run(
          ctx_, [name] { return name; }, [outside] { return outside; },
          [put](const Conn& in) {
            if (put) {
              put(in);
            } else {
              // With no put given, a visitor's connection is closed at once, so it does not
              // linger.
              http::Conn conn = in.conn;
              (void)conn.Close();
            }
          });
    });
  }
  void TearDown() override {
    // Run returns only when its context is done, so the cancel has to come before the wait. Once
    // the tasks have ended, nothing uses the clients, the clock or the log any more, and the
    // members can be destroyed.
    cancel_();
    if (relay_) relay_->Close();
    tasks_.Wait();
  }

  testsupport::TempDir dir_{"relay-client"};
  base::time::FakeClock clock_;
  std::unique_ptr<testrelay::Relay> relay_;
  fleet::Identity id_;
  base::crypto::Certificate ca_;
  std::unique_ptr<Client> c_;
  std::unique_ptr<Client> far_;  // a second machine; outlives the tasks running it
  std::mutex mu_;
  std::vector<std::string> dialled_;
  std::string log_;
  // Members are initialised in the order they are declared, so the pair must stand before the two
  // that are copied from it.
  std::pair<Context, base::context::CancelFunc> made_ = base::context::WithCancel(base::context::Background());
  Context ctx_ = made_.first;
  base::context::CancelFunc cancel_ = made_.second;
  base::sync::TaskGroup tasks_;
};

TEST_F(RelayClient, JoinSendsTheNormalisedCodeAndCleanName) {
  ASSERT_TRUE(c_->Join(ctx_, " abcd-efgh ijkl-mnop ", " Home.Zevra.Test. ").ok());
  EXPECT_THAT(relay_->Hellos("join"),
              testing::ElementsAre(R"({"op":"join","code":"ABCDEFGHIJKLMNOP","name":"home.zevra.test"})"));
  EXPECT_EQ(relay_->Joined(), (std::vector<Peer>{{kHome, id_.Fingerprint}}));
  // One exchange makes one dial, and it asks for the DNS name with the relay's port.
  EXPECT_THAT(dialled_, testing::ElementsAre(std::string(kRelayName) + ":" + relay_->Port()));
  ASSERT_TRUE(c_->Leave(ctx_).ok());
  EXPECT_THAT(relay_->Hellos("leave"), testing::ElementsAre(R"({"op":"leave"})"));
  EXPECT_TRUE(relay_->Joined().empty());
}

TEST_F(RelayClient, RefusalsCarryTheRelaysProblem) {
  // A refusal without a text: Join and Leave go through askReply, which puts its own words in.
  relay_->Refuse("join", "");
  Error err = c_->Join(ctx_, "ABCDEFGHIJKLMNOP", kHome);
  EXPECT_EQ(err.message(), "the relay refused");
  relay_->Refuse("join", "That code was used already.");
  EXPECT_EQ(c_->Join(ctx_, "ABCDEFGHIJKLMNOP", kHome).message(), "That code was used already.");
  relay_->Refuse("leave", "");
  EXPECT_EQ(c_->Leave(ctx_).message(), "the relay refused");
  // Zevras passes the problem on as it is, empty or not.
  relay_->Refuse("zevras", "");
  Result<std::vector<Peer>> list = c_->Zevras(ctx_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "");
  relay_->Refuse("dial", "far.zevra.test is not here");
  EXPECT_EQ(c_->DialZevra(ctx_, "far.zevra.test").error().message(), "far.zevra.test is not here");
}

TEST_F(RelayClient, ZevrasListsTheJoinedMachines) {
  std::vector<Peer> peers = {{kHome, std::string(64, 'a')}, {"far.zevra.test", std::string(64, 'b')}};
  relay_->SetJoined(peers);
  Result<std::vector<Peer>> list = c_->Zevras(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, peers);
  EXPECT_THAT(relay_->Hellos("zevras"), testing::ElementsAre(R"({"op":"zevras"})"));
}

TEST_F(RelayClient, ANameWithAColonIsDialledInBracketsOnPort443) {
  c_->Relay = "fd00::1";
  c_->Port = "";
  std::string asked;
  // Replaces the recording dial with one that fails, so that the address can be checked without a
  // connection. The error comes back from Leave unchanged.
  c_->Dial = [&asked](const Context&, std::string_view, std::string_view address) -> Result<http::Conn> {
    asked = std::string(address);
    return base::errors::New("no route");
  };
  EXPECT_EQ(c_->Leave(ctx_).message(), "no route");
  EXPECT_EQ(asked, "[fd00::1]:443");
}

TEST(RelayWithoutProtocol, IsRefusedBeforeAnyLine) {
  testsupport::TempDir dir("relay-alpn");
  auto ca = testrelay::Authority::Make();
  ASSERT_TRUE(ca.ok());
  testrelay::Options o;
  o.cert = *ca->Issue(kRelayName);
  // The handshake itself succeeds, but no protocol is selected, which is the case connect has to
  // catch.
  o.select_alpn = false;
  testrelay::Relay r(o);
  ASSERT_TRUE(r.Listen("127.0.0.1:0").ok());
  Client c;
  c.Relay = kRelayName;
  c.Port = r.Port();
  c.Identity = fleet::LoadOrCreate(dir.Path())->Cert;
  c.Roots = {ca->cert};
  const std::string at = r.Address();
  c.Dial = [at](const Context& ctx, std::string_view network, std::string_view) { return http::Dial(ctx, network, at); };
  Error err = c.Join(base::context::Background(), "ABCDEFGHIJKLMNOP", kHome);
  EXPECT_EQ(err.message(), std::string(kRelayName) + " is not a zevra relay");
  r.Close();
  // The protocol is checked before the Hello is written, so the join code never left the client.
  EXPECT_TRUE(r.Lines().empty());
}

TEST_F(RelayClient, TheRelaysCertificateMustComeFromTheRoots) {
  auto other = testrelay::Authority::Make();
  ASSERT_TRUE(other.ok());
  // The relay's certificate was issued by the fixture's own authority, which this client no longer
  // accepts. The handshake fails, and so no line reaches the relay.
  c_->Roots = {other->cert};
  EXPECT_FALSE(c_->Leave(ctx_).ok());
  EXPECT_TRUE(relay_->Lines().empty());
}

TEST_F(RelayClient, DialZevraKeepsTheBytesBehindTheReply) {
  // The far machine runs its control loop and, for the site connection,
  // speaks first (a TLS client); the relay puts its first bytes in the
  // write of the Reply, so they sit in the dialler's line reader.
  testsupport::TempDir far_dir("relay-far");
  auto far_id = fleet::LoadOrCreate(far_dir.Path());
  ASSERT_TRUE(far_id.ok());
  far_ = make(*far_id, ca_);
  Client* far = far_.get();
  std::atomic<bool> far_ok{false};
  std::string far_saw;
  run(*far, "far.zevra.test", [&](const Conn& in) {
    auto cfg = std::make_shared<base::tls::ClientConfig>();
    // The TLS roles are the reverse of the dialling: the far machine, which was announced the
    // connection, acts as the client and speaks first, while the dialler below is the server.
    cfg->server_name = "zevra.fleet";
    cfg->insecure_skip_verify = true;
    cfg->certificates = {far_id->Cert};
    cfg->min_version = base::tls::Version::kTLS13;
    // Written before far_ok is set and read after it was seen true, so the atomic also orders
    // access to this plain string.
    far_saw = in.Kind + " " + in.RemoteAddr().String();
    Result<http::Conn> tls = base::tls::Client(ctx_, in.conn, cfg);
    if (!tls.ok()) return;
    char b[5] = {};
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until all five are there
    // or the stream ends.
    while (got < 5) {
      Result<size_t> n = tls->Read(b + got, 5 - got);
      if (!n.ok()) break;
      got += *n;
    }
    far_ok = std::string(b, got) == "hello";
    (void)tls->Close();
  });
  // The far machine must have its control connection before it can be told of a site connection.
  ASSERT_TRUE(WaitFor([&] { return relay_->Controls() == 1; }));
  ASSERT_TRUE(c_->Join(ctx_, "ABCDEFGHIJKLMNOP", kHome).ok());
  // Makes the relay send the far machine's first bytes together with the Reply, which is the case
  // Release exists for.
  relay_->InnerWithReply(true);
  Result<http::Conn> raw = c_->DialZevra(ctx_, " Far.Zevra.Test ");
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_THAT(relay_->Hellos("dial"), testing::ElementsAre(R"({"op":"dial","name":"far.zevra.test"})"));
  auto cfg = std::make_shared<base::tls::ServerConfig>();
  cfg->certificates = {id_.Cert};
  cfg->client_auth = base::tls::ClientAuth::kRequireAnyClientCert;
  cfg->min_version = base::tls::Version::kTLS13;
  // The server needs the complete first message of the TLS client. Had the line reader kept any of
  // it, this handshake would fail.
  Result<http::Conn> tls = base::tls::Server(ctx_, *raw, cfg);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  ASSERT_TRUE(tls->Write("hello").ok());
  EXPECT_TRUE(WaitFor([&] { return far_ok.load(); }));
  EXPECT_EQ(far_saw, "site relay:home.zevra.test");
  (void)tls->Close();
}

TEST_F(RelayClient, RunConnectsAndHandsOverAnOutsideVisitor) {
  base::sync::Channel<Conn> got(1);
  run(*c_, kHome, [&got](const Conn& in) { (void)got.Send(base::context::Background(), in); });
  ASSERT_TRUE(WaitFor([&] { return c_->status().Connected; })) << log();
  Status st = c_->status();
  // The fake clock has not moved since the test began, so the two times are exactly equal.
  EXPECT_EQ(st.Since, clock_.Now().UTC());
  EXPECT_FALSE(st.Outside);
  EXPECT_THAT(relay_->Hellos("control"), testing::ElementsAre(R"({"op":"control","name":"home.zevra.test"})"));
  // The status is set before the line is logged, so being connected does not mean that the log
  // already has it; the test waits for it separately.
  ASSERT_TRUE(WaitFor([&] { return log().find("relay relay.zevra.test: connected (from outside: false)") !=
                                    std::string::npos; }))
      << log();

  Result<http::Conn> visitor = relay_->Visit(kHome, "outside", "203.0.113.5:4444");
  ASSERT_TRUE(visitor.ok()) << visitor.error().message();
  std::optional<Conn> in = got.Recv();
  ASSERT_TRUE(in.has_value());
  // The data connection names the announcement it answers by the id the relay gave it.
  EXPECT_THAT(relay_->Hellos("data"), testing::ElementsAre(R"({"op":"data","id":"o1"})"));
  EXPECT_EQ(in->Kind, "outside");
  // The addresses on the stream come from the announcement and not from the loopback socket
  // beneath it.
  EXPECT_EQ(in->conn.RemoteAddr().address, "203.0.113.5:4444");
  EXPECT_EQ(in->conn.LocalAddr().address, "relay:outside");
  EXPECT_EQ(in->conn.LocalAddr().network, "relay");
  ASSERT_TRUE(visitor->Write("ping").ok());
  char b[4];
  size_t n = 0;
  while (n < 4) {
    Result<size_t> r = in->conn.Read(b + n, 4 - n);
    ASSERT_TRUE(r.ok());
    n += *r;
  }
  EXPECT_EQ(std::string(b, 4), "ping");
}

TEST_F(RelayClient, PingsAreAnsweredAndOtherLinesIgnored) {
  std::atomic<int> puts{0};
  run(*c_, kHome, [&puts](const Conn& in) {
    puts++;
    http::Conn c = in.conn;
    (void)c.Close();
  });
  ASSERT_TRUE(WaitFor([&] { return relay_->Controls() == 1; }));
  // A kind the client does not know is passed over, and the connection stays up.
  ASSERT_TRUE(relay_->SendControl(kHome, R"({"open":"x1","kind":"elsewhere","from":"a"})"));
  // The ping wins over the open in the same line: it is answered, and no data connection is made.
  ASSERT_TRUE(relay_->SendControl(kHome, R"({"ping":true,"open":"x2","kind":"site","from":"b"})"));
  EXPECT_TRUE(relay_->WaitLine([](const std::string& l) { return l == R"({"ping":true})"; }).has_value());
  // A ping asked after both is answered after both were handled.
  ASSERT_TRUE(relay_->SendControl(kHome, R"({"ping":true})"));
  ASSERT_TRUE(WaitFor([&] {
    auto lines = relay_->Lines();
    return std::count(lines.begin(), lines.end(), R"({"ping":true})") == 2;
  }));
  // Had either open been acted on, its data connection would show here or in puts.
  EXPECT_TRUE(relay_->Hellos("data").empty());
  EXPECT_EQ(puts.load(), 0);
  EXPECT_EQ(relay_->Controls(), 1);
}

TEST_F(RelayClient, ALineTooLongDropsTheConnectionWhichIsMadeAgainAtOnce) {
  run(*c_, kHome);
  ASSERT_TRUE(WaitFor([&] { return relay_->Controls() == 1; }));
  // Fills the client's buffer before a newline, so ReadLine fails and Run drops the connection.
  ASSERT_TRUE(relay_->SendControl(kHome, std::string(kLineMax, 'x')));
  // The fake clock is never advanced here, so a second control connection proves that no back-off
  // wait came in between.
  EXPECT_TRUE(WaitFor([&] { return relay_->Controls() == 2; }));
  EXPECT_THAT(log(), HasSubstr("relay relay.zevra.test: disconnected"));
}

TEST_F(RelayClient, SilenceOf180SecondsDropsAndReconnectsAtOnce) {
  run(*c_, kHome);
  ASSERT_TRUE(WaitFor([&] { return relay_->Controls() == 1 && c_->status().Connected; }));
  // The silence timer of the read now under way.
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(179 * kSecond);
  // 179 and 1 add up to kSilence. The clock does not move after that, so the reconnect cannot have
  // waited.
  clock_.Advance(1 * kSecond);
  EXPECT_TRUE(WaitFor([&] { return relay_->Controls() == 2; })) << log();
  EXPECT_THAT(log(), HasSubstr("disconnected"));
}

TEST_F(RelayClient, FailedConnectsWait2Then4Then8AndAKickRetriesAtOnce) {
  relay_->Refuse("control", "the relay is full");
  run(*c_, kHome);
  // Whether the wait after attempt n is exactly d: not over a moment
  // before, over at d. The timer fires inside Advance, and the attempt it
  // lets go is heard by the relay before the next wait is armed, so the
  // wait counted and the attempts heard tell the two apart.
  auto waits = [&](size_t attempts, base::time::Duration d) {
    EXPECT_TRUE(WaitFor([&] { return count("control") == attempts; }));
    // One timer waiting means that the failed attempt is over and its back-off has begun.
    EXPECT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(d - kMillisecond);
    // A timer still waiting one millisecond before d shows that the wait is not shorter than d.
    EXPECT_EQ(clock_.Waiting(), 1u) << "the wait after attempt " << attempts << " is longer";
    EXPECT_EQ(count("control"), attempts);
    clock_.Advance(kMillisecond);
    EXPECT_TRUE(WaitFor([&] { return count("control") == attempts + 1; }))
        << "the wait after attempt " << attempts << " is " << d.String();
  };
  waits(1, 2 * kSecond);
  waits(2, 4 * kSecond);
  ASSERT_TRUE(WaitFor([&] { return count("control") == 3; }));
  ASSERT_TRUE(clock_.BlockUntil(1));
  // Five of the eight seconds after the third attempt pass, so the fourth attempt comes from the
  // kick and not from the timer.
  clock_.Advance(5 * kSecond);
  c_->Kick();
  // The kick also starts the back-off over: without that the wait here would be 16 seconds.
  waits(4, 2 * kSecond);
  EXPECT_EQ(c_->status().Problem, "the relay is full");
  EXPECT_FALSE(c_->status().Connected);
  // A relay that stays down is logged once.
  std::string l = log();
  size_t first = l.find("relay relay.zevra.test: the relay is full");
  ASSERT_NE(first, std::string::npos) << l;
  // Looks behind the end of the first such log line; the later attempts failed with the same text
  // and must not have been logged.
  EXPECT_EQ(l.find("the relay is full", l.find('\n', first)), std::string::npos) << l;
}

TEST_F(RelayClient, BlocksStillRunningArePassedAgainAfterAReconnect) {
  // Asked before any connection: sent once connected.
  const int64_t early_end = clock_.Now().Add(30 * kSecond).Unix();
  // There is no connection yet, so this block is only stored, and Run sends it after its first
  // Reply.
  c_->Block("198.51.100.9", clock_.Now().Add(30 * kSecond));
  run(*c_, kHome);
  ASSERT_TRUE(WaitFor([&] { return c_->status().Connected; }));
  const int64_t long_end = clock_.Now().Add(base::time::kHour).Unix();
  const int64_t short_end = clock_.Now().Add(60 * kSecond).Unix();
  c_->Block("198.51.100.1", clock_.Now().Add(base::time::kHour));
  c_->Block("198.51.100.2", clock_.Now().Add(60 * kSecond));
  const std::string long_line = "{\"block\":\"198.51.100.1\",\"until\":" + std::to_string(long_end) + "}";
  const std::string short_line = "{\"block\":\"198.51.100.2\",\"until\":" + std::to_string(short_end) + "}";
  // The long block was asked first, and the lines arrive in order, so once the short one is seen
  // the long one must be there too.
  ASSERT_TRUE(relay_->WaitLine([&](const std::string& l) { return l == short_line; }).has_value());
  auto lines = relay_->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), long_line), 1);
  c_->Unblock("198.51.100.2");
  ASSERT_TRUE(relay_->WaitLine([](const std::string& l) { return l == R"({"unblock":"198.51.100.2"})"; }));
  // The clock has not moved, so the end is the same second and the relay gets an identical line,
  // now for the second time.
  c_->Block("198.51.100.2", clock_.Now().Add(60 * kSecond));
  ASSERT_TRUE(WaitFor([&] {
    auto l = relay_->Lines();
    return std::count(l.begin(), l.end(), short_line) == 2;
  }));
  // Two minutes later the short block has ended, and so has the one
  // asked before the first connection; a reconnect sends only the long
  // one again.
  clock_.Advance(120 * kSecond);
  relay_->Drop(kHome);
  ASSERT_TRUE(WaitFor([&] {
    auto l = relay_->Lines();
    return std::count(l.begin(), l.end(), long_line) == 2;
  }));
  ASSERT_TRUE(WaitFor([&] { return c_->status().Connected; }));
  lines = relay_->Lines();
  // Still two, the ones sent before the drop: the ended block was not passed on again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), short_line), 2);
  // Its one line is from the first connect.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "{\"block\":\"198.51.100.9\",\"until\":" + std::to_string(early_end) + "}"),
            1);
}

TEST_F(RelayClient, OutsideHeldIsReportedAndAKickReconnects) {
  relay_->Hold("The name does not point at the relay yet.");
  // Atomic because Run asks for it from its own task.
  std::atomic<bool> outside{true};
  tasks_.Go([&] {
    c_->Run(
        ctx_, [] { return std::string(kHome); }, [&outside] { return outside.load(); }, [](const Conn&) {});
  });
  ASSERT_TRUE(WaitFor([&] { return c_->status().Connected; }));
  Status st = c_->status();
  // Asking for outside is not enough: as long as the relay gives a reason for holding it, Outside
  // stays false and the reason is in Held.
  EXPECT_FALSE(st.Outside);
  EXPECT_EQ(st.Held, "The name does not point at the relay yet.");
  EXPECT_THAT(relay_->Hellos("control"),
              testing::ElementsAre(R"({"op":"control","name":"home.zevra.test","outside":true})"));
  // Lifted before the kick, so that the Reply to the new control connection already comes without
  // a reason.
  relay_->Hold("");
  c_->Kick();
  // Connected alone could still be the state of the old connection, so the second control
  // connection is waited for as well.
  ASSERT_TRUE(WaitFor([&] { return relay_->Controls() == 2 && c_->status().Connected; }));
  EXPECT_TRUE(c_->status().Outside);
  EXPECT_TRUE(c_->status().Held.empty());
}

}  // namespace
}  // namespace zevra::relay

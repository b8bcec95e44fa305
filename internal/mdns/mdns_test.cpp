/*
 * Drives the responder through a fake socket, a fake clock and a made-up interface list, so no
 * test touches the network or waits out real seconds. Run works on its own thread and writes into
 * a Wire shared with the test, which reads back the decoded datagrams. Most tests call handle
 * directly from the test thread, so a reply is already on the wire when the call returns and
 * silence can be checked at once. What the responder's thread sends by itself has to be waited for
 * instead. Tests call start() first, which leaves the wire empty, and the fixture's destructor
 * stops the thread.
 */
#include "internal/mdns/mdns.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/net/net.h"
#include "internal/testsupport/wait.h"

namespace zevra::mdns {
namespace {

using base::net::IP;
using base::net::kFlagLoopback;
using base::net::kFlagMulticast;
using base::net::kFlagUp;
using base::net::Prefix;
using namespace std::chrono_literals;

struct Sent {
  message msg;
  UDPAddr to;
  int via = 0;  // the outgoing interface chosen for it (multicast only)
};

// What the fake socket saw, shared with the test.
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  std::vector<int> joins, leaves;
  std::deque<base::net::Datagram> in;
  // Holds the interface last chosen until the next write uses it up, so a send that chose none is
  // recorded with 0.
  int via = 0;
  bool closed = false;

  // Hands over what was sent and empties the list, so the next count starts from zero.
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(sent, {});
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return sent.size();
  }
};

class FakeConn : public PacketConn {
 public:
  explicit FakeConn(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  // Ignores the timeout asked for and waits at most 20 ms of real time, since the fake clock does
  // not move this wait. Datagrams still queued are handed out even after Close; with none left, a
  // closed socket reports a time-out at once.
  Result<base::net::Datagram> Read(size_t, Duration) override {
    std::unique_lock<std::mutex> lock(w_->mu);
    w_->cv.wait_for(lock, 20ms, [&] { return !w_->in.empty() || w_->closed; });
    if (w_->in.empty()) return base::net::ErrTimeout;
    base::net::Datagram d = w_->in.front();
    w_->in.pop_front();
    return d;
  }
  Error Join(int i) override {
    std::lock_guard<std::mutex> lock(w_->mu);
    w_->joins.push_back(i);
    return Error();
  }
  Error Leave(int i) override {
    std::lock_guard<std::mutex> lock(w_->mu);
    w_->leaves.push_back(i);
    return Error();
  }
  Error SetMulticastInterface(int i) override {
    std::lock_guard<std::mutex> lock(w_->mu);
    w_->via = i;
    return Error();
  }
  Error WriteTo(std::string_view data, const UDPAddr& to) override {
    Result<message> m = unpack(data);
    std::lock_guard<std::mutex> lock(w_->mu);
    // Bytes that do not decode are still counted, as an empty message, so a test sees the send and
    // then fails on its contents.
    w_->sent.push_back({m.ok() ? *m : message{}, to, w_->via});
    w_->via = 0;
    w_->cv.notify_all();
    return Error();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(w_->mu);
    w_->closed = true;
    w_->cv.notify_all();
  }

 private:
  std::shared_ptr<Wire> w_;
};

// An empty addr makes an interface without addresses; any other must be a valid prefix, because
// the parse result is dereferenced unchecked.
Interface iface(int index, std::string name, std::string addr, unsigned flags = kFlagUp | kFlagMulticast) {
  Interface i;
  i.Index = index;
  i.Name = std::move(name);
  i.Flags = flags;
  if (!addr.empty()) i.Addrs.push_back(*Prefix::Parse(addr));
  return i;
}

const std::string kOwnFP(64, 'a');
const UDPAddr kGroup{*IP::Parse("224.0.0.251"), 5353};

class Responder : public testing::Test {
 protected:
  Responder() {
    // Only eth0 gets joined: lo is a loopback and the allow function below refuses names starting
    // with "veth". Tests rely on the order too, as ifs_[1] is eth0 wherever a datagram needs an
    // interface.
    ifs_ = {iface(1, "lo", "127.0.0.1/8", kFlagUp | kFlagLoopback | kFlagMulticast), iface(2, "eth0", "192.168.1.10/24"),
            iface(3, "veth9", "10.1.1.1/24")};
    // The instance is in mixed case on purpose: the queries below ask for "box-3fa9" and must
    // still match.
    Announce self{"Box-3FA9", 8443, {{"v", "1"}, {"name", "box"}, {"fp", kOwnFP}, {"ver", "1.0"}, {"mods", ""}}};
    m_ = std::make_unique<MDNS>(
        self, [](const Interface& i) { return i.Name.rfind("veth", 0) != 0; }, [this] { changes_++; });
    // The clock, the interface list and the socket factory have to be in place before start(),
    // because Run reads them on another thread.
    m_->clock = &clock_;
    m_->interfaces = [this]() -> Result<std::vector<Interface>> {
      std::lock_guard<std::mutex> lock(ifs_mu_);
      return ifs_;
    };
    m_->listen = [this]() -> Result<std::unique_ptr<PacketConn>> {
      return std::unique_ptr<PacketConn>(std::make_unique<FakeConn>(wire_));
    };
  }
  ~Responder() override { stop(); }

  // Runs the responder up to its second announcement, then forgets what
  // it sent on the way.
  void start() {
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    cancel_ = cancel;
    // The init-capture gives the thread a context of its own; a structured binding cannot be
    // captured by plain name in C++17.
    runner_ = std::thread([this, ctx = ctx] { EXPECT_TRUE(m_->Run(ctx).ok()); });
    size_t joined = joinedCount();
    // Each joined interface gets two datagrams before the clock moves and a third one second
    // later. With eth0 alone that means waiting for 2, advancing, then waiting for 3. The clock
    // may only be advanced once the responder is waiting on it, hence BlockUntil.
    ASSERT_TRUE(testsupport::WaitFor([&] { return wire_->count() >= 2 * joined; }));
    ASSERT_TRUE(clock_.BlockUntil(2));
    clock_.Advance(base::time::kSecond);
    ASSERT_TRUE(testsupport::WaitFor([&] { return wire_->count() >= 3 * joined; }));
    wire_->take();
  }
  // Does nothing when the thread was never started or is already joined, so a test may stop early
  // and the destructor can still call it. The join has to come before the members go, as the
  // thread uses them and destroying a joinable std::thread ends the program.
  void stop() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }
  // Repeats the fixture's own joining rule: up, not a loopback, not refused by allow. It reads
  // ifs_ without the lock, which works because only the test thread ever writes it.
  size_t joinedCount() {
    size_t n = 0;
    for (const Interface& i : ifs_) {
      if ((i.Flags & kFlagUp) && !(i.Flags & kFlagLoopback) && i.Name.rfind("veth", 0) != 0) n++;
    }
    return n;
  }
  void setIfaces(std::vector<Interface> v) {
    std::lock_guard<std::mutex> lock(ifs_mu_);
    ifs_ = std::move(v);
  }
  // Feeds a question straight to handle as if heard on eth0. Source port 5353 marks an mDNS peer;
  // any other port marks a plain DNS client, which is answered directly with its id and question
  // repeated.
  void query(const std::string& name, uint16_t type, bool qu, const std::string& from, uint16_t port = 5353,
             uint16_t id = 0) {
    message q;
    q.id = id;
    q.questions = {question{name, type, qu}};
    m_->handle(q.pack(), UDPAddr{*IP::Parse(from), port}, ifs_[1]);
  }

  // Declared before m_, which keeps a pointer to it, so that it is destroyed after m_.
  base::time::FakeClock clock_;
  std::mutex ifs_mu_;
  std::vector<Interface> ifs_;
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  std::unique_ptr<MDNS> m_;
  // Atomic because the change callback may run on the responder's thread while a test reads the
  // count.
  std::atomic<int> changes_{0};
  std::thread runner_;
  base::context::CancelFunc cancel_;
};

std::vector<uint16_t> types(const message& m) {
  std::vector<uint16_t> out;
  for (const record& r : m.answers) out.push_back(r.rtype);
  return out;
}

// The limit is kept per asker, so each new rule is tried from a fresh address; otherwise the
// silence of the limiter could pass for the rule under test.
TEST_F(Responder, AnswersOncePerSecondByTheRulesOfEachAsker) {
  start();
  const std::vector<uint16_t> full = {kTypePTR, kTypeSRV, kTypeTXT, kTypeA};
  query("_zevra._tcp.local.", kTypePTR, false, "192.168.1.20");
  std::vector<Sent> s = wire_->take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].to.String(), kGroup.String());
  EXPECT_EQ(s[0].via, 2);
  EXPECT_EQ(s[0].msg.id, 0);
  EXPECT_TRUE(s[0].msg.questions.empty());
  EXPECT_EQ(types(s[0].msg), full);
  EXPECT_EQ(s[0].msg.answers[3].ip->String(), "192.168.1.10");
  query("_zevra._tcp.local.", kTypePTR, false, "192.168.1.20");
  EXPECT_EQ(wire_->count(), 0u) << "a second reply within the second";
  clock_.Advance(base::time::kSecond);
  query("_zevra._tcp.local.", kTypePTR, false, "192.168.1.20");
  EXPECT_EQ(wire_->count(), 1u);
  wire_->take();

  query("_zevra._tcp.local.", kTypePTR, true, "10.9.9.9");
  EXPECT_EQ(wire_->count(), 0u) << "a unicast reply off the link";
  query("_zevra._tcp.local.", kTypePTR, true, "192.168.1.21");
  s = wire_->take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].to.String(), "192.168.1.21:5353");

  query("box-3fa9._zevra._tcp.local.", kTypeSRV, false, "192.168.1.22", 5454, 0x4242);
  s = wire_->take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].to.String(), "192.168.1.22:5454");
  EXPECT_EQ(s[0].msg.id, 0x4242);
  ASSERT_EQ(s[0].msg.questions.size(), 1u);
  EXPECT_EQ(s[0].msg.questions[0].name, "box-3fa9._zevra._tcp.local.");
  // Records for a plain DNS client carry at most 10 seconds of TTL and no cache-flush bit, which
  // has a meaning only between mDNS peers.
  for (const record& r : s[0].msg.answers) {
    EXPECT_LE(r.ttl, 10u);
    EXPECT_FALSE(r.flush);
  }
  // A new id does not make a new asker: the same address and port within the same second stay
  // unanswered.
  query("box-3fa9._zevra._tcp.local.", kTypeSRV, false, "192.168.1.22", 5454, 0x4243);
  EXPECT_EQ(wire_->count(), 0u);

  // Asking for the host name alone still brings the full set, from the pointer to the address.
  query("box-3fa9.local.", kTypeA, false, "192.168.1.30", 5454);
  s = wire_->take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(types(s[0].msg), full);
  query("_smb._tcp.local.", kTypePTR, false, "192.168.1.31", 5454);
  EXPECT_EQ(wire_->count(), 0u) << "a question for nothing of ours";
}

TEST_F(Responder, ListsItsServiceTypesToABrowserOfEveryType) {
  // Two of the three services share a type, so the list expected below names "_smb._tcp.local."
  // once, after the machine's own type and in the order given here.
  m_->SetServices({{"_smb._tcp.local.", "Box", 445, {}},
                   {"_device-info._tcp.local.", "Box", 0, {}},
                   {"_smb._tcp.local.", "Box-Two", 446, {}}});
  start();
  auto pointers = [](const message& m) {
    std::vector<std::string> out;
    for (const record& r : m.answers) {
      if (r.name != "_services._dns-sd._udp.local.") continue;
      EXPECT_EQ(r.rtype, kTypePTR);
      EXPECT_FALSE(r.flush) << "a shared record";
      out.push_back(r.target + " " + std::to_string(r.ttl));
    }
    return out;
  };
  const std::vector<std::string> offered = {"_zevra._tcp.local. 4500", "_smb._tcp.local. 4500",
                                            "_device-info._tcp.local. 4500"};
  for (uint16_t type : {kTypePTR, kTypeAny}) {
    // The same asker comes back in each round, so the clock must pass the one-second limit in
    // between.
    clock_.Advance(base::time::kSecond);
    query("_services._dns-sd._udp.local.", type, false, "192.168.1.20");
    std::vector<Sent> s = wire_->take();
    ASSERT_EQ(s.size(), 1u) << type;
    EXPECT_EQ(s[0].to.String(), kGroup.String());
    EXPECT_EQ(pointers(s[0].msg), offered);
  }
  // A plain DNS client gets them too, with its short TTLs.
  query("_services._dns-sd._udp.local.", kTypePTR, false, "192.168.1.22", 5454, 0x77);
  std::vector<Sent> s = wire_->take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].msg.id, 0x77);
  EXPECT_EQ(pointers(s[0].msg),
            (std::vector<std::string>{"_zevra._tcp.local. 10", "_smb._tcp.local. 10", "_device-info._tcp.local. 10"}));

  // Only a browse of the types lists them; other types of question about
  // the name are not ours.
  clock_.Advance(base::time::kSecond);
  query("_zevra._tcp.local.", kTypePTR, false, "192.168.1.20");
  s = wire_->take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(pointers(s[0].msg).empty());
  // Moves past the limit first, so that the silence can only be due to the TXT question.
  clock_.Advance(base::time::kSecond);
  query("_services._dns-sd._udp.local.", kTypeTXT, false, "192.168.1.20");
  EXPECT_EQ(wire_->count(), 0u);
}

// Builds what another machine would multicast. Only the SRV record's TTL varies, and the tests use
// it to set how long a finding lives; the pointer and the TXT stay at 4500. The port 443 set here
// reappears in the finding's Addr.
std::string announcement(const std::string& inst, const std::string& fp, const std::string& ver, uint32_t srv_ttl,
                         const std::string& mods = "net,nas") {
  message m;
  m.response = true;
  record ptr;
  ptr.name = "_zevra._tcp.local.";
  ptr.rtype = kTypePTR;
  ptr.ttl = 4500;
  ptr.target = inst + "._zevra._tcp.local.";
  record srv;
  srv.name = ptr.target;
  srv.rtype = kTypeSRV;
  srv.ttl = srv_ttl;
  srv.port = 443;
  srv.target = inst + ".local.";
  record txt;
  txt.name = ptr.target;
  txt.rtype = kTypeTXT;
  txt.ttl = 4500;
  txt.txt = {{"name", inst}, {"fp", fp}, {"ver", ver}, {"mods", mods}};
  m.answers = {ptr, srv, txt};
  return m.pack();
}

// The same pointer as in an announcement but with no TTL set; in mDNS a TTL of zero withdraws the
// record.
std::string goodbye(const std::string& inst) {
  message m;
  m.response = true;
  record ptr;
  ptr.name = "_zevra._tcp.local.";
  ptr.rtype = kTypePTR;
  ptr.target = inst + "._zevra._tcp.local.";
  m.answers = {ptr};
  return m.pack();
}

TEST_F(Responder, KeepsWhatItHears) {
  start();
  const UDPAddr from{*IP::Parse("192.168.1.40"), 5353};
  const std::string fp(64, 'b');
  // None of these three may be kept: the first bears our own fingerprint, the second a fingerprint
  // in upper case, the third our own instance name.
  m_->handle(announcement("other", kOwnFP, "1.0", 120), from, ifs_[1]);
  m_->handle(announcement("upper", std::string(64, 'B'), "1.0", 120), from, ifs_[1]);
  m_->handle(announcement("box-3fa9", fp, "1.0", 120), from, ifs_[1]);  // our own instance name
  EXPECT_TRUE(m_->Found().empty());
  EXPECT_EQ(changes_, 0);

  // The SRV record claims 4500 seconds, but the finding is capped at 120: it is still there after
  // 119 and gone at 121.
  m_->handle(announcement("peer", fp, "1.0", 4500), from, ifs_[1]);
  std::vector<mdns::Found> f = m_->Found();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Instance, "peer");
  EXPECT_EQ(f[0].Addr, "192.168.1.40:443");
  EXPECT_EQ(f[0].Iface, "eth0");
  EXPECT_EQ(f[0].Modules, (std::vector<std::string>{"net", "nas"}));
  EXPECT_EQ(changes_, 1);
  m_->handle(announcement("peer", fp, "1.0", 4500), from, ifs_[1]);
  EXPECT_EQ(changes_, 1) << "the same announcement again";
  m_->handle(announcement("peer", fp, "1.1", 4500), from, ifs_[1]);
  EXPECT_EQ(changes_, 2);
  clock_.Advance(119 * base::time::kSecond);
  EXPECT_EQ(m_->Found().size(), 1u);
  clock_.Advance(2 * base::time::kSecond);
  EXPECT_TRUE(m_->Found().empty()) << "a finding lives at most 120 s";

  // An empty "mods" value must read as no modules announced, not as a list holding one empty name.
  m_->handle(announcement("peer", fp, "1.1", 120, ""), from, ifs_[1]);
  f = m_->Found();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].Modules.has_value());
  // Taken afresh because the expiry and the new announcement above may have moved the count; only
  // the step caused by the goodbye is checked.
  int before = changes_;
  m_->handle(goodbye("peer"), from, ifs_[1]);
  EXPECT_TRUE(m_->Found().empty());
  EXPECT_EQ(changes_, before + 1);
}

// A machine without an address answers from 0.0.0.0; that, a loopback or
// a group address is no way to reach it: it is found, without an address.
TEST_F(Responder, AnAnswerFromNoUsableSourceGivesNoAddress) {
  start();
  const std::string fp(64, 'b');
  const struct {
    const char* from;
    std::string addr;
  } cases[] = {
      {"0.0.0.0", ""},
      {"127.0.0.1", ""},
      {"::", ""},
      {"::1", ""},
      {"224.0.0.251", ""},
      {"ff02::fb", ""},
      {"::ffff:0.0.0.0", ""},
      {"192.168.1.41", "192.168.1.41:443"},
      {"fe80::1", "[fe80::1]:443"},
  };
  for (const auto& c : cases) {
    // Instance and fingerprint stay the same in each round, so every announcement updates the one
    // finding and the size stays 1 while Addr changes.
    m_->handle(announcement("peer", fp, "1.0", 120), UDPAddr{*IP::Parse(c.from), 5353}, ifs_[1]);
    std::vector<mdns::Found> f = m_->Found();
    ASSERT_EQ(f.size(), 1u) << c.from;
    EXPECT_EQ(f[0].Addr, c.addr) << c.from;
  }
}

TEST_F(Responder, HoldsAtMostSixtyFourFindings) {
  start();
  const UDPAddr from{*IP::Parse("192.168.1.40"), 5353};
  // Gives each machine a distinct fingerprint of 64 lower-case hex digits: 62 times 'c', then i in
  // two digits, so 17 ends in "11" and 64 in "40".
  auto fp = [](int i) {
    std::string s = std::string(62, 'c');
    s += "0123456789abcdef"[i / 16];
    s += "0123456789abcdef"[i % 16];
    return s;
  };
  for (int i = 0; i < 64; ++i) m_->handle(announcement("m" + std::to_string(i), fp(i), "1", 60), from, ifs_[1]);
  // The 65th machine must not make the table grow. Once the first 64, with their TTL of 60, have
  // run out at 61 seconds, the same announcement finds room.
  m_->handle(announcement("late", fp(64), "1", 120), from, ifs_[1]);
  EXPECT_EQ(m_->Found().size(), 64u);
  clock_.Advance(61 * base::time::kSecond);
  m_->handle(announcement("late", fp(64), "1", 120), from, ifs_[1]);
  std::vector<mdns::Found> f = m_->Found();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Instance, "late");
}

TEST_F(Responder, AnnouncesChangesAndSaysGoodbye) {
  // Added before start(), so it is joined from the beginning and every announcement below goes out
  // twice, by interface 2 and then 4.
  ifs_.push_back(iface(4, "eth1", "192.168.2.10/24"));
  start();
  m_->SetTXT({{"v", "1"}, {"name", "box"}, {"fp", kOwnFP}, {"ver", "1.0"}, {"mods", ""}});
  EXPECT_EQ(wire_->count(), 0u);
  m_->SetTXT({{"v", "1"}, {"name", "box"}, {"fp", kOwnFP}, {"ver", "1.0"}, {"mods", "net"}});
  std::vector<Sent> s = wire_->take();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].via, 2);
  EXPECT_EQ(s[1].via, 4);
  EXPECT_EQ(s[0].msg.answers[2].txt["mods"], "net");

  Service smb{"_smb._tcp.local.", "Box", 445, {}};
  Service info{"_device-info._tcp.local.", "Box", 0, {{"model", "MacSamba"}}};
  m_->SetServices({smb, info});
  s = wire_->take();
  ASSERT_EQ(s.size(), 2u);
  // Three records for the machine's own service, three for each of the two extra ones, and one
  // address record: ten in all.
  EXPECT_EQ(s[0].msg.answers.size(), 3u + 6u + 1u);
  m_->SetServices({smb});
  s = wire_->take();
  // Two goodbyes come first, one per interface, then two announcements of what remains. The
  // goodbye holds only the dropped service's three records; the address record is left out because
  // the machine keeps its address.
  ASSERT_EQ(s.size(), 4u);
  for (int i : {0, 1}) {
    ASSERT_EQ(s[i].msg.answers.size(), 3u);
    EXPECT_EQ(s[i].msg.answers[0].name, "_device-info._tcp.local.");
    for (const record& r : s[i].msg.answers) EXPECT_EQ(r.ttl, 0u);
  }
  EXPECT_EQ(s[2].msg.answers.size(), 3u + 3u + 1u);

  // Stopping withdraws everything, the address record included. Afterwards there is no socket, so
  // Query and SetTXT must send nothing.
  stop();
  s = wire_->take();
  ASSERT_EQ(s.size(), 2u);
  for (const Sent& g : s) {
    EXPECT_EQ(g.msg.answers.size(), 3u + 3u + 1u);
    for (const record& r : g.msg.answers) EXPECT_EQ(r.ttl, 0u);
  }
  m_->Query();
  m_->SetTXT({{"v", "2"}});
  EXPECT_EQ(wire_->count(), 0u);
}

TEST_F(Responder, RejoinsEveryThirtySeconds) {
  start();
  {
    std::lock_guard<std::mutex> lock(wire_->mu);
    EXPECT_EQ(wire_->joins, std::vector<int>{2});
  }
  // A datagram from an interface that is not joined is dropped; one from
  // a joined interface is answered.
  message q;
  q.questions = {question{"_zevra._tcp.local.", kTypePTR, false}};
  {
    std::lock_guard<std::mutex> lock(wire_->mu);
    // The datagram to be dropped goes in first: once the second has been answered, the first has
    // surely been read, and a wrong reply to it would show in the count.
    wire_->in.push_back({q.pack(), UDPAddr{*IP::Parse("10.1.1.2"), 5353}, 3});
    wire_->in.push_back({q.pack(), UDPAddr{*IP::Parse("192.168.1.20"), 5353}, 2});
    wire_->cv.notify_all();
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return wire_->count() >= 1; }));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard<std::mutex> lock(wire_->mu);
    return wire_->in.empty();
  }));
  std::vector<Sent> s = wire_->take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].via, 2);

  std::vector<Interface> next = ifs_;
  next[1].Flags = 0;  // eth0 went down
  next.push_back(iface(5, "eth2", "192.168.5.1/24"));
  setIfaces(next);
  // The rejoin ticks thirty seconds after the start, and start() has
  // already moved the clock one second on.
  clock_.Advance(28 * base::time::kSecond);
  EXPECT_EQ(wire_->count(), 0u);
  clock_.Advance(base::time::kSecond);
  ASSERT_TRUE(testsupport::WaitFor([&] { return wire_->count() >= 1; }));
  s = wire_->take();
  // Only the newly joined eth2 is announced on; eth0 is down and is left instead.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].via, 5);
  // Held to the end of the test body and released before the fixture's destructor stops the
  // responder, whose goodbyes need the same mutex.
  std::lock_guard<std::mutex> lock(wire_->mu);
  EXPECT_EQ(wire_->joins, (std::vector<int>{2, 5}));
  EXPECT_EQ(wire_->leaves, std::vector<int>{2});
}

}  // namespace
}  // namespace zevra::mdns

/*
 * Announces this machine's services by mDNS, answers queries for them and keeps a table of the
 * machines it hears. Run opens the socket, joins the interfaces, starts a reader and a rejoin
 * task, announces, and sends a goodbye when its context ends. The reader passes datagrams to
 * handle, which sends responses to note and queries to answer. mu_ guards the texts, the extra
 * services, the socket pointer, the found table and the reply times; methods copy what they need
 * under it and send after releasing it. The setters may be called before Run, which then announces
 * what they stored.
 */
#include "internal/mdns/mdns.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/json/time_codec.h"
#include "internal/base/net/addr.h"
#include "internal/base/net/net.h"
#include "internal/base/sync/sync.h"

namespace zevra::mdns {

namespace {

constexpr const char kInstSuffix[] = "._zevra._tcp.local.";
// The name a browser asks for every service type on the link (DNS-SD's
// service type enumeration).
constexpr const char kServiceTypes[] = "_services._dns-sd._udp.local.";
// How long the shared records (pointers, texts) live in a cache.
constexpr uint32_t kSharedTTL = 4500;
constexpr size_t kMaxFound = 64;
constexpr size_t kMaxReplied = 1024;
constexpr uint32_t kLegacyTTLCap = 10;
constexpr Duration kRejoinEvery = 30 * base::time::kSecond;
constexpr size_t kReadBuffer = 9000;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Uppercase digits fail too: unpack lowers the keys of a TXT record, not its values.
bool isFingerprint(const std::string& fp) {
  return fp.size() == 64 && fp.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool multicast(const base::net::IP& ip) { return ip.Has4() && (ip.As4()[0] & 0xf0) == 0xe0; }

record rec(std::string name, uint16_t type, bool flush, uint32_t ttl) {
  record r;
  r.name = std::move(name);
  r.rtype = type;
  r.flush = flush;
  r.ttl = ttl;
  return r;
}

// Type goes in as given, so it has to be lowercase already to equal the names unpack returns.
std::string instanceName(const Service& s) { return lower(s.Instance) + "." + s.Type; }

// Appends the chain a browser follows: type to instance, instance to host and port, and the texts.
// The pointer goes without the flush bit because other machines own pointers under the same type
// name, and a flush would drop theirs from caches.
void serviceRecords(std::vector<record>& out, const std::string& type, const std::string& inst,
                    const std::string& host, int port, const std::map<std::string, std::string>& txt) {
  record ptr = rec(type, kTypePTR, false, kSharedTTL);
  ptr.target = inst;
  record srv = rec(inst, kTypeSRV, true, 120);
  srv.port = static_cast<uint16_t>(port);
  srv.target = host;
  record t = rec(inst, kTypeTXT, true, kSharedTTL);
  t.txt = txt;
  out.push_back(std::move(ptr));
  out.push_back(std::move(srv));
  out.push_back(std::move(t));
}

// Waits d on clock, or until ctx ends; false when ctx ended.
bool sleepOn(base::time::Clock& clock, const Context& ctx, Duration d) {
  base::sync::Kick k;
  base::time::Timer t = clock.After(d, [k]() mutable { k.Signal(); });
  bool slept = k.Wait(ctx);
  t.Stop();
  return slept;
}

class realConn : public PacketConn {
 public:
  explicit realConn(base::net::MulticastUDP s) : s_(std::move(s)) {}
  Result<base::net::Datagram> Read(size_t max, Duration timeout) override { return s_.Read(max, timeout); }
  Error Join(int ifindex) override { return s_.Join(group(), ifindex); }
  Error Leave(int ifindex) override { return s_.Leave(group(), ifindex); }
  Error SetMulticastInterface(int ifindex) override { return s_.SetMulticastInterface(ifindex); }
  Error WriteTo(std::string_view data, const UDPAddr& to) override { return s_.WriteTo(data, to); }
  void Close() override { s_.Close(); }

 private:
  static base::net::IP group() { return base::net::IP::From4({224, 0, 0, 251}); }
  base::net::MulticastUDP s_;
};

}  // namespace

void Found::JsonFields(base::json::Fields& f) {
  f("instance", Instance);
  f("name", Name);
  f("fingerprint", Fingerprint);
  f("version", Version);
  f("modules", Modules);
  f("address", Addr);
  f("interface", Iface);
  f("heard", Heard);
}

Result<std::unique_ptr<PacketConn>> ListenUDP() {
  ZEVRA_ASSIGN_OR_RETURN(base::net::MulticastUDP s, base::net::MulticastUDP::Listen(kPort));
  return std::unique_ptr<PacketConn>(std::make_unique<realConn>(std::move(s)));
}

// The socket while running: the connection, the joined interfaces and the
// reader and rejoin tasks.
struct MDNS::udpSocket {
  // Used by both tasks, so the owner has to outlive them; close waits for them to end.
  MDNS& m;
  std::unique_ptr<PacketConn> conn;
  std::mutex mu;   // makes choosing the outgoing interface and the write one step
  std::mutex jmu;  // guards ifaces
  std::map<int, Interface> ifaces;
  // Derived from the background context and not from Run's, so the tasks go on while Run sends its
  // goodbye and end at close.
  Context stop_ctx;
  base::context::CancelFunc stop;
  base::sync::TaskGroup tasks;

  udpSocket(MDNS& owner, std::unique_ptr<PacketConn> c) : m(owner), conn(std::move(c)) {
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    stop_ctx = ctx;
    stop = cancel;
  }

  std::vector<Interface> joined() {
    std::lock_guard<std::mutex> lock(jmu);
    std::vector<Interface> out;
    for (const auto& [idx, itf] : ifaces) out.push_back(itf);
    return out;
  }

  Error send(std::string_view data, const UDPAddr& to, int ifindex) {
    std::lock_guard<std::mutex> lock(mu);
    // The outgoing interface is a setting of the shared socket, so another sender between this
    // call and the write could redirect the datagram. For a unicast address the setting is left
    // alone.
    if (multicast(to.ip)) ZEVRA_RETURN_IF_ERROR(conn->SetMulticastInterface(ifindex));
    return conn->WriteTo(data, to);
  }

  // True when at least one interface was newly joined, which is the caller's cue to announce. If
  // the list cannot be read, the present memberships stay as they are.
  bool rejoin() {
    Result<std::vector<Interface>> list = m.interfaces();
    if (!list.ok()) return false;
    std::lock_guard<std::mutex> lock(jmu);
    std::map<int, Interface> taken;
    bool fresh = false;
    for (const Interface& itf : *list) {
      using base::net::kFlagLoopback;
      using base::net::kFlagMulticast;
      using base::net::kFlagUp;
      if ((itf.Flags & kFlagUp) == 0 || (itf.Flags & kFlagMulticast) == 0 || (itf.Flags & kFlagLoopback) != 0) continue;
      if (!m.allowed(itf)) continue;
      if (ifaces.count(itf.Index) == 0) {
        if (!conn->Join(itf.Index).ok()) continue;  // tried again at the next rejoin
        fresh = true;
      }
      // Stored for interfaces joined earlier as well, which refreshes their addresses for the next
      // A records.
      taken[itf.Index] = itf;
    }
    for (const auto& [idx, itf] : ifaces) {
      if (taken.count(idx) == 0) (void)conn->Leave(idx);
    }
    ifaces = std::move(taken);
    return fresh;
  }

  void start(const std::shared_ptr<udpSocket>& self) {
    // The rejoin task holds a weak pointer because the socket owns its tasks; a shared one would
    // let the socket keep itself alive.
    std::weak_ptr<udpSocket> weak = self;
    tasks.Go([this] {
      while (!stop_ctx.Done()) {
        // The one-second limit lets the loop see the end of stop_ctx soon even when nothing
        // arrives. A failed read just starts the next round.
        Result<base::net::Datagram> d = conn->Read(kReadBuffer, base::time::kSecond);
        if (!d.ok()) continue;
        std::optional<Interface> from;
        {
          // Copies the entry so that handle runs without jmu. A datagram from an interface that is
          // not joined is dropped.
          std::lock_guard<std::mutex> lock(jmu);
          auto it = ifaces.find(d->ifindex);
          if (it != ifaces.end()) from = it->second;
        }
        if (!from) continue;
        m.handle(d->data, d->from, *from);
      }
    });
    tasks.Go([this, weak] {
      base::sync::Ticker every(kRejoinEvery, *m.clock);
      while (every.Wait(stop_ctx)) {
        if (!rejoin()) continue;
        if (auto s = weak.lock()) m.announce(s, false);
      }
    });
  }

  // The order matters: the tasks use conn until they end, so it is closed after the wait. Calling
  // this from one of the tasks would make that task wait for itself.
  void close() {
    stop();
    tasks.Wait();
    conn->Close();
  }
};

MDNS::MDNS(Announce self, Allow allow, std::function<void()> change)
    : instance_(lower(self.Instance)),
      port_(self.Port),
      allow_(std::move(allow)),
      change_(std::move(change)),
      group_{base::net::IP::From4({224, 0, 0, 251}), kPort},
      txt_(std::move(self.TXT)) {}

MDNS::~MDNS() = default;

// Null while Run is not active. The returned pointer keeps the socket object alive even if Run
// resets sock_ meanwhile.
std::shared_ptr<MDNS::udpSocket> MDNS::current() {
  std::lock_guard<std::mutex> lock(mu_);
  return sock_;
}

std::vector<record> MDNS::records(const std::map<std::string, std::string>& txt, const std::vector<Service>& extra,
                                  const Interface* iface, bool goodbye) const {
  const std::string inst = instance_ + kInstSuffix;
  const std::string host = instance_ + ".local.";
  std::vector<record> out;
  serviceRecords(out, kServiceType, inst, host, port_, txt);
  for (const Service& s : extra) serviceRecords(out, s.Type, instanceName(s), host, s.Port, s.TXT);
  if (iface != nullptr) {
    for (const base::net::Prefix& p : iface->Addrs) {
      if (!p.addr().Has4()) continue;
      record a = rec(host, kTypeA, true, 120);
      a.ip = p.addr().Unmap();
      out.push_back(std::move(a));
    }
  }
  if (goodbye) {
    for (record& r : out) r.ttl = 0;
  }
  return out;
}

// Each interface gets its own message, since the A records differ. The caller must not hold mu_,
// because it is locked here.
void MDNS::announce(const std::shared_ptr<udpSocket>& sock, bool goodbye) {
  if (!sock) return;
  std::map<std::string, std::string> txt;
  std::vector<Service> extra;
  {
    std::lock_guard<std::mutex> lock(mu_);
    txt = txt_;
    extra = extra_;
  }
  for (const Interface& itf : sock->joined()) {
    message m;
    m.response = true;
    m.answers = records(txt, extra, &itf, goodbye);
    (void)sock->send(m.pack(), group_, itf.Index);
  }
}

Error MDNS::Run(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(std::unique_ptr<PacketConn> conn, listen());
  auto sock = std::make_shared<udpSocket>(*this, std::move(conn));
  (void)sock->rejoin();
  sock->start(sock);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Published before Query, which finds the socket through current. Until then the reader can
    // already note responses, but answer returns without a reply.
    sock_ = sock;
  }
  announce(sock, false);
  Query();
  // A second announcement a second later covers a lost first datagram; it is skipped if the
  // context has ended.
  if (sleepOn(*clock, ctx, base::time::kSecond)) announce(sock, false);
  ctx.Wait();
  // The goodbye goes out while the connection is open. After that sock_ is cleared first, so later
  // calls find no socket, and then the tasks are stopped.
  announce(sock, true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    sock_.reset();
  }
  sock->close();
  return Error();
}

void MDNS::SetTXT(std::map<std::string, std::string> txt) {
  bool same;
  {
    std::lock_guard<std::mutex> lock(mu_);
    same = txt.size() == txt_.size();
    for (const auto& [k, v] : txt) {
      auto it = txt_.find(k);
      if (v != (it == txt_.end() ? std::string() : it->second)) same = false;
    }
    txt_ = std::move(txt);
  }
  if (!same) announce(current(), false);
}

// Sends goodbyes for services that left and then announces the new set. Services match by instance
// name and port, so a port changed from 80 to 81 counts as one dropped and one new.
void MDNS::SetServices(std::vector<Service> list) {
  std::vector<Service> dropped;
  std::shared_ptr<udpSocket> sock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Service& old : extra_) {
      bool kept = std::any_of(list.begin(), list.end(), [&](const Service& s) {
        return instanceName(s) == instanceName(old) && s.Port == old.Port;
      });
      if (!kept) dropped.push_back(old);
    }
    bool unchanged = dropped.empty() && list.size() == extra_.size();
    extra_ = std::move(list);
    if (unchanged) return;
    sock = sock_;
  }
  if (!sock) return;
  // Goodbyes go first: a moved service uses the same instance name, and a late TTL 0 would remove
  // the new records. The host's A records are left out because the host itself stays.
  if (!dropped.empty()) {
    const std::string host = instance_ + ".local.";
    for (const Interface& itf : sock->joined()) {
      message m;
      m.response = true;
      for (const Service& s : dropped) serviceRecords(m.answers, s.Type, instanceName(s), host, s.Port, s.TXT);
      for (record& r : m.answers) r.ttl = 0;
      (void)sock->send(m.pack(), group_, itf.Index);
    }
  }
  announce(sock, false);
}

void MDNS::Query() {
  std::shared_ptr<udpSocket> sock = current();
  if (!sock) return;
  message q;
  q.questions = {question{kServiceType, kTypePTR, false}};
  const std::string wire = q.pack();
  for (const Interface& itf : sock->joined()) (void)sock->send(wire, group_, itf.Index);
}

void MDNS::Rejoin() {
  std::shared_ptr<udpSocket> sock = current();
  if (sock && sock->rejoin()) announce(sock, false);
}

std::vector<mdns::Found> MDNS::Found() {
  std::vector<mdns::Found> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Time now = clock->Now();
    for (auto it = found_.begin(); it != found_.end();) {
      // Expiry happens here, on reading: an entry with a ttl of 120 seconds is kept at exactly 120
      // and erased after it. change_ is not called for this.
      if (now.Sub(it->second.Heard) > it->second.ttl) {
        it = found_.erase(it);
      } else {
        out.push_back(it->second);
        ++it;
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const mdns::Found& a, const mdns::Found& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Instance < b.Instance;
  });
  return out;
}

void MDNS::handle(std::string_view data, const UDPAddr& from, const Interface& iface) {
  if (!allowed(iface)) return;
  Result<message> m = unpack(data);
  if (!m.ok()) return;
  if (m->response) {
    note(*m, from, iface);
  } else {
    answer(*m, from, iface);
  }
}

// Tells whether ip lies in a prefix of the interface. The list is read anew because iface may date
// from an earlier rejoin, and a failed read counts as not linked.
bool MDNS::linked(const Interface& iface, const base::net::IP& ip) {
  if (onLink) return onLink(iface, ip);
  Result<std::vector<Interface>> list = interfaces();
  if (!list.ok()) return false;
  for (const Interface& itf : *list) {
    if (itf.Index != iface.Index) continue;
    for (const base::net::Prefix& p : itf.Addrs) {
      if (p.Unmap().Contains(ip.Unmap())) return true;
    }
  }
  return false;
}

// Allows one reply per key and second. Refused calls do not move the stored time, so a steady
// asker still gets an answer about each second. The map is emptied once it passes kMaxReplied,
// which bounds it at the price of forgetting recent replies.
bool MDNS::mayReply(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (replied_.size() > kMaxReplied) replied_.clear();
  const Time now = clock->Now();
  auto it = replied_.find(key);
  if (it != replied_.end() && now.Sub(it->second) < base::time::kSecond) return false;
  replied_[key] = now;
  return true;
}

void MDNS::answer(const message& q, const UDPAddr& from, const Interface& iface) {
  std::shared_ptr<udpSocket> sock;
  std::map<std::string, std::string> txt;
  std::vector<Service> extra;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sock = sock_;
    txt = txt_;
    extra = extra_;
  }
  if (!sock) return;
  const std::string inst = instance_ + kInstSuffix;
  const std::string host = instance_ + ".local.";
  auto any = [](uint16_t t, std::initializer_list<uint16_t> ok) {
    return t == kTypeAny || std::find(ok.begin(), ok.end(), t) != ok.end();
  };
  std::vector<question> ours;
  bool want_unicast = false, asked_types = false;
  for (const question& qq : q.questions) {
    const bool types = qq.name == kServiceTypes && any(qq.qtype, {kTypePTR});
    bool mine = types || (qq.name == kServiceType && any(qq.qtype, {kTypePTR})) ||
                (qq.name == inst && any(qq.qtype, {kTypeSRV, kTypeTXT})) || (qq.name == host && any(qq.qtype, {kTypeA}));
    for (const Service& s : extra) {
      mine = mine || (qq.name == s.Type && any(qq.qtype, {kTypePTR})) ||
             (qq.name == instanceName(s) && any(qq.qtype, {kTypeSRV, kTypeTXT}));
    }
    if (!mine) continue;
    asked_types = asked_types || types;
    ours.push_back(qq);
    want_unicast = want_unicast || qq.qu;
  }
  if (ours.empty()) return;
  const bool legacy = from.port != kPort;
  const bool unicast = want_unicast || legacy;
  if (unicast && !linked(iface, from.ip)) return;
  // The unicast key leaves out the port, so requests from several ports of one host share the
  // limit.
  const std::string key = unicast ? from.ip.String() : iface.Name + "|" + group_.String();
  if (!mayReply(key)) return;
  message reply;
  reply.response = true;
  // The whole set goes out whatever was asked, so one reply gives a browser the name, port, texts
  // and address.
  reply.answers = records(txt, extra, &iface, false);
  if (asked_types) {
    // One shared pointer per service type this machine offers.
    std::vector<std::string> offered = {kServiceType};
    for (const Service& s : extra) {
      if (std::find(offered.begin(), offered.end(), s.Type) == offered.end()) offered.push_back(s.Type);
    }
    for (const std::string& type : offered) {
      record r = rec(kServiceTypes, kTypePTR, false, kSharedTTL);
      r.target = type;
      reply.answers.push_back(std::move(r));
    }
  }
  UDPAddr to = want_unicast ? from : group_;
  if (legacy) {
    // A plain client matches a reply by id and question, so both are returned, limited to the
    // questions that concern this machine. The cap turns TTLs of 120 and 4500 into 10, because
    // such a client does not hear later goodbyes.
    reply.id = q.id;
    reply.questions = ours;
    // A plain DNS client reads the cache-flush bit as part of the class
    // (RFC 6762 6.7), so its answers go without it.
    for (record& r : reply.answers) {
      r.ttl = std::min(r.ttl, kLegacyTTLCap);
      r.flush = false;
    }
    to = from;
  }
  (void)sock->send(reply.pack(), to, iface.Index);
}

// Collects what one message says per instance, then updates found_ under mu_. Service and text
// records have to come in the same message to make an entry; a pointer or service record with TTL
// 0 marks the instance as gone.
void MDNS::note(const message& r, const UDPAddr& from, const Interface& iface) {
  struct heard {
    bool gone = false;
    bool has_txt = false, has_srv = false;
    std::map<std::string, std::string> txt;
    uint16_t port = 0;
    uint32_t ttl = 0;
  };
  std::map<std::string, heard> by;
  const std::string_view suffix = kInstSuffix;
  for (const record& rr : r.answers) {
    if (rr.rtype == kTypePTR && rr.name == kServiceType) {
      heard& h = by[rr.target];
      if (rr.ttl == 0) h.gone = true;
    } else if (rr.rtype == kTypeTXT && rr.name.size() > suffix.size() && endsWith(rr.name, suffix)) {
      heard& h = by[rr.name];
      h.has_txt = true;
      h.txt = rr.txt;
    } else if (rr.rtype == kTypeSRV && endsWith(rr.name, suffix)) {
      heard& h = by[rr.name];
      h.has_srv = true;
      h.port = rr.port;
      h.ttl = rr.ttl;
      if (rr.ttl == 0) h.gone = true;
    }
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string own_fp = txt_.count("fp") ? txt_.at("fp") : "";
    const std::string own = instance_ + kInstSuffix;
    const Time now = clock->Now();
    for (auto& [name, h] : by) {
      if (name == own) continue;
      if (h.gone) {
        // erase stands before the || so that it runs even when changed is already true.
        changed = found_.erase(name) > 0 || changed;
        continue;
      }
      if (!h.has_srv || !h.has_txt) continue;
      const std::string fp = h.txt.count("fp") ? h.txt["fp"] : "";
      // A machine with our own fingerprint is this one under another instance name. Without an own
      // fp the comparison never matches, since an empty string is no fingerprint.
      if (!isFingerprint(fp) || fp == own_fp) continue;
      mdns::Found f;
      f.Instance = name.substr(0, name.size() - suffix.size());
      f.Name = cut(h.txt["name"], 63);
      f.Fingerprint = fp;
      f.Version = cut(h.txt["ver"], 32);
      const std::string mods = h.txt["mods"];
      if (!mods.empty()) {
        std::vector<std::string> list;
        size_t start = 0;
        // At most 32 names of up to 32 bytes are kept and the rest is ignored; a,,b gives three
        // entries, the middle one empty.
        while (list.size() < 32) {
          size_t comma = mods.find(',', start);
          list.push_back(cut(mods.substr(start, comma == std::string::npos ? std::string::npos : comma - start), 32));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        f.Modules = std::move(list);
      }
      // A machine without an address of its own answers from none: 0.0.0.0,
      // a loopback or a group address leads nowhere but here.
      const base::net::IP src = from.ip.Unmap();
      if (!src.IsUnspecified() && !src.IsLoopback() && !src.IsMulticast()) {
        // Joins the datagram's source address with the announced port; the message's own A records
        // are not used.
        f.Addr = base::net::JoinHostPort(from.ip.String(), std::to_string(h.port));
      }
      f.Iface = iface.Name;
      f.Heard = now;
      // A TTL of 4500 is held to 120 seconds, so a silent machine leaves the table soon; 60 stays
      // 60.
      f.ttl = std::min(std::chrono::seconds(h.ttl), std::chrono::seconds(120));
      auto it = found_.find(name);
      if (it == found_.end()) {
        // A full table first loses its expired entries. If that frees nothing, the new machine is
        // ignored, while known ones are still updated.
        if (found_.size() >= kMaxFound) {
          for (auto e = found_.begin(); e != found_.end();) {
            e = now.Sub(e->second.Heard) > e->second.ttl ? found_.erase(e) : std::next(e);
          }
        }
        if (found_.size() >= kMaxFound) continue;
        changed = true;
      } else if (it->second.Addr != f.Addr || it->second.Version != f.Version || it->second.Name != f.Name ||
                 it->second.Modules != f.Modules) {
        changed = true;
      }
      found_[name] = std::move(f);
    }
  }
  // Called after mu_ is released, so the callback can use Found or the setters, which lock it. On
  // the reader task it must not wait for Run to return, since close waits for that task.
  if (changed && change_) change_();
}

}  // namespace zevra::mdns

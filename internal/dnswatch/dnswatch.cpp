/*
 * Picks DNS answers out of raw packets and remembers the asked name for each address they carry.
 * Filter sorts packets in the kernel; Payload repeats its checks on the received bytes and cuts
 * out the DNS message, and Answer reads the name and addresses from it through readName. Names
 * stores them and finds them again by address or by name. Its map is shared under one mutex, while
 * the parsers keep no state.
 */
#include "internal/dnswatch/dnswatch.h"

#include <algorithm>
#include <cstring>

namespace zevra::dnswatch {

// A jump counts from the instruction after it. At index 1 a packet that is not IPv4 skips 7 and
// lands on index 9, the IPv6 test; at index 8 port 53 skips 5 to index 14, accept. Adding or
// removing a row means recounting each jump that crosses it.
const std::array<Insn, 16> Filter = {{
    {0x28, 0, 0, 0xfffff000},  // the packet's protocol (ancillary field)
    {0x15, 0, 7, 0x0800},      // IPv4?
    {0x30, 0, 0, 9},           // IPv4 protocol
    {0x15, 0, 11, 17},         // UDP?
    {0x28, 0, 0, 6},           // flags and fragment offset
    {0x45, 9, 0, 0x1fff},      // a later fragment: drop
    {0xb1, 0, 0, 0},           // index = IPv4 header length
    {0x48, 0, 0, 0},           // UDP source port
    {0x15, 5, 6, 53},          // 53: accept, else drop
    {0x15, 0, 5, 0x86dd},      // IPv6?
    {0x30, 0, 0, 6},           // next header
    {0x15, 0, 3, 17},          // UDP?
    {0x28, 0, 0, 40},          // UDP source port behind the fixed header
    {0x15, 0, 1, 53},          // 53: accept, else drop
    {0x06, 0, 0, 0xffff},      // accept
    {0x06, 0, 0, 0},           // drop
}};

namespace {

constexpr int64_t kLife = 86400;  // seconds

uint16_t be16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) << 8 | static_cast<unsigned char>(b[off + 1]));
}

std::string keyOf(const IP& addr) {
  const std::array<uint8_t, 16> b = addr.Unmap().As16();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

IP ipOf(const std::string& key) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), key.data(), 16);
  return IP::From16(b).Unmap();
}

// An age of exactly 86400 seconds still counts; trim tests the exact opposite, so the two must
// change together.
bool fresh(base::time::Time seen, base::time::Time now) { return now.Sub(seen).Seconds() <= kLife; }

std::string normal(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

}  // namespace

void Names::Add(const std::string& name, const std::vector<IP>& addrs, base::time::Time now) {
  if (name.empty() || addrs.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // An address holds one name: a later answer replaces both the name and the time.
  for (const IP& a : addrs) m_[keyOf(a)] = entry{name, now};
  if (static_cast<int>(m_.size()) > most_) trim(now);
}

// The caller must hold mu_, which is not recursive. Expired entries go first; live ones go only if
// the map is still over the limit.
void Names::trim(base::time::Time now) {
  for (auto it = m_.begin(); it != m_.end();) {
    it = now.Sub(it->second.seen).Seconds() > kLife ? m_.erase(it) : std::next(it);
  }
  if (static_cast<int>(m_.size()) <= most_) return;
  std::vector<std::pair<base::time::Time, std::string>> ae;
  ae.reserve(m_.size());
  for (const auto& [k, e] : m_) ae.emplace_back(e.seen, k);
  std::sort(ae.begin(), ae.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Going a tenth below the limit spares the next Add another sort: with most_ at 20000, 18000
  // stay.
  const size_t keep = static_cast<size_t>(most_ - most_ / 10);
  for (size_t i = 0; i < ae.size() && m_.size() > keep; ++i) m_.erase(ae[i].second);
}

std::optional<std::string> Names::Lookup(const IP& addr, base::time::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = m_.find(keyOf(addr));
  if (it == m_.end() || !fresh(it->second.seen, now)) return std::nullopt;
  return it->second.name;
}

std::vector<IP> Names::AddrsOf(std::string_view name, base::time::Time now) {
  const std::string want = normal(name);
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, e] : m_) {
      if (e.name == want && fresh(e.seen, now)) keys.push_back(k);
    }
  }
  std::vector<IP> out;
  for (const std::string& k : keys) out.push_back(ipOf(k));
  std::sort(out.begin(), out.end(), [](const IP& a, const IP& b) {
    if (a.Is4() != b.Is4()) return a.Is4();
    return a.As16() < b.As16();
  });
  return out;
}

int Names::Len() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(m_.size());
}

// The result is a view into p, so it must be used before that buffer is filled again.
std::optional<std::string_view> Payload(std::string_view p, bool ipv6) {
  size_t udp = 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  if (ipv6) {
    if (p.size() < 48 || byte(0) >> 4 != 6 || byte(6) != 17) return std::nullopt;
    udp = 40;
  } else {
    if (p.size() < 20 || byte(0) >> 4 != 4 || byte(9) != 17) return std::nullopt;
    const size_t hl = static_cast<size_t>(byte(0) & 0x0f) * 4;
    if (hl < 20 || p.size() < hl + 8) return std::nullopt;
    // The mask leaves out the flag bits, so a first fragment (0x2000) passes and a later one
    // (0x2001), which has no UDP header, does not.
    if ((be16(p, 6) & 0x1fff) != 0) return std::nullopt;
    udp = hl;
  }
  if (be16(p, udp) != 53) return std::nullopt;
  // Stays at the packet's end when the UDP length is below 8 or runs past the packet.
  size_t end = p.size();
  const size_t len = be16(p, udp + 4);
  // Link-layer fill after the datagram is not part of it.
  if (len > 7 && len <= p.size() - udp) end = udp + len;
  return p.substr(udp + 8, end - udp - 8);
}

std::optional<std::pair<std::string, size_t>> readName(std::string_view msg, size_t off) {
  std::string name;
  std::optional<size_t> after;
  // The limit ends pointer loops; a label, a pointer and the closing zero take one step each.
  for (int step = 0; step < 32; ++step) {
    if (off >= msg.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(msg[off]);
    if (b == 0) {
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return std::make_pair(name, after ? *after : off + 1);
    }
    if (b >= 0xc0) {
      if (off + 1 >= msg.size()) return std::nullopt;
      // In the message the name ends right behind its first pointer, wherever that leads: a
      // pointer at 30 gives 32.
      if (!after) after = off + 2;
      off = static_cast<size_t>(be16(msg, off) & 0x3fff);
      continue;
    }
    if (b >= 64) return std::nullopt;
    if (off + 1 + b > msg.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(msg.substr(off + 1, b));
    off += 1 + b;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<IP>>> Answer(std::string_view msg) {
  if (msg.size() < 12) return std::nullopt;
  const uint16_t flags = be16(msg, 2);
  // Bit 15 marks a response and the low four bits hold the error code: 0x8180 passes, 0x0100 and
  // 0x8183 do not.
  if ((flags & 0x8000) == 0 || (flags & 0x000f) != 0) return std::nullopt;
  const uint16_t questions = be16(msg, 4), answers = be16(msg, 6);
  if (questions == 0) return std::nullopt;
  auto q = readName(msg, 12);
  if (!q || q->second + 4 > msg.size()) return std::nullopt;
  const std::string name = q->first;
  size_t off = q->second + 4;
  for (uint16_t i = 1; i < questions; ++i) {
    auto n = readName(msg, off);
    if (!n || n->second + 4 > msg.size()) return std::nullopt;
    off = n->second + 4;
  }
  std::vector<IP> addrs;
  // Damage among the records ends the loop but keeps the addresses read so far; damage in the
  // questions rejects the message.
  for (uint16_t i = 0; i < answers; ++i) {
    auto owner = readName(msg, off);
    if (!owner) break;
    const size_t at = owner->second;
    if (at + 10 > msg.size()) break;
    const uint16_t type = be16(msg, at), cls = be16(msg, at + 2), rdlen = be16(msg, at + 8);
    const size_t end = at + 10 + rdlen;
    if (end > msg.size()) break;
    // The owner is not compared with the question, so an address behind a CNAME counts for the
    // name that was asked.
    if (cls == 1 && type == 1 && rdlen == 4) {
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), msg.data() + at + 10, 4);
      addrs.push_back(IP::From4(a));
    } else if (cls == 1 && type == 28 && rdlen == 16) {
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), msg.data() + at + 10, 16);
      addrs.push_back(IP::From16(a));
    }
    off = end;
  }
  if (name.empty() || addrs.empty()) return std::nullopt;
  return std::make_pair(name, std::move(addrs));
}

}  // namespace zevra::dnswatch

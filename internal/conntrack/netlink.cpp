// The bytes of a conntrack netlink dump: the messages of a datagram, the
// attributes of an entry, and an entry as a Flow.
#include <cstring>

#include "internal/base/fs/syserr.h"
#include "internal/base/format/format.h"
#include "internal/conntrack/conntrack.h"
#include "internal/netwatch/netwatch.h"

namespace zevra::conntrack {

namespace {

// Attribute numbers of the kernel's conntrack netlink interface.
enum : uint16_t {
  kTupleOrig = 1,
  kTupleReply = 2,
  kStatus = 3,
  kProtoInfo = 4,
  kCountersOrig = 9,
  kCountersReply = 10,
  kID = 12,
  kTimestamp = 20,
};
enum : uint16_t { kTupleIP = 1, kTupleProto = 2 };
enum : uint16_t { kIPv4Src = 1, kIPv4Dst = 2, kIPv6Src = 3, kIPv6Dst = 4 };
enum : uint16_t { kProtoNum = 1, kProtoSrcPort = 2, kProtoDstPort = 3 };

const char* const kTCPStates[] = {"NONE",     "SYN_SENT",   "SYN_RECV", "ESTABLISHED", "FIN_WAIT",
                                  "CLOSE_WAIT", "LAST_ACK", "TIME_WAIT", "CLOSE",       "SYN_SENT2"};

// Copies the bytes because a view into a datagram need not be aligned for T. The caller must have
// checked that b holds at least sizeof(T) bytes.
template <class T>
T hostOrder(std::string_view b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

// Each step shifts the earlier bytes up by eight bits: 0x01 0xBB gives 1 * 256 + 187 = 443. Past
// eight bytes the first ones would be shifted out, so callers check the size. The loop variable is
// unsigned so that bytes from 0x80 up are not sign-extended.
uint64_t bigEndian(std::string_view b) {
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// A 4- or 8-byte counter; anything else reads 0.
uint64_t counter(std::optional<std::string_view> b) {
  if (!b || (b->size() != 4 && b->size() != 8)) return 0;
  return bigEndian(*b);
}

// Precondition: b is 4 or 16 bytes long. Any length but 4 is read as 16 bytes, so the length tests
// in addrOf must stay ahead of this call.
std::string addrText(std::string_view b) {
  if (b.size() == 4) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), b.data(), 4);
    return base::net::IP::From4(a).String();
  }
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b.data(), 16);
  return base::net::IP::From16(a).String();
}

// An address attribute of another length counts as absent.
std::string addrOf(std::string_view ip, uint16_t v4, uint16_t v6) {
  if (auto a = child(ip, v4); a && a->size() == 4) return addrText(*a);
  if (auto a = child(ip, v6); a && a->size() == 16) return addrText(*a);
  return "";
}

// One direction of a connection. It is valid once both addresses are present; the protocol and
// ports may still be 0, as they are when their attributes are absent or of the wrong size.
struct tuple {
  std::string src, dst;
  uint8_t proto = 0;
  uint16_t sport = 0, dport = 0;
  bool valid() const { return !src.empty() && !dst.empty(); }
};

// Walks two levels of nesting: the tuple holds an address group and a protocol group, and each
// holds the plain values. A missing group leaves its fields at their defaults, and the caller
// decides through valid() whether that is enough.
tuple tupleOf(std::string_view t) {
  tuple out;
  if (auto ip = child(t, kTupleIP)) {
    out.src = addrOf(*ip, kIPv4Src, kIPv6Src);
    out.dst = addrOf(*ip, kIPv4Dst, kIPv6Dst);
  }
  if (auto p = child(t, kTupleProto)) {
    if (auto n = child(*p, kProtoNum); n && n->size() == 1) out.proto = static_cast<uint8_t>((*n)[0]);
    if (auto s = child(*p, kProtoSrcPort); s && s->size() == 2) out.sport = static_cast<uint16_t>(bigEndian(*s));
    if (auto d = child(*p, kProtoDstPort); d && d->size() == 2) out.dport = static_cast<uint16_t>(bigEndian(*d));
  }
  return out;
}

// Packets (type 1, else 3) and bytes (type 2, else 4).
std::pair<uint64_t, uint64_t> counters(std::string_view c) {
  auto packets = child(c, 1);
  if (!packets) packets = child(c, 3);
  auto bytes = child(c, 2);
  if (!bytes) bytes = child(c, 4);
  return {counter(packets), counter(bytes)};
}

}  // namespace

// Finds the first attribute of type t among those laid end to end in b and returns its payload as
// a view into b, without header or padding. No match and a malformed length both give nullopt, so
// callers treat broken input as an absent attribute. Nested attributes are reached by calling it
// again on the payload.
std::optional<std::string_view> child(std::string_view b, uint16_t t) {
  while (b.size() >= 4) {
    const uint16_t len = hostOrder<uint16_t>(b.substr(0, 2));
    // The top two bits of the type are flags, such as the nested mark that deleteRequest sets, and
    // are masked off so that only the number is compared.
    const uint16_t type = hostOrder<uint16_t>(b.substr(2, 2)) & 0x3fff;
    // The length counts the 4-byte header, so less than 4 is malformed; accepting it would make
    // len - 4 wrap below and, at 0, keep the loop from advancing.
    if (len < 4 || len > b.size()) return std::nullopt;
    // The next attribute starts on a multiple of four: a length of 5 is rounded to 8, and 8 stays
    // 8.
    const size_t rounded = (static_cast<size_t>(len) + 3) & ~size_t(3);
    // Compared before the rounded length is checked, so a last attribute whose padding is cut off
    // can still be found.
    if (type == t) return b.substr(4, len - 4);
    if (rounded > b.size()) return std::nullopt;
    b.remove_prefix(rounded);
  }
  return std::nullopt;
}

// Only the orig tuple is required; without both of its addresses there is no Flow. Every other
// attribute is optional, and one that is absent or of an unexpected size leaves its fields at
// their defaults.
std::optional<Flow> flowOf(std::string_view entry) {
  if (entry.size() < 4) return std::nullopt;
  // Skips the 4-byte netfilter header that stands before the attributes, the same one
  // deleteRequest writes.
  const std::string_view attrs = entry.substr(4);
  auto orig = child(attrs, kTupleOrig);
  if (!orig) return std::nullopt;
  tuple o = tupleOf(*orig);
  if (!o.valid()) return std::nullopt;
  Flow f;
  f.Proto = ProtoName(o.proto);
  f.Src = o.src;
  f.Dst = o.dst;
  f.SPort = o.sport;
  f.DPort = o.dport;
  if (auto reply = child(attrs, kTupleReply)) {
    tuple r = tupleOf(*reply);
    if (r.valid()) {
      f.RSrc = r.src;
      f.RDst = r.dst;
      f.RSPort = r.sport;
      f.RDPort = r.dport;
    }
  }
  if (auto s = child(attrs, kStatus); s && s->size() == 4) {
    // The status is big-endian, and bits 1 and 2 are the ones used. A value of 14 is binary 1110,
    // so both Replied and Assured become true; 2 sets Replied alone.
    const uint64_t status = bigEndian(*s);
    f.Replied = (status & (1u << 1)) != 0;
    f.Assured = (status & (1u << 2)) != 0;
  }
  if (auto info = child(attrs, kProtoInfo)) {
    if (auto tcp = child(*info, 1)) {
      if (auto st = child(*tcp, 1); st && st->size() == 1) {
        const auto n = static_cast<uint8_t>((*st)[0]);
        // The bound matches the ten names in kTCPStates; without it a larger number would index
        // past the array.
        if (n < 10) f.State = kTCPStates[n];
      }
    }
  }
  if (auto c = child(attrs, kCountersOrig)) {
    std::tie(f.PacketsOrig, f.BytesOrig) = counters(*c);
    f.Counted = true;
  }
  if (auto c = child(attrs, kCountersReply)) std::tie(f.PacketsReply, f.BytesReply) = counters(*c);
  if (auto id = child(attrs, kID); id && id->size() == 4) f.ID = static_cast<uint32_t>(bigEndian(*id));
  if (auto ts = child(attrs, kTimestamp)) {
    if (auto start = child(*ts, 1); start && start->size() == 8) {
      const uint64_t ns = bigEndian(*start);
      // The kernel gives nanoseconds and Start is in whole seconds, so 1500000000 becomes 1. Zero
      // counts as no timestamp and leaves Start alone.
      if (ns != 0) f.Start = static_cast<int64_t>(ns / 1000000000);
    }
  }
  return f;
}

// Reads just the orig source, which spares building a whole Flow for each entry. Any missing level
// gives an empty string.
std::string sourceOf(std::string_view entry) {
  if (entry.size() < 4) return "";
  auto orig = child(entry.substr(4), kTupleOrig);
  if (!orig) return "";
  auto ip = child(*orig, kTupleIP);
  if (!ip) return "";
  return addrOf(*ip, kIPv4Src, kIPv6Src);
}

// Passes each entry in the datagram to fn and returns true once the dump has ended, or false if
// the caller must read another datagram. Entries ahead of an end or error message have already
// reached fn by then, so on an error the caller holds a partial result. The views given to fn
// point into d and must not be kept after it.
Result<bool> dumpDatagram(std::string_view d, const std::function<void(std::string_view)>& fn) {
  std::vector<netwatch::Message> msgs;
  if (!netwatch::SplitMessages(d, &msgs)) {
    return base::errors::New("netlink: a datagram that does not split into messages");
  }
  for (const netwatch::Message& m : msgs) {
    if (m.type == 3) return true;  // done
    if (m.type == 2) {
      if (m.data.size() >= 4) {
        // The kernel sends a negated errno, so -2 is passed on as 2 (ENOENT); zero is a plain
        // acknowledgement.
        const int32_t code = hostOrder<int32_t>(m.data.substr(0, 4));
        if (code != 0) return base::fs::SyscallError("netlink", -code);
      }
      return true;  // an acknowledgement ends the dump too
    }
    fn(m.data);
  }
  return false;
}

namespace {

void putU16(std::string& b, uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }

// One attribute: its length and type in host order, the payload, padded
// to four bytes.
void putAttr(std::string& b, uint16_t type, std::string_view payload) {
  // The length covers header and payload but not the padding: a 1-byte payload is recorded as 5
  // and takes up 8 bytes.
  putU16(b, static_cast<uint16_t>(4 + payload.size()));
  putU16(b, type);
  b.append(payload);
  // The outer modulo turns a padding of 4 into 0 when the payload already ends on a boundary.
  b.append((4 - payload.size() % 4) % 4, '\0');
}

// Marks an attribute whose payload is itself a list of attributes.
constexpr uint16_t kNested = 0x8000;

std::string bigEndian16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

}  // namespace

// Builds the message from the inside out, because each attribute's length must be known before it
// is written. For IPv4 the address group is 16 bytes and the protocol group 24, so the tuple is 20
// + 28 = 48 and the body 4 + 52 = 56; an ID adds 8, and the 16-byte message header brings the
// total to 80. An empty string means that no request can be made, and Delete tests for it.
std::string deleteRequest(const Flow& f, uint32_t seq) {
  std::optional<base::net::IP> src = base::net::IP::Parse(f.Src), dst = base::net::IP::Parse(f.Dst);
  // Both addresses must be of one family, since src alone picks the attribute numbers and the
  // family byte for the pair.
  if (!src || !dst || src->Is4() != dst->Is4()) return "";
  uint8_t proto = 0;
  if (f.Proto == "tcp") proto = 6;
  if (f.Proto == "udp") proto = 17;
  if (proto == 0) return "";
  auto bytes = [](const base::net::IP& ip) {
    std::string out;
    if (ip.Is4()) {
      for (uint8_t c : ip.As4()) out += static_cast<char>(c);
    } else {
      for (uint8_t c : ip.As16()) out += static_cast<char>(c);
    }
    return out;
  };
  std::string ip;
  putAttr(ip, src->Is4() ? kIPv4Src : kIPv6Src, bytes(*src));
  putAttr(ip, src->Is4() ? kIPv4Dst : kIPv6Dst, bytes(*dst));
  std::string pr;
  putAttr(pr, kProtoNum, std::string(1, static_cast<char>(proto)));
  putAttr(pr, kProtoSrcPort, bigEndian16(f.SPort));
  putAttr(pr, kProtoDstPort, bigEndian16(f.DPort));
  std::string tuple;
  putAttr(tuple, kTupleIP | kNested, ip);
  putAttr(tuple, kTupleProto | kNested, pr);
  // The netfilter header: the family, version 0 and resource 0.
  std::string body = {static_cast<char>(src->Is4() ? 2 : 10), 0, 0, 0};
  putAttr(body, kTupleOrig | kNested, tuple);
  // With the ID in the request, the kernel deletes only that very entry, not a newer connection
  // that reuses the same addresses and ports.
  if (f.ID != 0) {
    const uint32_t id = f.ID;
    putAttr(body, kID, std::string{static_cast<char>(id >> 24), static_cast<char>(id >> 16 & 0xff),
                                   static_cast<char>(id >> 8 & 0xff), static_cast<char>(id & 0xff)});
  }
  std::string msg;
  // Netlink header fields are in host order, unlike the ports and the ID inside the attributes.
  // The length includes the 16 header bytes themselves.
  const uint32_t len = static_cast<uint32_t>(16 + body.size());
  msg.append(reinterpret_cast<const char*>(&len), 4);
  putU16(msg, 0x0102);  // conntrack, delete
  putU16(msg, 0x0005);  // a request, acknowledged
  msg.append(reinterpret_cast<const char*>(&seq), 4);
  const uint32_t pid = 0;
  msg.append(reinterpret_cast<const char*>(&pid), 4);
  msg += body;
  return msg;
}

}  // namespace zevra::conntrack

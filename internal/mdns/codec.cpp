/*
 * Packs mDNS messages into wire bytes and reads them back under fixed limits. pack writes the
 * header, then questions and records through putName and putData; unpack walks a datagram with one
 * offset that readName moves past each name. Names and targets leave unpack in lowercase, so
 * callers can compare them with plain equality. Nothing is kept between calls, and unpack returns
 * the first error it meets instead of a partly filled message.
 */
#include "internal/mdns/codec.h"

#include <algorithm>

namespace zevra::mdns {

namespace {

const Error errShort = Error::New("mdns: message too short");
const Error errLong = Error::New("mdns: a name longer than 255");
// Returned for the 17th pointer in one name; a pointer to its own offset is reported as errForward
// instead.
const Error errLoop = Error::New("mdns: a name that points at itself");
const Error errForward = Error::New("mdns: a name that points forward");
const Error errTooMany = Error::New("mdns: too many records");

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

// The caller must have checked that at + 1 is inside m. The casts to unsigned char keep a byte
// such as 0xff from being sign-extended where char is signed.
uint16_t get16(std::string_view m, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

uint32_t get32(std::string_view m, size_t at) {
  return (static_cast<uint32_t>(get16(m, at)) << 16) | get16(m, at + 2);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Builds the data apart from out because its length goes first. A record of a type not handled
// here, or an A record without an IPv4 address, gets length 0.
void putData(std::string& out, const record& r) {
  std::string data;
  switch (r.rtype) {
    case kTypeA:
      if (r.ip && r.ip->Has4()) {
        auto b = r.ip->As4();
        data.assign(reinterpret_cast<const char*>(b.data()), 4);
      }
      break;
    case kTypePTR:
      putName(data, r.target);
      break;
    case kTypeTXT:
      // std::map keeps the keys in byte order, so a map always packs to the
      // same bytes.
      for (const auto& [k, v] : r.txt) {
        std::string kv = k + "=" + v;
        // The length is a single byte, so key, "=" and value together are cut at 255.
        if (kv.size() > 255) kv.resize(255);
        data += static_cast<char>(kv.size());
        data += kv;
      }
      // TXT data holds at least one string, so an empty map becomes one string of length 0.
      if (r.txt.empty()) data += '\0';
      break;
    case kTypeSRV:
      put16(data, 0);
      put16(data, 0);
      put16(data, r.port);
      putName(data, r.target);
      break;
    default:
      break;
  }
  put16(out, static_cast<uint16_t>(data.size()));
  out += data;
}

std::map<std::string, std::string> readTXT(std::string_view d) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < d.size()) {
    size_t n = static_cast<unsigned char>(d[at]);
    // A string that claims more than is left ends the walk; the entries before it stay.
    if (at + 1 + n > d.size()) break;
    std::string_view s = d.substr(at + 1, n);
    at += 1 + n;
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys compare without case and the last duplicate wins: fp=AB then FP=cd leaves fp with cd.
    out[lower(std::string(s.substr(0, eq)))] = std::string(s.substr(eq + 1));
  }
  return out;
}

}  // namespace

void putName(std::string& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!name.empty()) {
    size_t start = 0;
    while (true) {
      size_t dot = name.find('.', start);
      std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (label.size() > 63) label = label.substr(0, 63);
      out += static_cast<char>(label.size());
      out += label;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  out += '\0';
}

Result<nameRead> readName(std::string_view msg, size_t offset) {
  std::string name;
  size_t size = 0;
  int pointers = 0;
  std::optional<size_t> after;
  size_t at = offset;
  while (true) {
    if (at >= msg.size()) return errShort;
    unsigned b = static_cast<unsigned char>(msg[at]);
    if (b == 0) {
      if (name.empty()) name = ".";
      return nameRead{name, after.value_or(at + 1)};
    }
    if ((b & 0xc0) != 0xc0) {
      if (at + 1 + b > msg.size()) return errShort;
      // Counts the length byte with each label but not the closing zero: labels of 63, 63, 63 and
      // 62 give 255 and pass.
      size += b + 1;
      if (size > 255) return errLong;
      name.append(msg.substr(at + 1, b));
      name += '.';
      at += 1 + b;
      continue;
    }
    if (at + 1 >= msg.size()) return errShort;
    // A backward pointer can still repeat, as when a label is followed by a pointer to that same
    // label; this count, along with the size limit, ends such a walk.
    if (++pointers > 16) return errLoop;
    size_t target = get16(msg, at) & 0x3fff;
    if (target >= at) return errForward;
    // The caller goes on behind the first pointer, wherever later ones lead.
    if (!after) after = at + 2;
    at = target;
  }
}

std::string message::pack() const {
  std::string out;
  out.reserve(512);
  put16(out, id);
  out += static_cast<char>(response ? 0x84 : 0x00);
  out += '\0';
  put16(out, static_cast<uint16_t>(questions.size()));
  put16(out, static_cast<uint16_t>(answers.size()));
  put16(out, 0);
  put16(out, 0);
  for (const question& q : questions) {
    putName(out, q.name);
    put16(out, q.qtype);
    put16(out, q.qu ? 0x8001 : 0x0001);
  }
  for (const record& r : answers) {
    putName(out, r.name);
    put16(out, r.rtype);
    put16(out, r.flush ? 0x8001 : 0x0001);
    put32(out, r.ttl);
    putData(out, r);
  }
  return out;
}

Result<message> unpack(std::string_view data) {
  if (data.size() < 12) return errShort;
  message m;
  m.id = get16(data, 0);
  m.response = (static_cast<unsigned char>(data[2]) & 0x80) != 0;
  size_t nq = get16(data, 4);
  // Widened before adding, so three 16-bit counts cannot wrap; 100 + 100 + 57 gives 257 and is
  // refused before a record is read.
  size_t nr = static_cast<size_t>(get16(data, 6)) + get16(data, 8) + get16(data, 10);
  if (nq > kMaxQuestions || nr > kMaxRecords) return errTooMany;
  size_t at = 12;
  for (size_t i = 0; i < nq; ++i) {
    ZEVRA_ASSIGN_OR_RETURN(nameRead n, readName(data, at));
    at = n.next;
    if (at + 4 > data.size()) return errShort;
    question q;
    q.name = lower(n.name);
    q.qtype = get16(data, at);
    q.qu = (get16(data, at + 2) & 0x8000) != 0;
    at += 4;
    m.questions.push_back(std::move(q));
  }
  for (size_t i = 0; i < nr; ++i) {
    ZEVRA_ASSIGN_OR_RETURN(nameRead n, readName(data, at));
    at = n.next;
    if (at + 10 > data.size()) return errShort;
    record r;
    r.name = lower(n.name);
    r.rtype = get16(data, at);
    r.flush = (get16(data, at + 2) & 0x8000) != 0;
    r.ttl = get32(data, at + 4);
    size_t len = get16(data, at + 8);
    size_t start = at + 10;
    if (start + len > data.size()) return errShort;
    std::string_view d = data.substr(start, len);
    switch (r.rtype) {
      case kTypeTXT:
        r.txt = readTXT(d);
        break;
      case kTypeSRV:
        if (len >= 6) {
          r.port = get16(data, start + 4);
          // Read from the whole message, not from d, because pointers count from the message's
          // first byte.
          ZEVRA_ASSIGN_OR_RETURN(nameRead t, readName(data, start + 6));
          r.target = t.name;
        }
        break;
      case kTypeA:
        if (len == 4) {
          r.ip = base::net::IP::From4({static_cast<uint8_t>(d[0]), static_cast<uint8_t>(d[1]),
                                       static_cast<uint8_t>(d[2]), static_cast<uint8_t>(d[3])});
        }
        break;
      case kTypePTR: {
        ZEVRA_ASSIGN_OR_RETURN(nameRead t, readName(data, start));
        r.target = t.name;
        break;
      }
      default:
        break;
    }
    r.target = lower(r.target);
    m.answers.push_back(std::move(r));
    // Moves by the declared length, so data that was skipped or only partly read does not shift
    // the next record.
    at = start + len;
  }
  return m;
}

}  // namespace zevra::mdns

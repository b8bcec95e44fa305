/*
 * Checks the codec against hand-built wire bytes and against its own output. header, rr, wireName
 * and labels assemble datagrams piece by piece, which lets a case claim a count or length its
 * bytes do not back up; errorOf reduces unpack to its error text for the table of limits. The
 * remaining tests cover pointer chains, reading on after a pointer, odd record data, the packed
 * form and a full round trip. Literals that contain zero bytes are built with an explicit length,
 * since a plain string would end at the first zero.
 */
#include "internal/mdns/codec.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zevra::mdns {
namespace {

// Twelve bytes: a zero id and zero flags, then the four section counts. The counts are not tied to
// what follows, so a case can announce more than it carries.
std::string header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  std::string h(4, '\0');
  for (uint16_t v : {qd, an, ns, ar}) {
    h += static_cast<char>(v >> 8);
    h += static_cast<char>(v & 0xff);
  }
  return h;
}

std::string rr(std::string_view name_wire, uint16_t type, std::string_view data, uint16_t cls = 1,
               uint32_t ttl = 120) {
  std::string out(name_wire);
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xff);
  out += static_cast<char>(cls >> 8);
  out += static_cast<char>(cls & 0xff);
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((ttl >> s) & 0xff);
  out += static_cast<char>(data.size() >> 8);
  out += static_cast<char>(data.size() & 0xff);
  out += data;
  return out;
}

std::string wireName(std::string_view dotted) {
  std::string out;
  putName(out, dotted);
  return out;
}

// A name made of labels of the given sizes.
std::string labels(std::initializer_list<int> sizes) {
  std::string out;
  for (int n : sizes) {
    out += static_cast<char>(n);
    out += std::string(n, 'a');
  }
  return out + '\0';
}

std::string errorOf(std::string_view data) {
  Result<message> m = unpack(data);
  return m.ok() ? "" : m.error().message();
}

TEST(Codec, LimitsAndErrors) {
  // 65 questions of "a." and the 64 that are allowed.
  std::string q64 = header(64, 0), q65 = header(65, 0);
  // Each question is the three bytes of "a.", type 12 and class 1. q65 stays a bare header,
  // because the count is refused before a question is read.
  for (int i = 0; i < 64; ++i) q64 += wireName("a.") + std::string("\0\x0c\0\x01", 4);
  // The expected text is empty where the message must parse. The two long names sit on either side
  // of the limit: 3 * 64 + 63 = 255 passes and 4 * 64 = 256 does not. The record without its data
  // is cut to 15 of its 17 bytes, which leaves two of the four data bytes.
  struct {
    std::string name, data, err;
  } cases[] = {
      {"11 bytes", std::string(11, '\0'), "mdns: message too short"},
      {"empty header", header(0, 0), ""},
      {"65 questions", q65, "mdns: too many records"},
      {"64 questions", q64, ""},
      {"257 records", header(0, 100, 100, 57), "mdns: too many records"},
      {"a name of 255", header(1, 0) + labels({63, 63, 63, 62}) + std::string("\0\x01\0\x01", 4), ""},
      {"a name of 256", header(1, 0) + labels({63, 63, 63, 63}) + std::string("\0\x01\0\x01", 4),
       "mdns: a name longer than 255"},
      {"a pointer to itself", header(1, 0) + std::string("\xc0\x0c\0\x01\0\x01", 6), "mdns: a name that points forward"},
      {"a label past the end", header(1, 0) + std::string("\x05" "ab", 3), "mdns: message too short"},
      {"a question without its type", header(1, 0) + wireName("a.") + std::string("\0", 1), "mdns: message too short"},
      {"a record without its data", header(0, 1) + rr(wireName("a."), kTypeA, "abcd").substr(0, 15),
       "mdns: message too short"},
      {"a PTR past the end", header(0, 1) + rr(wireName("a."), kTypePTR, std::string("\x03" "ab", 3)),
       "mdns: message too short"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.data), c.err) << c.name;
}

// count pointers, each to the one before, the first to a name at offset 12.
std::string pointerChain(int count) {
  std::string m = header(0, 1) + labels({1});  // "a." at 12..14
  size_t prev = 12;
  for (int i = 0; i < count; ++i) {
    size_t here = m.size();
    m += static_cast<char>(0xc0 | (prev >> 8));
    m += static_cast<char>(prev & 0xff);
    prev = here;
  }
  // The record's name is one more pointer, at the end of the chain. The
  // chain itself sits where the parser never starts a record: the record
  // begins after it only through this final pointer.
  std::string rec;
  rec += static_cast<char>(0xc0 | (prev >> 8));
  rec += static_cast<char>(prev & 0xff);
  return m + rr(rec, 99, "");
}

TEST(Codec, PointerChains) {
  // The record starts at offset 12, so the chain must come through the
  // record name itself: readName is tested on the raw chain.
  for (int n : {15, 16, 17}) {
    std::string m = pointerChain(n);
    // rr with a two-byte name and no data is 2 + 10 = 12 bytes long.
    size_t last = m.size() - 12;  // the record's two-byte name
    Result<nameRead> r = readName(m, last);
    // The record's own pointer adds one to the chain: 15 makes 16 jumps and passes, 16 makes 17
    // and fails.
    if (n + 1 <= 16) {
      ASSERT_TRUE(r.ok()) << n << ": " << r.error().message();
      EXPECT_EQ(r->name, "a.");
      EXPECT_EQ(r->next, last + 2);
    } else {
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error().message(), "mdns: a name that points at itself");
    }
  }
}

TEST(Codec, AfterAPointerTheNextFieldFollowsThePointer) {
  // Question "x.a." where "a." is a pointer to a name earlier in the
  // message (the first question's).
  std::string m = header(2, 0) + wireName("a.") + std::string("\0\x0c\0\x01", 4);
  // 0xc00c points to offset 12, right behind the header. Class 0x8001 is class 1 with the unicast
  // bit, which must come back as qu.
  m += std::string("\x01x\xc0\x0c", 4) + std::string("\0\x10\x80\x01", 4);
  Result<message> got = unpack(m);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->questions.size(), 2u);
  EXPECT_EQ(got->questions[1], (question{"x.a.", kTypeTXT, true}));
}

TEST(Codec, RecordData) {
  std::string txt;
  // novalue has no "=" and is dropped, the second string splits at its first "=", and the last two
  // share a key once lowercased, so cd replaces AB.
  for (std::string s : {"novalue", "Key=Value=More", "fp=AB", "FP=cd"}) {
    txt += static_cast<char>(s.size());
    txt += s;
  }
  // Claims nine bytes where three follow. The literal is split because the c would otherwise be
  // read as part of the hex escape.
  txt += "\x09" "cut";  // runs past the data: the walk stops
  // The SRV data is one byte short of the six fixed ones and the A data is 16 bytes, not 4. Both
  // records stay in the answers with their fields at the defaults, and the PTR after them is still
  // read.
  std::string m = header(0, 4) + rr(wireName("Box._Zevra._tcp.local."), kTypeTXT, txt, 0x8001) +
                  rr(wireName("s."), kTypeSRV, std::string("\0\0\0\0\x14", 5)) +
                  rr(wireName("h."), kTypeA, std::string(16, '\x01')) +
                  rr(wireName("p."), kTypePTR, wireName("Target.Local."), 1, 0);
  Result<message> got = unpack(m);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->answers.size(), 4u);
  const record& t = got->answers[0];
  EXPECT_EQ(t.name, "box._zevra._tcp.local.");
  EXPECT_TRUE(t.flush);
  EXPECT_EQ(t.txt, (std::map<std::string, std::string>{{"key", "Value=More"}, {"fp", "cd"}}));
  EXPECT_EQ(got->answers[1].port, 0);
  EXPECT_EQ(got->answers[1].target, "");
  EXPECT_FALSE(got->answers[2].ip.has_value());
  EXPECT_EQ(got->answers[3].target, "target.local.");
  EXPECT_EQ(got->answers[3].ttl, 0u);
}

record R(std::string name, uint16_t type, bool flush = false, uint32_t ttl = 0, std::string target = "",
         uint16_t port = 0) {
  record r;
  r.name = std::move(name);
  r.rtype = type;
  r.flush = flush;
  r.ttl = ttl;
  r.target = std::move(target);
  r.port = port;
  return r;
}

TEST(Codec, Packing) {
  message m;
  m.id = 0x1234;
  m.response = true;
  record empty_txt = R("t.", kTypeTXT);
  record long_txt = R("t.", kTypeTXT);
  long_txt.txt["k"] = std::string(298, 'v');  // "k=" + 298: 300 bytes
  record mapped = R("h.", kTypeA);
  mapped.ip = base::net::IP::Parse("::ffff:192.0.2.7");
  record six = R("h.", kTypeA);
  six.ip = base::net::IP::Parse("2001:db8::1");
  m.answers = {empty_txt, long_txt, mapped, six};
  std::string p = m.pack();
  EXPECT_EQ(p.substr(0, 4), std::string("\x12\x34\x84\x00", 4));
  Result<message> back = unpack(p);
  ASSERT_TRUE(back.ok());
  // Data lengths: find them through offsets of a fixed layout.
  size_t at = 12;
  std::vector<size_t> lens;
  for (int i = 0; i < 4; ++i) {
    at += 3 + 8;  // the name "t." or "h." (3 bytes), type, class, TTL
    size_t len = (static_cast<unsigned char>(p[at]) << 8) | static_cast<unsigned char>(p[at + 1]);
    lens.push_back(len);
    at += 2 + len;
  }
  // An empty map gives one zero byte, the 300-byte string is cut to 255 plus its length byte, the
  // mapped address is written as four bytes and the IPv6 address as none.
  EXPECT_EQ(lens, (std::vector<size_t>{1, 256, 4, 0}));
  EXPECT_EQ(back->answers[1].txt["k"].size(), 253u);
  EXPECT_EQ(back->answers[2].ip->String(), "192.0.2.7");

  message q;
  q.questions = {{"_zevra._tcp.local.", kTypePTR, false}};
  EXPECT_EQ(q.pack().substr(0, 4), std::string("\0\0\0\0", 4));

  std::string name;
  putName(name, std::string(70, 'x') + ".local.");
  EXPECT_EQ(name[0], 63);
  // Length byte and 63 letters, length byte and "local", then the closing zero: 71 bytes.
  EXPECT_EQ(name.size(), 1 + 63 + 1 + 5 + 1u);
  std::string root;
  putName(root, ".");
  EXPECT_EQ(root, std::string("\0", 1));
}

TEST(Codec, RoundTripOfAnAnnouncement) {
  message m;
  m.response = true;
  record ptr = R("_zevra._tcp.local.", kTypePTR, false, 4500, "box-3fa9._zevra._tcp.local.");
  record srv = R("box-3fa9._zevra._tcp.local.", kTypeSRV, true, 120, "box-3fa9.local.", 8443);
  record txt = R("box-3fa9._zevra._tcp.local.", kTypeTXT, true, 4500);
  txt.txt = {{"v", "1"}, {"name", "Box"}, {"fp", std::string(64, 'a')}};
  record a = R("box-3fa9.local.", kTypeA, true, 120);
  a.ip = base::net::IP::Parse("192.0.2.1");
  m.answers = {ptr, srv, txt, a};
  Result<message> back = unpack(m.pack());
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->answers.size(), 4u);
  EXPECT_EQ(back->answers[0].target, ptr.target);
  EXPECT_EQ(back->answers[1].port, 8443);
  EXPECT_EQ(back->answers[1].target, "box-3fa9.local.");
  EXPECT_EQ(back->answers[2].txt, txt.txt);
  EXPECT_EQ(back->answers[3].ip->String(), "192.0.2.1");
  // The bytes match because the names are already lowercase, no name is compressed and the TXT map
  // keeps its keys sorted.
  EXPECT_EQ(back->pack(), m.pack());
}

}  // namespace
}  // namespace zevra::mdns

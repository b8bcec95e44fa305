// The archive against a reader that shares none of its code: Python's
// cryptography package (Debian's python3-cryptography under
// /usr/bin/python3) seals and opens the same layout, so a fault in either
// direction shows as a file the other side refuses.
#include "internal/backup/archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "internal/backup/contents.h"
#include "internal/base/context/context.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/exec/exec.h"
#include "internal/base/fs/file.h"
#include "internal/testsupport/tempdir.h"

// The fixtures name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zevra::backup {
namespace {

// An absolute path, so PATH has no say in which interpreter runs; the probe and the later runs use
// the same one.
constexpr const char* kPython = "/usr/bin/python3";

// seal PAYLOAD_FILE PASS ROUNDS OUT [raw]: an archive of the file's bytes
//   (gzipped unless "raw"), header members in the archive's order.
// open ARCHIVE PASS: the decompressed contents on standard output, after
//   checking the header is compact and in order.
constexpr const char* kReader = R"PY(
import base64, gzip, json, os, struct, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def key(passphrase, salt, rounds):
    return PBKDF2HMAC(algorithm=hashes.SHA512(), length=32, salt=salt, iterations=rounds).derive(passphrase)

if sys.argv[1] == "seal":
    payload = open(sys.argv[2], "rb").read()
    rounds = int(sys.argv[4])
    salt, nonce = os.urandom(16), os.urandom(12)
    header = json.dumps({"magic": "ZEVRABACKUP1", "format": 1, "zevra": "9.9.9", "host": "elsewhere",
                         "created_at": "2026-03-03T14:05:00.5+01:00", "kdf": "pbkdf2-sha512", "rounds": rounds,
                         "salt": base64.b64encode(salt).decode(), "nonce": base64.b64encode(nonce).decode()},
                        separators=(",", ":")).encode()
    body = payload if len(sys.argv) > 6 else gzip.compress(payload)
    sealed = AESGCM(key(sys.argv[3].encode(), salt, rounds)).encrypt(nonce, body, header)
    open(sys.argv[5], "wb").write(b"ZEVRABACKUP1" + struct.pack(">I", len(header)) + header + sealed)
else:
    data = open(sys.argv[2], "rb").read()
    assert data[:12] == b"ZEVRABACKUP1"
    n = struct.unpack(">I", data[12:16])[0]
    header_bytes = data[16:16 + n]
    h = json.loads(header_bytes)
    assert list(h) == ["magic", "format", "zevra", "host", "created_at", "kdf", "rounds", "salt", "nonce"], list(h)
    assert json.dumps(h, separators=(",", ":")).encode() == header_bytes, "header is not compact"
    assert len(h["salt"]) == 24 and len(h["nonce"]) == 16
    k = key(sys.argv[3].encode(), base64.b64decode(h["salt"]), h["rounds"])
    plain = AESGCM(k).decrypt(base64.b64decode(h["nonce"]), data[16 + n:], header_bytes)
    sys.stdout.buffer.write(gzip.decompress(plain))
)PY";

// Each test runs the script above in a separate process, and files in tmp_ carry the archive from
// one side to the other. Only the file's bytes and the passphrase are shared.
class Independent : public ::testing::Test {
 protected:
  // The probe imports the same key derivation module the script needs, so a missing package skips
  // the test instead of failing it. A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    base::errors::Result<base::exec::Output> probe = base::exec::Run(
        base::context::Background(), {.argv = {kPython, "-c", "import cryptography.hazmat.primitives.kdf.pbkdf2"}});
    if (!probe.ok() || !probe->exit.Success()) {
      GTEST_SKIP() << "needs python3-cryptography (Debian's, under /usr/bin/python3)";
    }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // script before py starts Python on it.
    std::ofstream(tmp_.File("reader.py")) << kReader;
  }
  // Only a run that could not be carried out is recorded as a failure here. A nonzero exit comes
  // back in the Output, so callers have to check exit themselves, and stderr_data then holds
  // Python's traceback.
  base::exec::Output py(std::vector<std::string> args) {
    std::vector<std::string> argv = {kPython, tmp_.File("reader.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    base::errors::Result<base::exec::Output> out = base::exec::Run(base::context::Background(), {.argv = argv});
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : base::exec::Output{};
  }
  // The script tells the two modes apart by argument count: without raw sys.argv has 6 entries and
  // the payload is gzipped, with it 7 and the payload is sealed as it is.
  std::string sealedThere(const std::string& payload, const std::string& pass, bool raw = false) {
    std::ofstream(tmp_.File("payload")) << payload;
    // 1000 rounds, where Seal writes 600000, so Open finds the right key only if it takes the
    // count from the header.
    std::vector<std::string> args = {"seal", tmp_.File("payload"), pass, "1000", tmp_.File("there")};
    if (raw) args.push_back("raw");
    base::exec::Output out = py(args);
    EXPECT_TRUE(out.exit.Success()) << out.stderr_data;
    return base::fs::ReadFile(tmp_.File("there")).value_or("");
  }
  testsupport::TempDir tmp_{"zevra-backup"};
};

// Salt, nonce and rounds are not set here, yet the tests below find them in the sealed header:
// Seal supplies them.
Header header() {
  Header h;
  h.Zevra = "1.179.0";
  h.Host = "home.lan";
  // 13:05 UTC with 250,000,000 ns, seen 3600 seconds east, reads 14:05:00.25+01:00, the text the
  // first test looks for in the header.
  h.CreatedAt = base::time::DateUTC(2026, 3, 3, 13, 5, 0, 250000000).In(3600);
  return h;
}

TEST_F(Independent, OurArchiveOpensThere) {
  const std::string payload = R"({"zevra":"1.179.0","host":"home.lan","zevra_conf":"lan_iface = eth0\n"})";
  base::errors::Result<std::string> archive = Seal(payload, "correct horse", header());
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  std::ofstream(tmp_.File("ours"), std::ios::binary) << *archive;
  base::exec::Output out = py({"open", tmp_.File("ours"), "correct horse"});
  // A failed assert in the script and a failed tag check both end Python with a nonzero exit.
  // Success therefore covers the member order, the compact form, the key derivation and the
  // header's role as associated data together.
  ASSERT_TRUE(out.exit.Success()) << out.stderr_data;
  EXPECT_EQ(out.stdout_data, payload);
  // The header carries the creation time to the fraction, in its zone.
  EXPECT_NE(archive->find(R"("created_at":"2026-03-03T14:05:00.25+01:00")"), std::string::npos);
}

TEST_F(Independent, ArchiveMadeThereOpensHere) {
  const std::string payload = R"({"host":"elsewhere","zevra_conf":"x = y\n"})";
  // The script encodes the passphrase as UTF-8, where ä takes two bytes. Opening works only if
  // both sides derive the key from the same bytes.
  const std::string archive = sealedThere(payload, "pässphrase");
  base::errors::Result<Opened> opened = Open(archive, "pässphrase");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->contents, payload);
  EXPECT_EQ(opened->header.Host, "elsewhere");
  EXPECT_EQ(opened->header.Rounds, 1000);
  EXPECT_EQ(opened->header.CreatedAt.FormatRFC3339Nano(), "2026-03-03T14:05:00.5+01:00");

  // One letter differs, so another key is derived and the tag does not match; Open reports that
  // with the same error as a changed file.
  EXPECT_EQ(Open(archive, "passphrase").error().message(), ErrPassphrase.message());
  // A body that authenticates but holds no gzip.
  EXPECT_EQ(Open(sealedThere(payload, "pass", true), "pass").error().message(),
            "the backup's contents could not be read: gzip: invalid header");
}

// The archive with its header replaced and the length set to match.
std::string withHeader(const std::string& archive, const std::string& header) {
  // The length is big-endian in bytes 12 to 15, after the 12 bytes of magic. The step through
  // uint8_t matters where char is signed: a byte of 0x80 or more would otherwise widen with its
  // upper bits set and spoil the sum.
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(archive[12])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(archive[13])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(archive[14])) << 8) |
                     static_cast<uint32_t>(static_cast<uint8_t>(archive[15]));
  std::string out = archive.substr(0, 12);
  const uint32_t m = static_cast<uint32_t>(header.size());
  // Writes the most significant byte first: a header of 300 bytes gives 00 00 01 2c.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((m >> s) & 0xff));
  // The sealed part is found with the old length n, not the new m, since the archive being cut
  // still has its old header.
  return out + header + archive.substr(16 + n);
}
// Reads just the two low bytes of the length, which is enough for a header shorter than 65536
// bytes.
std::string headerOf(const std::string& archive) {
  const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(archive[15])) |
                     static_cast<uint32_t>(static_cast<uint8_t>(archive[14])) << 8;
  return archive.substr(16, n);
}
// Changes the first occurrence only. Text that is not found is recorded as a failure, so a case
// cannot go on unnoticed with an unchanged header.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The archive is sealed once for the whole suite, because Seal derives its key with the full
// 600000 rounds. The tests share it and make their changes on copies.
class Tampered : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::errors::Result<std::string> a = Seal(R"({"host":"home.lan"})", "right", header());
    ASSERT_TRUE(a.ok());
    archive_ = new std::string(*a);
  }
  static void TearDownTestSuite() { delete archive_; }
  static std::string* archive_;
};
std::string* Tampered::archive_ = nullptr;

TEST_F(Tampered, EveryChangeIsRefused) {
  const std::string& a = *archive_;
  // The untouched archive has to open first; otherwise the refusals below would prove nothing
  // about the changes.
  ASSERT_TRUE(Open(a, "right").ok());
  const std::string h = headerOf(a);
  const std::string newer = "this backup was written by a newer zevra (format 2, this one understands 1)";
  struct Case {
    std::string name;
    std::string file;
    std::string want;
    int derivations;
  };
  std::string body_byte = a, tag = a, past = a;
  // The sealed part begins at 16 plus the header's length, so this flips one bit in its third
  // byte. The next line flips a bit in the last byte, which belongs to the GCM tag.
  body_byte[16 + h.size() + 2] ^= 1;
  tag.back() ^= 0x80;
  // Exactly a.size() - 16 bytes follow the length field, so one more is the smallest length that
  // cannot fit. In an archive of 300 bytes 284 follow, and 285 is written.
  const uint32_t beyond = static_cast<uint32_t>(a.size() - 16 + 1);
  for (int i = 0; i < 4; ++i) past[12 + i] = static_cast<char>((beyond >> (24 - 8 * i)) & 0xff);
  std::string empty_body = a.substr(0, 16 + h.size());
  // The nonce is random for each seal, so the text to replace is built from the header that was
  // read. Its replacement AAAA decodes to 3 bytes instead of 12.
  const std::string nonce = R"("nonce":")" + base::crypto::Base64Encode(ReadHeader(a)->Nonce.bytes) + "\"";
  // The last number is how many key derivations the refusal may cost. Faults seen in the layout or
  // in the header's values cost 0; a header that still passes those checks costs 1 and then fails
  // authentication. The short nonce is reported as an incomplete header, but only after the
  // derivation.
  const std::vector<Case> cases = {
      {"a header byte", withHeader(a, replaced(h, "home.lan", "home.lao")), ErrPassphrase.message(), 1},
      {"a blank inside the header", withHeader(a, replaced(h, R"(,"host")", R"(, "host")")), ErrPassphrase.message(),
       1},
      {"a body byte", body_byte, ErrPassphrase.message(), 1},
      {"the tag", tag, ErrPassphrase.message(), 1},
      {"no body at all", empty_body, ErrPassphrase.message(), 1},
      {"a length past the end", past, "the backup file is truncated", 0},
      {"15 bytes with the magic", a.substr(0, 15), "this is not a zevra backup file", 0},
      {"another magic", "ZEVRABACKUP2" + a.substr(12), "this is not a zevra backup file", 0},
      {"format 2", withHeader(a, replaced(h, R"("format":1)", R"("format":2)")), newer, 0},
      {"a header that is not JSON", withHeader(a, "{"), "", 0},
      {"rounds 10,000,001", withHeader(a, replaced(h, R"("rounds":600000)", R"("rounds":10000001)")),
       "the backup file asks for an unreasonable amount of work to open and has been refused", 0},
      {"no rounds", withHeader(a, replaced(h, R"("rounds":600000)", R"("rounds":0)")),
       "the backup file's header is incomplete", 0},
      {"a short nonce", withHeader(a, replaced(h, nonce, R"("nonce":"AAAA")")), "the backup file's header is incomplete",
       1},
  };
  for (const Case& c : cases) {
    std::atomic<int> n{0};
    // Counts the calls and passes them on to the real derivation, so the outcome is the same as
    // without the hook.
    base::errors::Result<Opened> got = Open(c.file, "right", [&](std::string_view p, std::string_view s, int r) {
      ++n;
      return pbkdf2Key(p, s, r);
    });
    ASSERT_FALSE(got.ok()) << c.name;
    // An empty want stands for a message that ends in the JSON reader's own words, so only the
    // part before them is compared.
    if (c.want.empty()) {
      EXPECT_EQ(got.error().message().rfind("the backup file's header could not be read: ", 0), 0u)
          << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
    EXPECT_EQ(n.load(), c.derivations) << c.name;
  }
}

TEST_F(Tampered, TheHeaderReadsWithoutThePassphrase) {
  base::errors::Result<Header> h = ReadHeader(*archive_);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Host, "home.lan");
  EXPECT_EQ(h->Zevra, "1.179.0");
  EXPECT_EQ(h->Rounds, Rounds);
  EXPECT_EQ(h->Salt.bytes.size(), SaltSz);
  EXPECT_EQ(h->Nonce.bytes.size(), 12u);
  // Format 0, the largest accepted rounds and another kdf are all read and
  // still opened with PBKDF2-HMAC-SHA-512 (here: the count only).
  std::string odd = replaced(headerOf(*archive_), R"("format":1)", R"("format":0)");
  odd = replaced(replaced(odd, R"("rounds":600000)", R"("rounds":10000000)"), "pbkdf2-sha512", "scrypt");
  int seen_rounds = 0;
  base::errors::Result<Opened> got = Open(withHeader(*archive_, odd), "right", [&](auto, auto, int r) {
    seen_rounds = r;
    return std::string(32, 'k');
  });
  EXPECT_EQ(got.error().message(), ErrPassphrase.message());
  EXPECT_EQ(seen_rounds, 10000000);
}

TEST(Seal, TwoSealsOfTheSameContentsDiffer) {
  base::errors::Result<std::string> a = Seal("same", "pass", header());
  base::errors::Result<std::string> b = Seal("same", "pass", header());
  ASSERT_TRUE(a.ok() && b.ok());
  Header ha = *ReadHeader(*a), hb = *ReadHeader(*b);
  EXPECT_NE(ha.Salt, hb.Salt);
  EXPECT_NE(ha.Nonce, hb.Nonce);
  // The last 20 bytes are the 16 of the tag and 4 of ciphertext. Comparing only the end keeps the
  // differing salt and nonce in the header from satisfying the check.
  EXPECT_NE(a->substr(a->size() - 20), b->substr(b->size() - 20));
  EXPECT_EQ(Seal("same", "", header()).error().message(), "a passphrase is required");
}

TEST(Filename, HostAndTime) {
  struct Case {
    std::string host;
    base::time::Time at;
    std::string want;
  };
  // The é and the blank each become one dash, although é is two bytes in UTF-8, and so does the
  // stray byte 0xff. An underscore stays, and an empty host gives zevra.
  const std::vector<Case> cases = {
      {"home.lan", base::time::DateUTC(2026, 3, 3, 14, 5), "home-lan-2026-03-03-1405.zevrabackup"},
      {"", base::time::DateUTC(2027, 1, 1, 9, 7), "zevra-2027-01-01-0907.zevrabackup"},
      {"café box", base::time::DateUTC(2027, 1, 1, 9, 7), "caf--box-2027-01-01-0907.zevrabackup"},
      {"a/b_c\xff", base::time::DateUTC(2027, 1, 1, 23, 59), "a-b_c--2027-01-01-2359.zevrabackup"},
      // The time's own zone, not UTC.
      {"x", base::time::DateUTC(2027, 1, 1, 23, 30).In(3600), "x-2027-01-02-0030.zevrabackup"},
  };
  for (const Case& c : cases) EXPECT_EQ(Filename(c.host, c.at), c.want) << c.host;
}

TEST(Gunzip, StopsQuietlyAtTheLimitAndTheCutContentsAreRefused) {
  base::errors::Result<std::string> z = gzipBytes(R"({"host":"a very long host name indeed"})");
  ASSERT_TRUE(z.ok());
  // Ten bytes end right after the first letter of the host. The cut itself is no error here; it is
  // Parse that refuses the unfinished JSON.
  base::errors::Result<std::string> cut = gunzipBytes(*z, 10);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, R"({"host":"a)");
  EXPECT_EQ(Parse(*cut).error().message().rfind("the backup's contents could not be read: ", 0), 0u);
  // Three bytes less cuts into gzip's 8-byte trailer of checksum and size. The compressed data is
  // still whole, but the stream is refused.
  EXPECT_FALSE(gunzipBytes(z->substr(0, z->size() - 3), kMaxContents).ok());
  EXPECT_EQ(gunzipBytes("not gzip", kMaxContents).error().message(), "gzip: invalid header");
}

}  // namespace
}  // namespace zevra::backup

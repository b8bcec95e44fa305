#include "internal/qr/qr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/tempdir.h"

namespace zevra::qr {
namespace {

// --- A real reader: the codes are written as PNG files and read back by
// zbarimg, so the encoder is judged by a decoder it shares nothing with.

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutU32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An 8-bit grey PNG of the code, scale pixels per module, with the quiet
// zone of four modules that readers expect.
std::string Png(const Code& code, int scale = 4) {
  const int quiet = 4;
  const int width = (code.Size + 2 * quiet) * scale;
  std::string raw;
  raw.reserve(static_cast<size_t>(width + 1) * width);
  for (int py = 0; py < width; ++py) {
    raw.push_back(0);  // filter type: none
    const int y = py / scale - quiet;
    for (int px = 0; px < width; ++px) {
      const int x = px / scale - quiet;
      const bool dark = y >= 0 && y < code.Size && x >= 0 && x < code.Size && code.Dark[y][x];
      raw.push_back(dark ? 0 : static_cast<char>(0xFF));
    }
  }
  uLongf packed_len = compressBound(raw.size());
  std::string packed(packed_len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6),
            Z_OK);
  packed.resize(packed_len);

  std::string ihdr;
  PutU32(ihdr, width);
  PutU32(ihdr, width);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, grey, deflate, no filter, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  PutChunk(png, "IHDR", ihdr);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return png;
}

class ZbarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("qr_test");
    dir_ = new std::string(tmp_->Path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  }

  // The bytes zbarimg reads from the PNG at path, or nothing when it finds
  // no code. In binary mode zbarimg hands back the code's bytes without
  // guessing a character set, and ends them with one line feed.
  static std::optional<std::string> Read(const std::string& path) {
    const std::string cmd = "zbarimg --raw -q -Sbinary '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  struct Case {
    std::string text;
    int mask = -1;  // negative: the automatic choice
  };

  // Encodes every text and checks that zbarimg reads each back unchanged.
  // The readers run side by side; the checks are made here afterwards.
  void ExpectRoundTrips(const std::vector<Case>& cases) {
    std::vector<Code> codes;
    std::vector<std::string> paths;
    for (size_t i = 0; i < cases.size(); ++i) {
      Result<Code> code = encode(cases[i].text, cases[i].mask);
      ASSERT_TRUE(code.ok()) << code.error().message();
      codes.push_back(*code);
      paths.push_back(*dir_ + "/code-" + std::to_string(i) + ".png");
      std::ofstream f(paths.back(), std::ios::binary | std::ios::trunc);
      f << Png(*code);
    }
    std::vector<std::optional<std::string>> got(cases.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> readers;
    const unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < n; ++t) {
      readers.emplace_back([&] {
        for (size_t i; (i = next++) < cases.size();) got[i] = Read(paths[i]);
      });
    }
    for (auto& r : readers) r.join();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Code& c = codes[i];
      SCOPED_TRACE(testing::Message() << "version " << c.Version << ", mask " << c.Mask << ", "
                                      << cases[i].text.size() << " bytes: " << cases[i].text.substr(0, 40));
      if (cases[i].mask >= 0) {
        EXPECT_EQ(c.Mask, cases[i].mask);
      }
      ASSERT_TRUE(got[i].has_value()) << "zbarimg found no code";
      EXPECT_EQ(*got[i], cases[i].text);
    }
  }

  static testsupport::TempDir* tmp_;
  static std::string* dir_;
};

testsupport::TempDir* ZbarTest::tmp_ = nullptr;
std::string* ZbarTest::dir_ = nullptr;

std::string RandomPrintable(size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0x20, 0x7E);
  std::string s(len, ' ');
  for (char& c : s) c = static_cast<char>(dist(rng));
  return s;
}

TEST_F(ZbarTest, TextsComeBackUnchanged) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::string texts[] = {
      "",
      "a",
      "Hello, world!",
      "14 bytes fit 1",
      "15 bytes need 2",
      // An authenticator link as a second factor set-up hands it out.
      "otpauth://totp/Zevra:alice%40home.lan?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Zevra",
      // A Wi-Fi join text whose name and password need escaping.
      R"(WIFI:T:WPA;S:Caf\u00e9 \;guest\:net;P:p\\a\"ss\,w0rd\;;H:false;;)",
      "Grüße aus Köln — 日本語 ☕",
      all_bytes,
      RandomPrintable(500, 1),
      RandomPrintable(1200, 2),
      RandomPrintable(2331, 3),
  };
  std::vector<Case> cases;
  for (const std::string& text : texts) cases.push_back({text});
  ExpectRoundTrips(cases);
}

// The standard's byte-mode capacity at level M for versions 1 to 40.
constexpr int kCapacity[41] = {0,    14,   26,   42,   62,   84,   106,  122,  152,  180,  213,
                               251,  287,  331,  362,  412,  450,  504,  560,  624,  666,
                               711,  779,  857,  911,  997,  1059, 1125, 1190, 1264, 1370,
                               1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

// A text that fills a version exactly stays in it, one byte more moves to the
// next; every version's full code is read back. Version 10 is where the
// count field grows to 16 bits.
TEST_F(ZbarTest, EveryVersionAtItsCapacity) {
  std::vector<Case> cases;
  for (int v = 1; v <= 40; ++v) {
    SCOPED_TRACE(v);
    const std::string full = RandomPrintable(kCapacity[v], 100 + v);
    Result<Code> code = Encode(full);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->Version, v);
    EXPECT_EQ(code->Size, 4 * v + 17);
    ASSERT_EQ(code->Dark.size(), static_cast<size_t>(code->Size));
    for (const auto& row : code->Dark) ASSERT_EQ(row.size(), static_cast<size_t>(code->Size));
    cases.push_back({full});
    if (v < 40) {
      Result<Code> more = Encode(full + "x");
      ASSERT_TRUE(more.ok());
      EXPECT_EQ(more->Version, v + 1);
    }
  }
  ExpectRoundTrips(cases);
}

TEST_F(ZbarTest, EveryMaskReads) {
  // Version 2 (one block), 8 (two block lengths, version bits) and 27 (many blocks).
  std::vector<Case> cases;
  for (const std::string& text : {RandomPrintable(20, 7), RandomPrintable(140, 8), RandomPrintable(1100, 9)}) {
    for (int mask = 0; mask < 8; ++mask) cases.push_back({text, mask});
  }
  ExpectRoundTrips(cases);
}

TEST(Encode, SizesAndLimits) {
  Result<Code> empty = Encode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Version, 1);
  EXPECT_EQ(empty->Size, 21);

  Result<Code> max = Encode(std::string(2331, 'z'));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->Version, 40);
  EXPECT_EQ(max->Size, 177);

  Result<Code> too_long = Encode(std::string(2332, 'z'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(base::errors::Is(too_long.error(), ErrTooLong));
  EXPECT_EQ(too_long.error().message(), "qr: too long for a QR code");

  EXPECT_FALSE(encode("x", 8).ok());
}

TEST(Encode, Rows) {
  Result<Code> code = Encode("zevra");
  ASSERT_TRUE(code.ok());
  const std::vector<std::string> rows = code->Rows();
  ASSERT_EQ(rows.size(), 21u);
  for (size_t y = 0; y < rows.size(); ++y) {
    ASSERT_EQ(rows[y].size(), 21u);
    for (size_t x = 0; x < rows[y].size(); ++x) {
      ASSERT_EQ(rows[y][x], code->Dark[y][x] ? '1' : '0') << y << "," << x;
    }
  }
  EXPECT_THAT(rows[0], testing::StartsWith("1111111"));
  EXPECT_THAT(rows[0], testing::EndsWith("1111111"));
  EXPECT_EQ(rows[0].substr(7, 1), "0");  // separator
}

// Format information as the standard tabulates it for level M, mask 0 to 7,
// most significant bit first.
TEST(Encode, FormatBitsMatchTheStandardTable) {
  const char* kFormat[8] = {"101010000010010", "101000100100101", "101111001111100", "101101101001011",
                            "100010111111001", "100000011001110", "100111110010111", "100101010100000"};
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    Result<Code> code = encode("format", mask);
    ASSERT_TRUE(code.ok());
    const auto& d = code->Dark;
    const int n = code->Size;
    // Bit i of both copies, read the way a reader does; bit 14 is first in the table.
    std::string first(15, '?'), second(15, '?');
    auto put = [](std::string& s, int bit, bool dark) { s[14 - bit] = dark ? '1' : '0'; };
    for (int i = 0; i <= 5; ++i) put(first, i, d[i][8]);
    put(first, 6, d[7][8]);
    put(first, 7, d[8][8]);
    put(first, 8, d[8][7]);
    for (int i = 9; i < 15; ++i) put(first, i, d[8][14 - i]);
    for (int i = 0; i < 8; ++i) put(second, i, d[8][n - 1 - i]);
    for (int i = 8; i < 15; ++i) put(second, i, d[n - 15 + i][8]);
    EXPECT_EQ(first, kFormat[mask]);
    EXPECT_EQ(second, kFormat[mask]);
    EXPECT_TRUE(d[n - 8][8]) << "the always-dark module";
  }
}

// Version information as the standard tabulates it.
TEST(Encode, VersionBitsMatchTheStandardTable) {
  const struct {
    int version;
    uint32_t bits;
  } kCases[] = {{7, 0x07C94}, {8, 0x085BC}, {9, 0x09A99}, {10, 0x0A4D3}, {40, 0x28C69}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    Result<Code> code = Encode(std::string(kCapacity[c.version], 'v'));
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->Version, c.version);
    uint32_t upper_right = 0, lower_left = 0;
    for (int i = 0; i < 18; ++i) {
      const int a = code->Size - 11 + i % 3, b = i / 3;
      upper_right |= static_cast<uint32_t>(code->Dark[b][a]) << i;
      lower_left |= static_cast<uint32_t>(code->Dark[a][b]) << i;
    }
    EXPECT_EQ(upper_right, c.bits);
    EXPECT_EQ(lower_left, c.bits);
  }
  Result<Code> v6 = Encode(std::string(kCapacity[6], 'v'));
  ASSERT_TRUE(v6.ok());
  ASSERT_EQ(v6->Version, 6);
}

// --- A second reader without error correction. zbarimg corrects a few
// wrong codewords silently, so small faults (a wrong pad byte, a slip in
// the error correction of one block) would pass it; this one takes the
// codewords out of the matrix the way the standard lays them down and
// checks them exactly, for versions 1 to 10.

// Galois field of 256 elements with the polynomial 0x11D, by tables.
struct Gf {
  uint8_t exp[512];
  int log[256];
  Gf() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return a == 0 || b == 0 ? 0 : exp[log[a] + log[b]]; }
};

// The standard's block structure at level M: blocks of the first and
// second group with their data codewords, and the ecc codewords per block.
struct BlockShape {
  int count1, data1, count2, data2, ecc;
};
constexpr BlockShape kShapes[11] = {{},
                                    {1, 16, 0, 0, 10},
                                    {1, 28, 0, 0, 16},
                                    {1, 44, 0, 0, 26},
                                    {2, 32, 0, 0, 18},
                                    {2, 43, 0, 0, 24},
                                    {4, 27, 0, 0, 16},
                                    {4, 31, 0, 0, 18},
                                    {2, 38, 2, 39, 22},
                                    {3, 36, 2, 37, 22},
                                    {4, 43, 1, 44, 26}};
// The standard's alignment pattern centres.
const std::vector<int> kAlignment[11] = {{},         {},         {6, 18},    {6, 22},
                                         {6, 26},    {6, 30},    {6, 34},    {6, 22, 38},
                                         {6, 24, 42}, {6, 26, 46}, {6, 28, 50}};

std::vector<std::vector<bool>> FunctionMap(int version) {
  const int n = 4 * version + 17;
  std::vector<std::vector<bool>> f(n, std::vector<bool>(n, false));
  auto mark = [&](int y0, int x0, int h, int w) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) f[y][x] = true;
  };
  mark(0, 0, 9, 9);      // finder, separator, format
  mark(0, n - 8, 9, 8);  // finder, separator, format
  mark(n - 8, 0, 8, 9);  // finder, separator, format, dark module
  mark(6, 0, 1, n);      // timing
  mark(0, 6, n, 1);
  const std::vector<int>& a = kAlignment[version];
  for (int cy : a)
    for (int cx : a)
      if ((cy > 8 || cx > 8) && (cy > 8 || cx < n - 9) && (cy < n - 9 || cx > 8)) mark(cy - 2, cx - 2, 5, 5);
  if (version >= 7) {
    mark(0, n - 11, 6, 3);
    mark(n - 11, 0, 3, 6);
  }
  return f;
}

// The data codewords the standard's bit stream gives for text in byte mode.
std::vector<uint8_t> ExpectedData(const std::string& text, int version) {
  const BlockShape& s = kShapes[version];
  const size_t capacity = 8 * static_cast<size_t>(s.count1 * s.data1 + s.count2 * s.data2);
  std::string bits = "0100";
  auto put = [&bits](uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) bits.push_back((v >> i) & 1 ? '1' : '0');
  };
  put(static_cast<uint32_t>(text.size()), version <= 9 ? 8 : 16);
  for (unsigned char c : text) put(c, 8);
  for (int i = 0; i < 4 && bits.size() < capacity; ++i) bits.push_back('0');
  while (bits.size() % 8 != 0) bits.push_back('0');
  for (bool ec = true; bits.size() < capacity; ec = !ec) put(ec ? 0xEC : 0x11, 8);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bits.size(); i += 8) out.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  return out;
}

TEST(Encode, CodewordsAreExact) {
  static const Gf gf;
  for (int version = 1; version <= 10; ++version) {
    const int cap = kCapacity[version];
    for (int len : {kCapacity[version - 1] + 1, cap - 1, cap}) {
      SCOPED_TRACE(testing::Message() << "version " << version << ", " << len << " bytes");
      const std::string text = RandomPrintable(len, 1000 * version + len);
      Result<Code> code = Encode(text);
      ASSERT_TRUE(code.ok());
      ASSERT_EQ(code->Version, version);
      const int n = code->Size;
      const auto f = FunctionMap(version);

      // Unmask and walk the zigzag: column pairs from the right, skipping
      // the timing column, upwards first, right module before left.
      std::vector<uint8_t> stream;
      int nbits = 0;
      uint8_t cur = 0;
      bool up = true;
      for (int right = n - 1; right > 0; right -= 2) {
        if (right == 6) right = 5;
        for (int k = 0; k < n; ++k) {
          const int y = up ? n - 1 - k : k;
          for (int x : {right, right - 1}) {
            if (f[y][x]) continue;
            bool dark = code->Dark[y][x];
            const int i = y, j = x;
            const bool flip[8] = {(i + j) % 2 == 0,
                                  i % 2 == 0,
                                  j % 3 == 0,
                                  (i + j) % 3 == 0,
                                  (i / 2 + j / 3) % 2 == 0,
                                  (i * j) % 2 + (i * j) % 3 == 0,
                                  ((i * j) % 2 + (i * j) % 3) % 2 == 0,
                                  ((i + j) % 2 + (i * j) % 3) % 2 == 0};
            if (flip[code->Mask]) dark = !dark;
            cur = static_cast<uint8_t>(cur << 1 | (dark ? 1 : 0));
            if (++nbits % 8 == 0) {
              stream.push_back(cur);
              cur = 0;
            }
          }
        }
        up = !up;
      }
      const int leftover = nbits % 8;
      EXPECT_EQ(cur, 0) << "the " << leftover << " remainder modules stay light";

      // Undo the interleaving.
      const BlockShape& s = kShapes[version];
      std::vector<int> data_len(s.count1, s.data1);
      data_len.insert(data_len.end(), s.count2, s.data2);
      const size_t blocks = data_len.size();
      ASSERT_EQ(stream.size(), static_cast<size_t>(s.count1 * s.data1 + s.count2 * s.data2) + blocks * s.ecc);
      std::vector<std::vector<uint8_t>> block(blocks);
      size_t k = 0;
      for (int i = 0; i < s.data2 || i < s.data1; ++i)
        for (size_t b = 0; b < blocks; ++b)
          if (i < data_len[b]) block[b].push_back(stream[k++]);
      std::vector<uint8_t> data;
      for (const auto& b : block) data.insert(data.end(), b.begin(), b.end());
      for (int i = 0; i < s.ecc; ++i)
        for (size_t b = 0; b < blocks; ++b) block[b].push_back(stream[k++]);

      EXPECT_EQ(data, ExpectedData(text, version));
      // A correct block is a multiple of the generator, so it vanishes at
      // every root 2^0 .. 2^(ecc-1).
      for (size_t b = 0; b < blocks; ++b) {
        for (int r = 0; r < s.ecc; ++r) {
          uint8_t v = 0;
          for (uint8_t c : block[b]) v = gf.Mul(v, gf.exp[r]) ^ c;
          ASSERT_EQ(v, 0) << "block " << b << ", root 2^" << r;
        }
      }
    }
  }
}

// --- Penalty, on hand-made matrices whose scores are worked out by hand.

Code Matrix(const std::vector<std::string>& rows) {
  Code c;
  c.Size = static_cast<int>(rows.size());
  for (const std::string& r : rows) {
    std::vector<bool> row;
    for (char ch : r) row.push_back(ch == '1');
    c.Dark.push_back(row);
  }
  return c;
}

Code Transposed(const Code& c) {
  Code t = c;
  for (int y = 0; y < c.Size; ++y) {
    for (int x = 0; x < c.Size; ++x) t.Dark[y][x] = c.Dark[x][y];
  }
  return t;
}

TEST(Penalty, HandWorkedMatrices) {
  std::vector<std::string> checker;
  for (int y = 0; y < 21; ++y) {
    std::string r;
    for (int x = 0; x < 21; ++x) r.push_back((x + y) % 2 ? '0' : '1');
    checker.push_back(r);
  }
  const struct {
    const char* name;
    Code code;
    int want;
  } kCases[] = {
      // 42 lines of one 21-module run (3 + 16 each), 400 squares, and the
      // worst balance (ceiling 10, minus 1).
      {"all light", Matrix(std::vector<std::string>(21, std::string(21, '0'))), 42 * 19 + 400 * 3 + 90},
      {"all dark", Matrix(std::vector<std::string>(21, std::string(21, '1'))), 42 * 19 + 400 * 3 + 90},
      // No runs of five, no squares, no finder shapes, and 221 of 441 dark.
      {"checkerboard", Matrix(checker), 0},
      // Every row 1:1:3:1:1 with the outside light on the left and four light
      // modules plus the outside on the right: both sides count, 11 × 2 × 40.
      // Columns are single runs of 11 (3 + 6 each); five pairs of equal
      // neighbouring columns give 5 × 10 squares; 66 of 121 dark scores 0.
      {"finder both sides", Matrix(std::vector<std::string>(11, "10111010000")), 880 + 11 * 9 + 150},
      // The pattern has a single light module before it, so only its right
      // side counts: 13 × 40; columns 13 × (3 + 8); 5 × 12 squares; 78 of 169 dark.
      {"finder one side", Matrix(std::vector<std::string>(13, "1010111010000")), 520 + 13 * 11 + 180},
      // A 1:1:3:1:1 pattern of width 2 whose left light run is a single
      // module: neither side counts. Rows score the runs of 6 dark and 8
      // light (4 + 6); columns 24 × (3 + 19); 16 pairs of equal neighbouring
      // columns give 16 × 23 squares; 264 of 576 dark scores 0.
      {"finder without its narrow side",
       Matrix(std::vector<std::string>(24, "101100111111001100000000")), 24 * 10 + 24 * 22 + 16 * 23 * 3},
      // 1:1:3:1:2 is not finder-like.
      {"not a finder", Matrix(std::vector<std::string>(11, "10111011000")), 11 * 9 + 5 * 10 * 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(penalty(c.code), c.want);
    EXPECT_EQ(penalty(Transposed(c.code)), c.want) << "columns score like rows";
  }
}

// The automatic choice is the first mask with the lowest penalty; among the
// samples some have two masks at that lowest penalty, and the lower one wins.
TEST(Encode, ChoosesTheFirstLowestPenalty) {
  int ties = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string text = "sample " + std::to_string(i * 7919);
    int best_mask = -1, best = 0, at_best = 0;
    for (int m = 0; m < 8; ++m) {
      Result<Code> c = encode(text, m);
      ASSERT_TRUE(c.ok());
      const int p = penalty(*c);
      if (best_mask < 0 || p < best) {
        best_mask = m;
        best = p;
        at_best = 1;
      } else if (p == best) {
        ++at_best;
      }
    }
    Result<Code> chosen = Encode(text);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->Mask, best_mask) << text;
    EXPECT_EQ(chosen->Dark, encode(text, best_mask)->Dark) << text;
    if (at_best > 1) ++ties;
  }
  EXPECT_GT(ties, 0) << "no sample had a tie; widen the samples";
}

}  // namespace
}  // namespace zevra::qr

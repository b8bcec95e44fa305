#include "internal/qr/qr.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace zevra::qr {
namespace {

// Error-correction codewords per block and number of blocks at level M,
// indexed by version (index 0 unused), from the standard's table of
// error-correction characteristics.
constexpr int eccPerBlock[41] = {
    -1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr int eccBlocks[41] = {
    -1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

constexpr int kMinVersion = 1;
constexpr int kMaxVersion = 40;

// Modules left for data and error correction once every function pattern of
// version v is drawn; the standard tabulates the same numbers.
int rawDataModules(int v) {
  int result = (16 * v + 128) * v + 64;
  if (v >= 2) {
    const int a = v / 7 + 2;
    result -= (25 * a - 10) * a - 55;
    if (v >= 7) result -= 36;
  }
  return result;
}

// Data capacity of version v at level M, in 8-bit codewords.
int dataCodewords(int v) { return rawDataModules(v) / 8 - eccPerBlock[v] * eccBlocks[v]; }

std::vector<int> alignmentPositions(int v) {
  if (v == 1) return {};
  const int n = v / 7 + 2;
  const int step = v == 32 ? 26 : (4 * v + 2 * n + 1) / (2 * n - 2) * 2;
  std::vector<int> result(n);
  result[0] = 6;
  for (int i = n - 1, pos = 4 * v + 10; i >= 1; --i, pos -= step) result[i] = pos;
  return result;
}

// GF(256) with the reducing polynomial 0x11D.
uint8_t gfMultiply(uint8_t x, uint8_t y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<uint8_t>(z);
}

// Coefficients of the generator polynomial with roots 2^0 .. 2^(degree-1),
// highest power first, the leading 1 left out.
std::vector<uint8_t> rsGenerator(int degree) {
  std::vector<uint8_t> result(degree, 0);
  result[degree - 1] = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (int j = 0; j < degree; ++j) {
      result[j] = gfMultiply(result[j], root);
      if (j + 1 < degree) result[j] ^= result[j + 1];
    }
    root = gfMultiply(root, 0x02);
  }
  return result;
}

std::vector<uint8_t> rsRemainder(const std::vector<uint8_t>& data, const std::vector<uint8_t>& gen) {
  std::vector<uint8_t> result(gen.size(), 0);
  for (uint8_t b : data) {
    const uint8_t factor = b ^ result[0];
    result.erase(result.begin());
    result.push_back(0);
    for (size_t i = 0; i < result.size(); ++i) result[i] ^= gfMultiply(gen[i], factor);
  }
  return result;
}

// Splits the data codewords into the version's blocks, appends each block's
// error correction, and interleaves them column by column.
std::vector<uint8_t> addEccAndInterleave(const std::vector<uint8_t>& data, int v) {
  const int blocks = eccBlocks[v];
  const int ecc_len = eccPerBlock[v];
  const int raw = rawDataModules(v) / 8;
  const int short_blocks = blocks - raw % blocks;
  const int short_len = raw / blocks;  // data and ecc of a short block
  const std::vector<uint8_t> gen = rsGenerator(ecc_len);

  std::vector<std::vector<uint8_t>> all;
  size_t k = 0;
  for (int i = 0; i < blocks; ++i) {
    const size_t data_len = short_len - ecc_len + (i < short_blocks ? 0 : 1);
    std::vector<uint8_t> block(data.begin() + k, data.begin() + k + data_len);
    k += data_len;
    const std::vector<uint8_t> ecc = rsRemainder(block, gen);
    // Short blocks get a placeholder where the long blocks carry their extra
    // data codeword, so every block has the same layout; it is skipped below.
    if (i < short_blocks) block.push_back(0);
    block.insert(block.end(), ecc.begin(), ecc.end());
    all.push_back(std::move(block));
  }

  std::vector<uint8_t> result;
  result.reserve(raw);
  for (int col = 0; col <= short_len; ++col) {
    for (int i = 0; i < blocks; ++i) {
      if (col == short_len - ecc_len && i < short_blocks) continue;
      result.push_back(all[i][col]);
    }
  }
  return result;
}

bool maskHolds(int mask, int i, int j) {
  switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return i * j % 2 + i * j % 3 == 0;
    case 6: return (i * j % 2 + i * j % 3) % 2 == 0;
    default: return ((i + j) % 2 + i * j % 3) % 2 == 0;
  }
}

// The code being drawn, with a second matrix marking the function modules,
// which data and masks never touch.
class builder {
 public:
  explicit builder(int version) {
    code_.Version = version;
    code_.Size = 4 * version + 17;
    code_.Dark.assign(code_.Size, std::vector<bool>(code_.Size, false));
    function_.assign(code_.Size, std::vector<bool>(code_.Size, false));
  }

  void drawFunctionPatterns() {
    const int size = code_.Size;
    for (int i = 0; i < size; ++i) {
      setFunction(6, i, i % 2 == 0);
      setFunction(i, 6, i % 2 == 0);
    }
    drawFinder(3, 3);
    drawFinder(size - 4, 3);
    drawFinder(3, size - 4);

    const std::vector<int> pos = alignmentPositions(code_.Version);
    const size_t n = pos.size();
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        const bool meets_finder = (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
        if (!meets_finder) drawAlignment(pos[i], pos[j]);
      }
    }
    // Reserve the format areas now; the real bits come with the mask.
    drawFormatBits(0);
    drawVersion();
  }

  void drawCodewords(const std::vector<uint8_t>& codewords) {
    const int size = code_.Size;
    const size_t bits = codewords.size() * 8;
    size_t i = 0;
    for (int right = size - 1; right >= 1; right -= 2) {
      if (right == 6) right = 5;
      const bool upward = ((right + 1) & 2) == 0;
      for (int vert = 0; vert < size; ++vert) {
        const int y = upward ? size - 1 - vert : vert;
        for (int j = 0; j < 2; ++j) {
          const int x = right - j;
          if (function_[y][x] || i >= bits) continue;
          code_.Dark[y][x] = ((codewords[i >> 3] >> (7 - (i & 7))) & 1) != 0;
          ++i;
        }
      }
    }
  }

  // XORs the pattern in; applying it twice removes it.
  void applyMask(int mask) {
    for (int y = 0; y < code_.Size; ++y) {
      for (int x = 0; x < code_.Size; ++x) {
        if (!function_[y][x] && maskHolds(mask, y, x)) code_.Dark[y][x] = !code_.Dark[y][x];
      }
    }
  }

  void drawFormatBits(int mask) {
    // Level M is 00, so the five data bits are the mask alone.
    const int data = mask;
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    const int bits = ((data << 10) | rem) ^ 0x5412;
    auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };

    const int size = code_.Size;
    for (int i = 0; i <= 5; ++i) setFunction(8, i, bit(i));
    setFunction(8, 7, bit(6));
    setFunction(8, 8, bit(7));
    setFunction(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) setFunction(14 - i, 8, bit(i));

    for (int i = 0; i < 8; ++i) setFunction(size - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) setFunction(8, size - 15 + i, bit(i));
    setFunction(8, size - 8, true);
  }

  Code& code() { return code_; }

 private:
  // x is the column, y the row.
  void setFunction(int x, int y, bool dark) {
    code_.Dark[y][x] = dark;
    function_[y][x] = true;
  }

  void drawFinder(int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx, y = cy + dy;
        if (x < 0 || x >= code_.Size || y < 0 || y >= code_.Size) continue;
        const int dist = std::max(std::abs(dx), std::abs(dy));
        setFunction(x, y, dist != 2 && dist != 4);
      }
    }
  }

  void drawAlignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
      }
    }
  }

  void drawVersion() {
    const int v = code_.Version;
    if (v < 7) return;
    int rem = v;
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const int bits = (v << 12) | rem;
    for (int i = 0; i < 18; ++i) {
      const bool dark = ((bits >> i) & 1) != 0;
      const int a = code_.Size - 11 + i % 3;
      const int b = i / 3;
      setFunction(a, b, dark);
      setFunction(b, a, dark);
    }
  }

  Code code_;
  std::vector<std::vector<bool>> function_;
};

// Appends the low count bits of value, most significant first.
void appendBits(std::vector<bool>& bits, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
}

// Scores one row or column for rules 1 and 3. The area outside the code
// counts as light, so a light run touching an edge extends beyond it.
int linePenalty(const std::vector<bool>& line) {
  const int size = static_cast<int>(line.size());
  // Alternating runs, starting and ending with a light run (possibly of
  // zero modules inside the code).
  std::vector<int> runs;
  bool colour = false;
  int len = 0;
  for (bool dark : line) {
    if (dark == colour) {
      ++len;
      continue;
    }
    runs.push_back(len);
    colour = dark;
    len = 1;
  }
  runs.push_back(len);
  if (colour) runs.push_back(0);

  int score = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    if (runs[k] >= 5) score += 3 + (runs[k] - 5);
  }

  // Light borders wide enough for any finder-like pattern.
  runs.front() += size;
  runs.back() += size;
  // Dark runs sit at odd indices.
  for (size_t k = 1; k + 5 < runs.size(); k += 2) {
    const int n = runs[k];
    if (n == 0 || runs[k + 1] != n || runs[k + 2] != 3 * n || runs[k + 3] != n || runs[k + 4] != n) continue;
    const int before = runs[k - 1];
    const int after = runs[k + 5];
    if (after >= 4 * n && before >= n) score += 40;
    if (before >= 4 * n && after >= n) score += 40;
  }
  return score;
}

}  // namespace

std::vector<std::string> Code::Rows() const {
  std::vector<std::string> rows;
  rows.reserve(Dark.size());
  for (const auto& row : Dark) {
    std::string s;
    s.reserve(row.size());
    for (bool dark : row) s.push_back(dark ? '1' : '0');
    rows.push_back(std::move(s));
  }
  return rows;
}

int penalty(const Code& code) {
  const int size = static_cast<int>(code.Dark.size());
  int score = 0;
  int dark = 0;
  std::vector<bool> column(size);
  for (int i = 0; i < size; ++i) {
    score += linePenalty(code.Dark[i]);
    for (int y = 0; y < size; ++y) column[y] = code.Dark[y][i];
    score += linePenalty(column);
  }
  for (int y = 0; y + 1 < size; ++y) {
    for (int x = 0; x + 1 < size; ++x) {
      const bool c = code.Dark[y][x];
      if (c == code.Dark[y][x + 1] && c == code.Dark[y + 1][x] && c == code.Dark[y + 1][x + 1]) score += 3;
    }
  }
  for (const auto& row : code.Dark) {
    for (bool d : row) dark += d ? 1 : 0;
  }
  const long total = static_cast<long>(size) * size;
  if (total == 0) return score;
  const long diff = std::labs(20L * dark - 10L * total);
  const long k = (diff + total - 1) / total - 1;
  return score + static_cast<int>(k * 10);
}

Result<Code> Encode(std::string_view text) { return encode(text, -1); }

Result<Code> encode(std::string_view data, int mask) {
  if (mask > 7) return Error::New("qr: mask must be 0 to 7");

  int version = 0;
  int capacity_bits = 0;
  for (int v = kMinVersion; v <= kMaxVersion; ++v) {
    const int count_bits = v <= 9 ? 8 : 16;
    const size_t needed = 4 + count_bits + 8 * data.size();
    capacity_bits = dataCodewords(v) * 8;
    if (needed <= static_cast<size_t>(capacity_bits)) {
      version = v;
      break;
    }
  }
  if (version == 0) return ErrTooLong;

  std::vector<bool> bits;
  bits.reserve(capacity_bits);
  appendBits(bits, 0x4, 4);
  appendBits(bits, static_cast<uint32_t>(data.size()), version <= 9 ? 8 : 16);
  for (char c : data) appendBits(bits, static_cast<uint8_t>(c), 8);
  const int terminator = std::min(4, capacity_bits - static_cast<int>(bits.size()));
  appendBits(bits, 0, terminator);
  appendBits(bits, 0, static_cast<int>((8 - bits.size() % 8) % 8));
  for (uint8_t pad = 0xEC; static_cast<int>(bits.size()) < capacity_bits; pad ^= 0xEC ^ 0x11) {
    appendBits(bits, pad, 8);
  }

  std::vector<uint8_t> codewords(bits.size() / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) codewords[i >> 3] |= static_cast<uint8_t>(1 << (7 - (i & 7)));
  }

  builder b(version);
  b.drawFunctionPatterns();
  b.drawCodewords(addEccAndInterleave(codewords, version));

  if (mask < 0) {
    int best = 0;
    for (int m = 0; m < 8; ++m) {
      b.applyMask(m);
      b.drawFormatBits(m);
      const int p = penalty(b.code());
      if (m == 0 || p < best) {
        mask = m;
        best = p;
      }
      b.applyMask(m);
    }
  }
  b.applyMask(mask);
  b.drawFormatBits(mask);
  b.code().Mask = mask;
  return std::move(b.code());
}

}  // namespace zevra::qr

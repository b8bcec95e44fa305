// A small QR Code encoder (ISO/IEC 18004) with exactly what Zevra needs: byte
// mode only, error correction level M, the smallest version 1 to 40 that
// holds the text, and the mask chosen by the lowest penalty. The browser
// draws the code from its rows of "1" (dark) and "0" (light); no quiet zone
// is added here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::qr {

using base::errors::Error;
using base::errors::Result;

// The text does not fit version 40 at level M (more than 2331 bytes).
inline const Error ErrTooLong = Error::New("qr: too long for a QR code");

struct Code {
  int Size = 0;     // modules per side, 4 × Version + 17
  int Version = 0;  // 1 to 40
  int Mask = 0;     // mask pattern used, 0 to 7
  // Size rows of Size modules, from the top, each row from the left; true is dark.
  std::vector<std::vector<bool>> Dark;

  // One string per row from the top, each of Size characters: "1" dark, "0" light.
  std::vector<std::string> Rows() const;
};

// Encodes text's bytes as they are, with the mask chosen automatically.
Result<Code> Encode(std::string_view text);

// Encodes data with mask 0 to 7, or with the automatic choice when mask is
// negative. The product only uses the automatic choice; a fixed mask lets
// every pattern be checked on its own.
Result<Code> encode(std::string_view data, int mask);

// The standard's mask penalty of a finished code (rules 1 to 4, weights 3,
// 3, 40 and 10). Any square matrix works; the version is not looked at.
int penalty(const Code& code);

}  // namespace zevra::qr

// The configuration file that zevra-masterd, zevra-api, zevra-brokerd and
// zevra-installd read: "key = value" lines, "#" comments, the last
// assignment of a key winning. Each program asks only for the keys it
// knows, each with its default in code, so a key nobody reads is ignored
// and a value that cannot be read falls back to the default.
//
// ZEVRA_CONF_TRACE may name a file that receives one line per text lookup
// ("key\tvalue\n"), which shows which settings a program really used.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::conf {

using base::errors::Error;

// The longest line the reader takes, in bytes.
inline constexpr size_t kMaxLine = 64 * 1024;

class Conf {
 public:
  Conf() = default;

  // The file it was read from.
  const std::string& path() const { return path_; }

  // The value, or def when the key is absent or its value empty.
  std::string Str(std::string_view key, std::string_view def) const;
  // "1", "yes", "on", "true" and "0", "no", "off", "false" in any letter
  // case; anything else gives def.
  bool Bool(std::string_view key, bool def) const;
  // A decimal integer with an optional sign; anything else gives def.
  int64_t Int(std::string_view key, int64_t def) const;
  // A duration such as 30s, 1h30m or 1.5h ("0" alone needs no unit);
  // anything else gives def.
  base::time::Duration Dur(std::string_view key, base::time::Duration def) const;
  // The value split at ",", items trimmed, empty items dropped.
  std::vector<std::string> List(std::string_view key) const;

  // Writes the keys into the file at path(), in place: the line that
  // decides a key's value is rewritten, keys no line assigns are appended,
  // every other line stays byte for byte. The file is replaced whole and
  // keeps its owner and mode (0640 when new). Keys must look like
  // "lan_iface"; a value must read back as it was given. Nothing is
  // written after a refusal. The values loaded into this Conf stay as
  // they were. Takes no lock: writers of one file take turns.
  Error SetKeys(const std::map<std::string, std::string>& pairs) const;

 private:
  friend std::pair<Conf, Error> Load(std::string_view path);

  std::string path_;
  std::map<std::string, std::string, std::less<>> kv_;
};

// The key one line of such a file assigns, as Load reads it; empty for a
// blank line, a comment or a line Load refuses.
std::string KeyOf(std::string_view line);

// Reads the file. A file that cannot be opened, a line without "=" or one
// with an empty key is a failure naming the file (and the line, counted
// from 1); a read failure such as an overlong line comes with the keys
// read before it.
std::pair<Conf, Error> Load(std::string_view path);

}  // namespace zevra::conf

// Release archives for the upgrade tests, written byte by byte.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/file.h"
#include "internal/testsupport/tempdir.h"
#include "internal/upgrade/stage.h"

namespace zevra::upgrade::testing {

// Archives are written byte by byte here, not through the library the code
// reads them with, so the old NUL type flag, GNU long names and odd modes
// can be shown as a foreign tool would write them.
struct Entry {
  // The full path in the archive, top directory included. tarOf handles names over 100 bytes.
  std::string name;
  // Written only for the two file types; directories and links get no body.
  std::string content{};
  char type = '0';  // '0' file, '5' directory, '2' symbolic link, '\0' old file
  // Goes into the header as given, so set-ID bits such as 04755 are kept.
  unsigned mode = 0644;
  std::string link{};
};

// Fills a numeric tar field with len - 1 octal digits, padded with zeros on the left, and a
// closing NUL: 0644 in 8 bytes becomes "0000644". A value too large for the field loses its high
// digits.
inline void octal(char* field, size_t len, uint64_t v) {
  std::string s(len - 1, '0');
  for (size_t i = len - 1; i-- > 0 && v;) {
    s[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  std::memcpy(field, s.data(), len - 1);
  field[len - 1] = '\0';
}

// Builds one 512-byte ustar header block. Names and link targets are cut at 100 bytes, and the
// owner and group numbers are zero.
inline std::string header(const std::string& name, char type, uint64_t size, unsigned mode, const std::string& link) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  octal(h + 100, 8, mode);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, size);
  octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split so that "\0" "00" is a NUL followed by two digits; joined, it would be
  // read as a single octal escape.
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // come after the other fields and before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL, with the space on the next line as the eighth byte.
  octal(h + 148, 7, sum);
  h[155] = ' ';
  return std::string(h, 512);
}

// Fills up to the next 512-byte block. The outer remainder keeps exact multiples unchanged: 6
// bytes get 506 zeros, 512 get none.
inline std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// A ustar archive; names longer than 100 bytes go in a PAX record, or in a
// GNU long-name entry when gnu is set.
inline std::string tarOf(const std::vector<Entry>& entries, bool gnu = false) {
  std::string out;
  for (const Entry& e : entries) {
    std::string name = e.name;
    if (name.size() > 100) {
      if (gnu) {
        // The size counts the closing NUL that is appended to the name.
        out += header("././@LongLink", 'L', name.size() + 1, 0644, "");
        out += padded(name + '\0');
      } else {
        std::string rec = " path=" + name + "\n";
        // A PAX record starts with its own length, digits included, so the length is raised until
        // it agrees with itself. A 147-byte name gives 154 bytes without the number; 154 then
        // becomes 157, which is stable because it also has three digits.
        size_t len = rec.size();
        while (std::to_string(len).size() + rec.size() != len) len = std::to_string(len).size() + rec.size();
        rec = std::to_string(len) + rec;
        out += header("PaxHeader", 'x', rec.size(), 0644, "");
        out += padded(rec);
      }
      // The real header still follows with the first 100 bytes, so a reader that ignored the long
      // name would create a visibly shortened file.
      name = name.substr(0, 100);
    }
    const std::string& body = e.type == '0' || e.type == '\0' ? e.content : std::string();
    out += header(name, e.type, body.size(), e.mode, e.link);
    out += padded(body);
  }
  // Two zero blocks mark the end of a tar archive.
  out += std::string(1024, '\0');
  return out;
}

inline std::string gzipOf(const std::string& data) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which asks zlib for a gzip wrapper instead of its own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The buffer is sized from deflateBound, so one call must finish the whole stream.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string sha(const std::string& s) { return base::crypto::Sha256Hex(s); }

// A well-formed release 1.180.0 with three programs and one web file.
inline std::vector<Entry> release(std::vector<Entry> extra = {}, std::string manifest_extra = "",
                                  const std::string& version = "1.180.0", const std::string& ctl = "ctl v2") {
  const std::string r = "zevra-" + version + "/";
  std::vector<Entry> e = {
      {r, "", '5'},
      {r + "bin/zevractl", ctl, '0', 0755},
      {r + "bin/zevra-api", "api v2", '0', 0755},
      {r + "bin/zevra-masterd", "master v2", '0', 0755},
      {r + "share/web/index.html", "<html>v2</html>"},
      {r + "install.sh", "#!/bin/sh\n", '0', 0755},
  };
  // The "./" before bin/zevra-api is a second spelling of a manifest path that the reader has to
  // accept. The digest of zevractl follows the ctl argument, so a release with another program
  // stays valid.
  std::string manifest = sha(ctl) + "  bin/zevractl\n" + sha("api v2") + "  ./bin/zevra-api\n" +
                         sha("master v2") + "  bin/zevra-masterd\n" + sha("<html>v2</html>") +
                         "  share/web/index.html\n" + manifest_extra;
  e.push_back({r + "MANIFEST.sha256", manifest});
  // Extra entries come after the manifest and are not listed in it unless manifest_extra names
  // them.
  for (Entry& x : extra) e.push_back(std::move(x));
  return e;
}

class UpgradeTest : public ::testing::Test {
 protected:
  // WorkDir is only named here, not created, so Stage has to cope with its absence.
  void SetUp() override {
    cfg_.SbinDir = dir_.File("sbin");
    cfg_.ShareDir = dir_.File("share");
    cfg_.WorkDir = dir_.File("work");
    cfg_.Version = "1.179.0";
    std::filesystem::create_directories(cfg_.SbinDir);
    std::filesystem::create_directories(cfg_.ShareDir);
  }

  // Stage receives an open descriptor, and this helper closes it afterwards. The same file name is
  // used again, so each call overwrites the last upload.
  Result<Release> stage(const std::string& gz) {
    const std::string path = dir_.File("incoming.tar.gz");
    EXPECT_TRUE(base::fs::WriteFile(path, gz, 0600).ok());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Result<Release> r = Stage(cfg_, fd);
    ::close(fd);
    return r;
  }
  Result<Release> stage(const std::vector<Entry>& entries, bool gnu = false) {
    return stage(gzipOf(tarOf(entries, gnu)));
  }
  // True only when the staged directory does not exist; an empty one would not do.
  bool stagedEmpty() const { return !std::filesystem::exists(cfg_.WorkDir + "/staged"); }

  testsupport::TempDir dir_{"upgrade-stage"};
  // Fields not set in SetUp keep their defaults, and tests change the limits here before calling
  // stage().
  Config cfg_;
};

}  // namespace zevra::upgrade::testing

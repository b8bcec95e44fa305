// The kind of memory fitted, condensed from the SMBIOS memory-device
// records, for the system module's hardware report.
#include <map>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/master/master.h"

namespace zevra::master {

using base::format::Format;

namespace {

// SMBIOS memory types (type 17, offset 18).
const std::map<int, std::string> dmiMemoryKinds = {
    {18, "DDR"},    {19, "DDR2"},   {24, "DDR3"},   {26, "DDR4"},   {27, "LPDDR"},
    {28, "LPDDR2"}, {29, "LPDDR3"}, {30, "LPDDR4"}, {34, "DDR5"},   {35, "LPDDR5"},
};

// SMBIOS form factors (type 17, offset 14).
const std::map<int, std::string> dmiForms = {{9, "DIMM"}, {13, "SODIMM"}};

// One fitted memory device, its size in MiB. An empty kind or form means that the table has no
// name for the code; speed 0 means that none was recorded.
struct module {
  std::string kind;
  std::string form;
  int speed = 0;
  uint64_t mb = 0;
};

uint32_t le(std::string_view b, size_t at, size_t width) {
  uint32_t v = 0;
  // The lowest byte comes first: 0x00 0x20 gives 0x2000. Nothing is checked here, so callers
  // compare the record's length first.
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

std::string lookup(const std::map<int, std::string>& table, int code) {
  auto it = table.find(code);
  return it == table.end() ? "" : it->second;
}

}  // namespace

std::string gb(uint64_t mib) {
  if (mib % 1024 == 0) return Format("%d GB", mib / 1024);
  return Format("%d MB", mib);
}

// Walks the records in order: type in byte 0, length in byte 1, then the fields and the strings. A
// broken record ends the walk, and the devices found before it are still reported.
std::string dmiMemory(std::string_view t) {
  std::vector<module> mods;
  size_t pos = 0;
  while (t.size() - pos >= 4) {
    const std::string_view s = t.substr(pos);
    const size_t len = static_cast<unsigned char>(s[1]);
    if (len < 4 || len > s.size()) break;
    // The string set ends with two zero bytes.
    size_t end = s.size() > len ? s.size() - 1 : len;
    for (size_t e = len; e + 1 < s.size(); ++e) {
      if (s[e] == 0 && s[e + 1] == 0) {
        end = e;
        break;
      }
    }
    const int type = static_cast<unsigned char>(s[0]);
    if (type == 127) break;
    if (type == 17 && len >= 19) {
      // 0x2000 is 8192 MB. With the top bit set the unit is KB, hence the shift by ten. 0x7FFF
      // refers to the wider field at offset 28, which a record under 32 bytes lacks.
      const uint32_t size = le(s, 12, 2);
      uint64_t mb = 0;
      if (size == 0 || size == 0xFFFF) {
        mb = 0;
      } else if (size == 0x7FFF && len >= 32) {
        mb = le(s, 28, 4) & 0x7FFFFFFF;
      } else if (size & 0x8000) {
        mb = (size & 0x7FFF) >> 10;
      } else {
        mb = size;
      }
      if (mb != 0) {
        module m;
        m.kind = lookup(dmiMemoryKinds, static_cast<unsigned char>(s[18]));
        m.form = lookup(dmiForms, static_cast<unsigned char>(s[14]));
        m.mb = mb;
        if (len >= 34) m.speed = static_cast<int>(le(s, 32, 2));
        // The fallback when the record is too short for the field at offset 32 or holds 0 there.
        if (m.speed == 0 && len >= 23) m.speed = static_cast<int>(le(s, 21, 2));
        mods.push_back(m);
      }
    }
    // Keeps pos within t; past its end the unsigned subtraction in the loop's condition would
    // wrap.
    if (end + 2 > s.size()) break;
    pos += end + 2;
  }
  // The first device speaks for all in kind, speed and form; only the sizes are counted.
  if (mods.empty() || mods[0].kind.empty()) return "";
  const module& lead = mods[0];
  std::string text = lead.kind;
  if (lead.speed > 0 && lead.speed != 0xFFFF) text += Format("-%d", lead.speed);
  // Largest first: 8192, 16384 and 8192 MB give "1 × 16 GB + 2 × 8 GB".
  std::map<uint64_t, int, std::greater<>> counts;
  for (const module& m : mods) counts[m.mb]++;
  std::string parts;
  for (const auto& [mb, n] : counts) parts += (parts.empty() ? "" : " + ") + Format("%d \u00d7 %s", n, gb(mb));
  text += ", " + parts;
  if (!lead.form.empty()) text += " " + lead.form;
  return text;
}

std::string firmwareMemory(const std::string& path) {
  Result<std::string> table = base::fs::ReadFile(path);
  return table.ok() ? dmiMemory(*table) : "";
}

}  // namespace zevra::master

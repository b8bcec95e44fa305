// The text form of the table, /proc/net/nf_conntrack: one entry a line,
// the orig direction's key=value fields before the reply direction's.
#include <array>

#include "internal/conntrack/conntrack.h"

namespace zevra::conntrack {

namespace {

// A field must equal one of these words exactly; any other word leaves State as it was.
const std::array<std::string_view, 10> kStates = {"NONE",       "SYN_SENT", "SYN_RECV",  "ESTABLISHED", "FIN_WAIT",
                                                  "CLOSE_WAIT", "LAST_ACK", "TIME_WAIT", "CLOSE",       "SYN_SENT2"};

// The pieces are views into line, so they last only as long as its buffer. A run of blanks makes
// one break, and blanks at the end add no empty piece.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// An unsigned decimal; anything else reads 0.
uint64_t number(std::string_view v) {
  if (v.empty() || v.size() > 20) return 0;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, because unsigned overflow wraps silently. For
    // 18446744073709551616 the last step has n = 1844674407370955161 and d = 6, over the bound of
    // 1844674407370955160, so the result is 0; a last digit of 5 still fits.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// A final newline adds no empty line: "a\nb\n" gives a and b. An empty line in the middle is still
// passed to fn.
template <class F>
void eachLine(std::string_view text, F fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::vector<Flow> ParseFlowsProc(std::string_view table, base::time::Time now) {
  std::vector<Flow> out;
  eachLine(table, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    // Leaves the lambda, so only this line is dropped. The check also covers the fixed indexes 2
    // and 3 used below.
    if (f.size() < 6) return;
    Flow fl;
    fl.Proto = std::string(f[2]);
    // A numeric fourth field, the 6 in "tcp 6", overrides the name before it, so Proto is spelled
    // by ProtoName just as flowOf spells it.
    if (!f[3].empty() && f[3].find_first_not_of("0123456789") == std::string_view::npos) {
      fl.Proto = ProtoName(static_cast<uint8_t>(number(f[3])));
    }
    bool seen[6] = {};  // src dst sport dport packets bytes
    for (size_t i = 4; i < f.size(); ++i) {
      const std::string_view field = f[i];
      if (field == "[ASSURED]") {
        fl.Assured = true;
        continue;
      }
      if (field == "[UNREPLIED]") continue;
      for (std::string_view s : kStates) {
        if (field == s) fl.State = std::string(s);
      }
      const size_t eq = field.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
      // True for the first use of a key on the line, which fills the orig field; later uses fill
      // the reply field. With sport=50000 and then sport=443, SPort is 50000 and RSPort is 443.
      // Call it once per field, since each call marks the key as seen.
      auto slot = [&](int k) {
        bool first = !seen[k];
        seen[k] = true;
        return first;
      };
      if (key == "src") {
        (slot(0) ? fl.Src : fl.RSrc) = std::string(value);
      } else if (key == "dst") {
        (slot(1) ? fl.Dst : fl.RDst) = std::string(value);
      } else if (key == "sport") {
        (slot(2) ? fl.SPort : fl.RSPort) = static_cast<uint16_t>(number(value));
      } else if (key == "dport") {
        (slot(3) ? fl.DPort : fl.RDPort) = static_cast<uint16_t>(number(value));
      } else if (key == "packets") {
        (slot(4) ? fl.PacketsOrig : fl.PacketsReply) = number(value);
        fl.Counted = true;
      } else if (key == "bytes") {
        (slot(5) ? fl.BytesOrig : fl.BytesReply) = number(value);
        fl.Counted = true;
      } else if (key == "delta-time") {
        // The field is an age in seconds: with now at 1000 and delta-time=60, Start is 940.
        fl.Start = now.Unix() - static_cast<int64_t>(number(value));
      }
    }
    if (fl.Src.empty() || fl.Dst.empty()) return;
    fl.Replied = line.find("[UNREPLIED]") == std::string_view::npos;
    out.push_back(std::move(fl));
  });
  return out;
}

// Gives one element per line, empty where there is no src=, so the size equals the number of
// lines. Stopping at the first src= picks the orig direction.
std::vector<std::string> procSources(std::string_view table) {
  std::vector<std::string> out;
  eachLine(table, [&](std::string_view line) {
    std::string src;
    for (std::string_view f : fields(line)) {
      if (f.substr(0, 4) == "src=") {
        src = std::string(f.substr(4));
        break;
      }
    }
    out.push_back(std::move(src));
  });
  return out;
}

}  // namespace zevra::conntrack

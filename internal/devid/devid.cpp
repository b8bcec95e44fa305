/*
 * Works out who made a network card and what sort of device it sits in, from its address, a small
 * key=value file per device and a host name. Identify ties this together: it brings the address to
 * one form, asks Maker unless the address is a private one, reads the device's file with ReadSeen
 * and hands the results to Classify. Maker answers from a map that load fills on the first call,
 * so OUIDir must be set before then, while SeenDir is used afresh in each Identify. Missing or
 * malformed input leaves fields empty instead of stopping the answer.
 */
#include "internal/devid/devid.h"

#include <re2/re2.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/fs/syserr.h"
#include "internal/base/json/json.h"

namespace zevra::devid {

namespace json = base::json;

namespace {

// The cast matters for bytes from 0x80 up, as in UTF-8 names: where char is signed they would
// reach tolower as negative numbers, for which it is not defined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // A string of nothing but blanks ends here; the substr below would otherwise start at npos and
  // throw.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The suffix has to follow a blank, comma or full stop and end the name, so "Inc" alone stays and
// "Francisco" keeps its "co".
const RE2& corpSuffix() {
  static const RE2 re(
      R"((?i)[\s,.]+(inc|incorporated|corp|corporation|co|company|ltd|limited|llc|l\.l\.c|gmbh|ag|s\.?a|s\.?p\.?a|b\.?v|n\.?v|oy|ab|as|a/s|kg|plc|pte|pty|srl|s\.r\.l|sas|kk|co\.,?\s*ltd|technology|technologies|electronics)\.?$)");
  return re;
}
const RE2& macRE() {
  static const RE2 re("^([0-9a-f]{2}:){5}[0-9a-f]{2}$");
  return re;
}

std::string titleWord(std::string_view part) {
  std::string out = lower(part);
  for (size_t i = 0; i < out.size(); ++i) {
    bool candidate = i == 0 || out[i - 1] == '-' || out[i - 1] == '/' || out[i - 1] == '.';
    if (candidate && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

// Comma-separated records as the IEEE files hold them, read leniently:
// quoted fields may hold commas, doubled quotes and line feeds, a stray
// quote is text, and a record may have any number of fields.
class csvReader {
 public:
  explicit csvReader(std::istream& in) : in_(in) {}
  // Reads one record per call and returns false only when no byte was left, so a last record
  // without a line feed still counts. A blank line comes back as one empty field.
  bool next(std::vector<std::string>* fields) {
    fields->clear();
    std::string field;
    bool quoted = false, any = false;
    int c;
    while ((c = in_.get()) != EOF) {
      any = true;
      char ch = static_cast<char>(c);
      if (quoted) {
        if (ch == '"') {
          // The byte after a quote decides: a second quote makes one literal quote, a comma, line
          // end or end of input closes the field, and before anything else the quote is text.
          int p = in_.peek();
          if (p == '"') {
            in_.get();
            field += '"';
          } else if (p == ',' || p == '\n' || p == '\r' || p == EOF) {
            quoted = false;
          } else {
            field += '"';
          }
        } else {
          field += ch;
        }
        continue;
      }
      if (ch == '"' && field.empty()) {
        quoted = true;
      } else if (ch == ',') {
        fields->push_back(std::move(field));
        field.clear();
      } else if (ch == '\n') {
        fields->push_back(std::move(field));
        return true;
      } else if (ch != '\r' || in_.peek() != '\n') {
        field += ch;
      }
    }
    if (!any) return false;
    fields->push_back(std::move(field));
    return true;
  }

 private:
  std::istream& in_;
};

// Keys are stored in capitals, the form Maker looks up. They have 6, 7 or 9 hex digits, that is
// 24, 28 or 36 bits of the address; only the length is checked. When a key comes again, the later
// row's name replaces the earlier one.
void readRegistry(std::istream& in, std::unordered_map<std::string, std::string>& oui) {
  csvReader r(in);
  std::vector<std::string> rec;
  while (r.next(&rec)) {
    if (rec.size() < 3 || rec[0] == "Registry") continue;
    std::string key = upper(trimSpace(rec[1]));
    if (key.size() != 6 && key.size() != 7 && key.size() != 9) continue;
    std::string value = ShortMaker(rec[2]);
    // Compared after shortening and in lower case, so "PRIVATE" is dropped as well, and Maker can
    // go on to a shorter prefix.
    if (value.empty() || lower(value) == "private") continue;
    oui[key] = std::move(value);
  }
}

}  // namespace

void Identity::JsonFields(json::Fields& f) {
  f("maker", Maker, json::kOmitEmpty);
  f("private_mac", PrivateMAC, json::kOmitEmpty);
  f("kind", Kind, json::kOmitEmpty);
  f("kind_basis", Basis, json::kOmitEmpty);
}

std::unique_ptr<Identifier> New() {
  auto id = std::make_unique<Identifier>();
  id->OUIDir = "/usr/share/ieee-data";
  id->SeenDir = "/var/lib/misc/zevra-devices";
  return id;
}

// Tests the bit of value 2 in the first byte, which marks a locally administered address: 0xda is
// 1101 1010 and has it, 0xdc is 1101 1100 and has not. Only the first two characters are looked
// at.
bool IsPrivateMAC(std::string_view mac) {
  if (mac.size() < 2) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = hex(mac[0]), lo = hex(mac[1]);
  if (hi < 0 || lo < 0) return false;
  return (((hi << 4) | lo) & 0x02) != 0;
}

// Joins the words with single blanks, strips company suffixes, then recases names written wholly
// in capitals. "WIDGETWORKS NETWORK TECHNOLOGIES CO.,LTD." loses " CO.,LTD." in the first pass and
// " TECHNOLOGIES" in the second, and ends as "Widgetworks Network".
std::string ShortMaker(std::string_view organisation) {
  std::string s;
  std::string word;
  for (size_t i = 0; i <= organisation.size(); ++i) {
    if (i == organisation.size() || isSpace(organisation[i])) {
      if (!word.empty()) {
        if (!s.empty()) s += ' ';
        s += word;
        word.clear();
      }
    } else {
      word += organisation[i];
    }
  }
  for (;;) {
    std::string next = s;
    RE2::Replace(&next, corpSuffix(), "");
    while (!next.empty() && (next.back() == ' ' || next.back() == ',' || next.back() == '.')) next.pop_back();
    // Stops when a pass changes nothing or would leave nothing, so a name is never stripped down
    // to an empty string.
    if (next == s || next.empty()) break;
    s = std::move(next);
  }
  if (s != upper(s)) return s;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t blank = s.find(' ', start);
    std::string_view w = std::string_view(s).substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    if (!out.empty() || start > 0) out += ' ';
    size_t ps = 0;
    for (;;) {
      size_t dash = w.find('-', ps);
      std::string_view part = w.substr(ps, dash == std::string_view::npos ? std::string_view::npos : dash - ps);
      // Parts of up to three characters are taken for abbreviations and keep their capitals:
      // KT-WIDGETS becomes KT-Widgets.
      out += part.size() > 3 ? titleWord(part) : std::string(part);
      if (dash == std::string_view::npos) break;
      out += '-';
      ps = dash + 1;
    }
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return out;
}

std::string SeenFile(std::string_view mac) {
  std::string out = lower(mac);
  for (char& c : out) {
    if (c == ':') c = '-';
  }
  return out;
}

std::pair<Seen, Error> ReadSeen(const std::string& dir, std::string_view mac) {
  const std::string m = lower(mac);
  // What matches holds only hex digits and colons, so no slash or dot from the caller gets into
  // the path. The form with dashes is refused too, although the file names use it.
  if (!RE2::FullMatch(m, macRE())) return {Seen{}, base::errors::New("invalid argument")};
  const std::string path = dir + "/" + SeenFile(m);
  std::ifstream in(path, std::ios::binary);
  if (!in) return {Seen{}, base::fs::PathError("open", path, errno)};
  std::stringstream text;
  text << in.rdbuf();
  Seen s;
  std::string line;
  while (std::getline(text, line)) {
    // Splits at the first equals sign, so a value may hold more of them. Unknown keys are passed
    // over, and a repeated key takes its last line.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "seen") {
      // A time the clock can hold: more seconds than its ticks reach
      // would overflow on the way in.
      static const long long kLatest =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
      // Eighteen digits at most always fit a long long, so stoll cannot throw. With nanosecond
      // ticks kLatest is 9223372036: 1700000000 is taken, 1700000000000 leaves When as it was.
      if (!value.empty() && value.size() <= 18 &&
          value.find_first_not_of("0123456789") == std::string::npos && std::stoll(value) <= kLatest) {
        s.When = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(std::stoll(value)));
      }
    } else if (key == "vendor") {
      s.Vendor = value;
    } else if (key == "options") {
      s.Options = value;
    } else if (key == "hostname") {
      s.Hostname = value;
    }
  }
  return {s, Error()};
}

// A file that does not open is skipped, so with no registry at all Maker just returns an empty
// name.
void Identifier::load() {
  for (const char* name : {"oui.csv", "mam.csv", "oui36.csv"}) {
    std::ifstream in(OUIDir + "/" + name, std::ios::binary);
    if (!in) continue;
    readRegistry(in, oui_);
  }
}

std::string Identifier::Maker(std::string_view mac) {
  std::call_once(once_, [this] { load(); });
  std::string key;
  for (char c : mac) {
    if (c != ':' && c != '-' && c != '.') key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (key.size() != 12) return "";
  // Longest prefix first: a 9-digit assignment lies inside a 6-digit block that may belong to
  // someone else.
  for (size_t n : {9u, 7u, 6u}) {
    auto it = oui_.find(key.substr(0, n));
    if (it != oui_.end()) return it->second;
  }
  return "";
}

Identity Identifier::Identify(std::string_view mac_in, std::string_view hostname) {
  const std::string mac = lower(trimSpace(mac_in));
  Identity id;
  if (IsPrivateMAC(mac)) {
    id.PrivateMAC = true;
  } else {
    id.Maker = Maker(mac);
  }
  // The error is dropped on purpose of the flow here: a device without a file gives an empty Seen,
  // and the host name and maker still count.
  Seen seen = ReadSeen(SeenDir, mac).first;
  if (seen.Hostname.empty()) seen.Hostname = std::string(hostname);
  auto [kind, basis] = Classify(seen, id.Maker);
  id.Kind = kind;
  id.Basis = basis;
  // A last resort, tried only when Classify found nothing. 0x52 has the private bit, so these
  // addresses never get a maker.
  if (id.Kind.empty() && mac.rfind("52:54:00:", 0) == 0) {
    id.Kind = "QEMU/KVM virtual interface";
    id.Basis = "its address, in the range QEMU, KVM and libvirt make up addresses in";
  }
  return id;
}

}  // namespace zevra::devid

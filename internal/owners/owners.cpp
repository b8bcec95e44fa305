/*
 * Turns a tab-separated list of address ranges into a searchable table and keeps a copy on disk
 * fresh. Load feeds a gzip file to Parse, which builds sorted spans that index a shared owner
 * list, and Table::Lookup searches those. Keeper::Open takes up the files of an earlier run; Fetch
 * then downloads to a temporary file, loads it as the test of its worth, and renames it into place
 * before swapping the table in memory. The mutex guards the table pointer and the state, not the
 * network or the search. Short stands apart and works on an owner's name alone.
 */
#include "internal/owners/owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/time_codec.h"
#include "internal/download/download.h"

namespace zevra::owners {

namespace fs = base::fs;
using base::format::Errorf;

namespace {

constexpr size_t kMaxLine = 1024 * 1024;
// Limits the bytes copied from the answer, which are still compressed; the text unpacked from them
// may be larger.
constexpr int64_t kMaxDownload = 64 * 1024 * 1024;
const base::time::Duration kDownloadLimit = 300 * base::time::kSecond;
const base::time::Duration kRetryAfter = 24 * base::time::kHour;
const base::time::Duration kRenewAfter = 7 * 24 * base::time::kHour;

const char* const kTableFile = "ip2asn.tsv.gz";
const char* const kStateFile = "ip2asn.json";

const Error kTooLarge = base::errors::New("the owner list is larger than this zevra will download");

// Accepts decimal digits for 1 to 4294967295 and leaves *out alone otherwise. Ten digits at most
// keep v far from overflowing 64 bits, so 4294967296 gets through the loop and is refused by the
// range check.
bool parseASN(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

uint32_t be32(const std::array<uint8_t, 4>& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

uint64_t be64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// ---- letter case in ASCII and the Latin blocks ----

uint32_t upperRune(uint32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  // These letters lie 32 above their capitals. 0xF7 is the division sign, which has no case.
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  // In these runs the capital is even and its small letter follows, so clearing the low bit is
  // enough: 0x11F gives 0x11E. The dotted and dotless i at 0x130 and 0x131 are not a pair and stay
  // out.
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r & ~1u;
  // Here the capital is the odd one: 0x17E gives 0x17D.
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 0) ? r - 1 : r;
  return r;
}

// Mirrors upperRune over the same runs; a rune outside them comes back unchanged.
uint32_t lowerRune(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x178) return 0xFF;
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1u;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
  return r;
}

// Maps the one- and two-byte characters of s; other bytes stay as they are.
// Every rune mapped stays within two bytes, so the text stays valid.
template <class F>
std::string mapRunes(std::string_view s, F f, size_t limit = std::string::npos) {
  std::string out;
  out.reserve(s.size());
  size_t runes = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The limit counts characters from the start, not bytes; beyond it the text is copied without
    // mapping.
    bool map = runes < limit;
    if (c < 0x80) {
      out += map ? static_cast<char>(f(c)) : static_cast<char>(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      // Five bits of the lead byte and six of the next make the rune: C3 BC is 0xFC, which
      // upperRune turns into 0xDC, written back as C3 9C.
      uint32_t r = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      if (map) r = f(r);
      if (r < 0x80) {
        out += static_cast<char>(r);
      } else {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
      }
      i += 2;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
    ++runes;
  }
  return out;
}

// Cuts one occurrence, matching case exactly. A string equal to the suffix becomes empty.
bool cutSuffix(std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// Reads a gzip file through zlib as a line source.
class gzSource {
 public:
  explicit gzSource(gzFile f) : f_(f) {}
  Result<size_t> operator()(char* buf, size_t len) {
    // The cap keeps the count within what gzread can return as an int.
    int n = gzread(f_, buf, static_cast<unsigned>(std::min<size_t>(len, 1 << 20)));
    if (n < 0) {
      int code = 0;
      const char* msg = gzerror(f_, &code);
      return Errorf("gzip: %s", msg != nullptr ? msg : "read failed");
    }
    if (n == 0) {
      // gzread says 0 both at the end and for a stream cut short.
      int code = 0;
      const char* msg = gzerror(f_, &code);
      if (code != Z_OK && code != Z_STREAM_END) return Errorf("gzip: %s", msg != nullptr ? msg : "read failed");
      if (!gzeof(f_)) return Errorf("gzip: unexpected end of data");
    }
    return static_cast<size_t>(n);
  }

 private:
  // Borrowed: Load opens it and closes it once Parse has returned.
  gzFile f_;
};

}  // namespace

void Owner::JsonFields(base::json::Fields& f) {
  f("asn", ASN);
  f("name", Name);
  f("country", Country);
}

// Empty strings are left out, but times and the count are written even when zero, so a keeper
// without a success still has a last_ok.
void State::JsonFields(base::json::Fields& f) {
  f("etag", ETag, base::json::kOmitEmpty);
  f("modified", Modified, base::json::kOmitEmpty);
  f("last_try", LastTry);
  f("last_ok", LastOK);
  f("last_error", LastError, base::json::kOmitEmpty);
  f("ranges", Ranges);
}

std::optional<Owner> Table::Lookup(const base::net::IP& addr) const {
  if (!addr.IsValid()) return std::nullopt;
  base::net::IP ip = addr.Unmap();
  if (ip.Is4()) {
    uint32_t a = be32(ip.As4());
    auto it = std::lower_bound(v4_.begin(), v4_.end(), a, [](const span4& s, uint32_t v) { return s.last < v; });
    if (it == v4_.end() || it->first > a) return std::nullopt;
    return owners_[static_cast<size_t>(it->who)];
  }
  std::array<uint8_t, 16> b = ip.As16();
  u128 a{be64(b.data()), be64(b.data() + 8)};
  auto it = std::lower_bound(v6_.begin(), v6_.end(), a, [](const span6& s, const u128& v) { return s.last < v; });
  if (it == v6_.end() || a < it->first) return std::nullopt;
  return owners_[static_cast<size_t>(it->who)];
}

Result<std::shared_ptr<const Table>> Parse(const fs::LineReader::Source& in) {
  auto t = std::make_shared<Table>();
  // Maps number, country and name to an index in owners_, so that repeated owners are stored once.
  std::unordered_map<std::string, int32_t> known;
  fs::LineOptions opts;
  opts.strip_cr = true;
  fs::LineReader lines(in, kMaxLine, opts);
  std::string_view f[5];
  for (;;) {
    Result<std::string> line = lines.ReadLine();
    if (!line.ok()) {
      if (base::errors::Is(line.error(), fs::ErrEOF)) break;
      return line.error();
    }
    std::string_view rest = *line;
    size_t n = 0;
    // The fields are views into line and last for this turn. A fifth tab ends the description and
    // the text after it is ignored.
    while (n < 5) {
      size_t tab = rest.find('\t');
      f[n++] = rest.substr(0, tab);
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (n < 5) continue;
    uint32_t asn = 0;
    if (!parseASN(f[2], &asn)) continue;
    std::optional<base::net::IP> first = base::net::IP::Parse(f[0]);
    std::optional<base::net::IP> last = base::net::IP::Parse(f[1]);
    if (!first || !last) continue;
    if (first->Is4() != last->Is4()) continue;
    std::string_view country = base::format::TrimSpace(f[3]);
    // A country that is not two bytes long, such as None or USA, is dropped while the range is
    // kept.
    if (country == "None" || country.size() != 2) country = {};
    std::string_view name = base::format::TrimSpace(f[4]);
    // No field can hold a tab, so joining with tabs cannot make two different owners look alike.
    std::string key = std::string(f[2]) + '\t' + std::string(country) + '\t' + std::string(name);
    int32_t who = 0;
    if (first->Is4()) {
      uint32_t a = be32(first->As4()), z = be32(last->As4());
      // Refused before the owner is added, so a backwards range leaves no unused entry.
      if (z < a) continue;
      // The size before push_back is the index a new owner will get; for a known key the stored
      // index stands.
      auto [it, fresh] = known.try_emplace(std::move(key), static_cast<int32_t>(t->owners_.size()));
      if (fresh) t->owners_.push_back(Owner{asn, std::string(name), std::string(country)});
      who = it->second;
      t->v4_.push_back({a, z, who});
    } else {
      std::array<uint8_t, 16> ab = first->As16(), zb = last->As16();
      Table::u128 a{be64(ab.data()), be64(ab.data() + 8)}, z{be64(zb.data()), be64(zb.data() + 8)};
      if (z < a) continue;
      auto [it, fresh] = known.try_emplace(std::move(key), static_cast<int32_t>(t->owners_.size()));
      if (fresh) t->owners_.push_back(Owner{asn, std::string(name), std::string(country)});
      who = it->second;
      t->v6_.push_back({a, z, who});
    }
  }
  // An empty result is an error, so that Fetch cannot put it in place of a working table.
  if (t->Len() == 0) return base::errors::New("the owner list has no ranges in it");
  // Lookup's binary search needs this order, and the input is not trusted to have it.
  std::sort(t->v4_.begin(), t->v4_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::sort(t->v6_.begin(), t->v6_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return std::shared_ptr<const Table>(std::move(t));
}

Result<std::shared_ptr<const Table>> Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs::PathError("open", path, errno);
  unsigned char magic[2] = {0, 0};
  // pread leaves the file offset at 0 for zlib. The check is needed because gzread passes data
  // that is not gzip through unchanged, so a plain text answer would otherwise be parsed.
  ssize_t got = ::pread(fd, magic, 2, 0);
  if (got != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    ::close(fd);
    return Errorf("the owner list is not a gzip file: %w", base::errors::New("gzip: invalid header"));
  }
  // On success gzdopen takes over fd and gzclose closes it; on failure it is still ours to close.
  gzFile gz = gzdopen(fd, "rb");
  if (gz == nullptr) {
    ::close(fd);
    return Errorf("open %s: gzip: out of memory", path);
  }
  (void)gzbuffer(gz, 256 * 1024);
  gzSource src(gz);
  Result<std::shared_ptr<const Table>> t = Parse([&src](char* buf, size_t len) { return src(buf, len); });
  gzclose(gz);
  return t;
}

Error Keeper::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::string> text = fs::ReadFile(fs::Join(Dir, kStateFile));
  if (text.ok()) {
    State st;
    // Decoded into a separate State, so a damaged file leaves state_ as it was. A missing or
    // unreadable state file is not an error.
    if (base::json::Unmarshal(*text, st).ok()) state_ = st;
  }
  table_.reset();
  const std::string path = fs::Join(Dir, kTableFile);
  Result<std::shared_ptr<const Table>> t = Load(path);
  if (!t.ok()) {
    if (fs::IsNotExist(t.error())) return Error();
    return t.error();
  }
  table_ = *t;
  // Counted from the loaded table, whatever the state file said.
  state_.Ranges = static_cast<int64_t>(table_->Len());
  return Error();
}

std::optional<Owner> Keeper::Lookup(const base::net::IP& addr) {
  std::shared_ptr<const Table> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copied pointer keeps this table alive, so the search runs without the lock while Fetch
    // may swap in another.
    t = table_;
  }
  if (!t) return std::nullopt;
  return t->Lookup(addr);
}

State Keeper::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

// After a failure, or without a table, the wait is a day from the last attempt; otherwise it is a
// week from the last success.
bool Keeper::Due(Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.LastTry.IsZero()) return true;
  if (!state_.LastError.empty() || !table_) return now.Sub(state_.LastTry) >= kRetryAfter;
  return now.Sub(state_.LastOK) >= kRenewAfter;
}

// Works on a copy of the state so that lookups go on during the download. Two calls at once would
// share the temporary file, and the later would overwrite the other's state.
Error Keeper::Fetch(const Context& ctx, Time now) {
  State st;
  bool have_table = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st = state_;
    have_table = table_ != nullptr;
  }
  Result<std::shared_ptr<const Table>> got = download(ctx, st, have_table);
  st.LastTry = now.Local();
  if (!got.ok()) {
    st.LastError = got.error().message();
  } else {
    st.LastError.clear();
    st.LastOK = now.Local();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A 304 arrives as success with a null pointer: the table stays and LastOK still moves.
    if (got.ok() && *got) table_ = *got;
    if (table_) st.Ranges = static_cast<int64_t>(table_->Len());
    state_ = st;
  }
  writeState(st);
  return got.ok() ? Error() : got.error();
}

Result<std::shared_ptr<const Table>> Keeper::download(const Context& ctx, State& st, bool have_table) {
  base::http::Client* client = Client;
  if (client == nullptr) {
    if (!own_) own_ = std::make_unique<base::http::Client>();
    client = own_.get();
  }
  download::Ask ask;
  ask.url = URL.empty() ? kDefaultURL : URL;
  ask.user_agent = "zevra-owners/1";
  ask.limit = kDownloadLimit;
  if (have_table) {
    // Without a table a 304 would leave nothing to use.
    ask.etag = st.ETag;
    ask.modified = st.Modified;
  }
  auto answer = download::Get(ctx, *client, ask);
  if (!answer.ok()) return answer.error();
  download::Answer& a = **answer;
  // Without a table a 304 falls through and is reported as HTTP 304.
  if (a.status() == 304 && have_table) return std::shared_ptr<const Table>();
  if (a.status() != 200) return Errorf("HTTP %d", a.status());

  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(Dir, 0750));
  const std::string final_path = fs::Join(Dir, kTableFile);
  // In the same directory as the table, so that the rename can replace it in one step.
  const std::string temp = final_path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return fs::PathError("open", temp, errno);
  auto drop = [&temp] { (void)std::remove(temp.c_str()); };
  Error err = a.CopyTo(fd, temp, kMaxDownload, kTooLarge);
  // The mode given to open is narrowed by the umask and ignored for a leftover file; this sets it
  // in both cases.
  if (err.ok() && ::fchmod(fd, 0640) != 0) err = fs::PathError("chmod", temp, errno);
  if (::close(fd) != 0 && err.ok()) err = fs::PathError("close", temp, errno);
  if (!err.ok()) {
    drop();
    return err;
  }
  // Load it before the rename, so a bad download is deleted and the old file stays.
  Result<std::shared_ptr<const Table>> t = Load(temp);
  if (!t.ok()) {
    drop();
    return t.error();
  }
  if (std::rename(temp.c_str(), final_path.c_str()) != 0) {
    Error re = fs::PathError("rename", temp, errno);
    drop();
    return re;
  }
  // Set after the rename, so the validators belong to the file on disk; an earlier return keeps
  // the old ones.
  st.ETag = a.etag();
  st.Modified = a.modified();
  return t;
}

// Failures are dropped: the state in memory still holds, and Fetch reports the download's result.
void Keeper::writeState(const State& st) {
  Result<std::string> text = base::json::MarshalIndent(st, "", "  ");
  if (!text.ok()) return;
  fs::ReplaceOptions opts;
  opts.mode = 0640;
  opts.keep_existing = false;
  if (!fs::MkdirAll(Dir, 0750).ok()) return;
  (void)fs::ReplaceFile(fs::Join(Dir, kStateFile), *text + "\n", opts);
}

std::string Short(const Owner& o) {
  std::string name(base::format::TrimSpace(o.Name));
  if (size_t dash = name.find(" - "); dash != std::string::npos) {
    std::string_view after = base::format::TrimSpace(std::string_view(name).substr(dash + 3));
    if (!after.empty()) name = std::string(after);
  }
  // Done first so that "Acme Ltd," can lose its " Ltd" below.
  if (!name.empty() && name.back() == ',') name.pop_back();
  // Tried once each in this order, with ", Inc." before " Inc." so that the comma goes too.
  for (std::string_view end : {", Inc.", " Inc.", ", Inc", " LLC", " Ltd.", " Ltd", " B.V.", " GmbH", " AB", " S.A.",
                               " Limited", " Corporation"}) {
    cutSuffix(name, end);
  }
  // True when upperRune finds nothing to raise, which marks the name as a handle.
  if (mapRunes(name, upperRune) == name) {
    // Also one pass in order: ACME-AS-01 loses "-01" after "-AS" was tried, and ends as "Acme As".
    for (std::string_view end : {"-ASN", "-AS", "-NET", "-01", "-02", "-03"}) cutSuffix(name, end);
    std::replace(name.begin(), name.end(), '-', ' ');
    name = std::string(base::format::TrimSpace(name));
    // Under four bytes it is taken as initials and keeps its capitals, as ABC does.
    if (name.size() >= 4) {
      std::string lowered = mapRunes(name, lowerRune);
      std::string titled;
      std::string_view rest = lowered;
      while (!rest.empty()) {
        while (!rest.empty() && base::format::IsSpace(rest.front())) rest.remove_prefix(1);
        size_t end = 0;
        while (end < rest.size() && !base::format::IsSpace(rest[end])) ++end;
        if (end == 0) break;
        if (!titled.empty()) titled += ' ';
        // The first letter, not the first byte: a word may begin with a
        // letter of two bytes.
        titled += mapRunes(rest.substr(0, end), upperRune, 1);
        rest.remove_prefix(end);
      }
      name = titled;
    }
  }
  // The cuts can use up the whole name: "-AS" with number 7 gives "AS 7".
  if (name.empty()) return base::format::Format("AS %d", o.ASN);
  return name;
}

}  // namespace zevra::owners

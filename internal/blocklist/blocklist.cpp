/*
 * Turns the text of a published blocklist into sorted, unique names, writes names out as a
 * resolver file, and downloads a list conditionally. Fetch answers a 304 with the caller's own
 * validators and hands the body of a 200 to Parse. Parse cuts the text into lines, and each name a
 * line gives has to pass ValidName. Render stands apart: it writes the names as they come, so it
 * relies on its caller for names that passed that rule. Calls share nothing but constants.
 */
#include "internal/blocklist/blocklist.h"

#include <algorithm>
#include <array>

#include "internal/base/format/format.h"
#include "internal/download/download.h"

namespace zevra::blocklist {

const Error ErrTooLarge = base::errors::New("the list is larger than this zevra will download");
const Error ErrTooSlow = base::errors::New("the list's server did not answer within 120 seconds");

namespace {

// The longest line read, its line end included.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxBody = 32 * 1024 * 1024;
constexpr base::time::Duration kFetchLimit = 120 * base::time::kSecond;

// The housekeeping entries of hosts files.
constexpr std::array<std::string_view, 11> kReserved = {
    "local",         "localhost",     "localhost.localdomain", "broadcasthost",   "0.0.0.0",        "ip6-localhost",
    "ip6-loopback",  "ip6-localnet",  "ip6-mcastprefix",       "ip6-allnodes",    "ip6-allrouters",
};

using base::format::IsSpace;
using base::format::TrimSpace;

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// The name a line gives, or nothing.
bool candidate(std::string_view line, std::string* out) {
  // With no '#' the find gives npos and substr keeps the whole line; a line that is all comment
  // ends up empty.
  line = TrimSpace(line.substr(0, line.find('#')));
  if (line.empty()) return false;
  std::string_view fields[2];
  size_t n = 0;
  while (!line.empty()) {
    size_t end = 0;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    // Tested before the store below, because fields has room for two.
    if (n == 2) return false;  // hosts lines naming several hosts give nothing
    fields[n++] = line.substr(0, end);
    line = TrimSpace(line.substr(end));
  }
  std::string_view name = fields[0];
  if (n == 2) {
    // Two fields block a name only when the address leads nowhere but this machine. A line that
    // gives a real host its address is not a block entry.
    if (fields[0] != "0.0.0.0" && fields[0] != "127.0.0.1" && fields[0] != "::" && fields[0] != "::1") return false;
    name = fields[1];
  }
  out->assign(name);
  for (char& c : *out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // One final dot goes, before the lookup below, so that "LOCALHOST." is found there. "x.test.."
  // keeps one dot and fails ValidName on its empty last label.
  if (!out->empty() && out->back() == '.') out->pop_back();
  // Needed for entries such as "localhost.localdomain", which has two valid labels and would pass
  // ValidName.
  if (std::find(kReserved.begin(), kReserved.end(), *out) != kReserved.end()) return false;
  return ValidName(*out);
}

}  // namespace

bool ValidName(std::string_view name) {
  size_t labels = 0;
  for (;;) {
    size_t dot = name.find('.');
    // For the last label dot is npos and substr takes the rest. An empty name gives one empty
    // label and is refused.
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!labelChar(c)) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

std::vector<std::string> Parse(std::string_view text, int64_t* skipped) {
  std::vector<std::string> names;
  std::string name;
  int64_t long_lines = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Counts the line end where there is one, so each round removes at least one byte and the loop
    // ends.
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(len);
    // A line this long is no list entry; the entries after it still are.
    if (len > kMaxLine) {
      ++long_lines;
      continue;
    }
    if (candidate(line, &name)) names.push_back(name);
  }
  if (skipped != nullptr) *skipped = long_lines;
  // unique drops equal neighbours only, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string Render(std::string_view name, const std::vector<std::string>& domains) {
  std::string shown;
  for (char c : name) {
    if (!HasControl(std::string_view(&c, 1))) shown += c;
  }
  std::string out = base::format::Format("# %s -- %d names, written by the zevra\n", shown, domains.size());
  out += "# Generated. Edits here are replaced when the list is fetched again.\n";
  for (const std::string& d : domains) {
    out += "address=/";
    out += d;
    out += "/\n";
  }
  return out;
}

base::errors::Result<Result> Fetch(const Context& ctx, base::http::Client& client, const std::string& url,
                                   const std::string& etag, const std::string& modified,
                                   const std::optional<download::Reach>& reach) {
  download::Ask ask;
  ask.url = url;
  ask.user_agent = "zevra-blocklist/1";
  ask.accept = "text/plain, */*";
  ask.etag = etag;
  ask.modified = modified;
  ask.limit = kFetchLimit;
  ask.reach = reach;
  // The time limit said as a sentence, not as the context's words; the
  // caller's own end stays as it is.
  auto slow = [&](const Error& err) {
    // ctx is asked first: when the caller's own context has ended, its error goes back unchanged,
    // even if that was a deadline too.
    return !ctx.Done() && base::errors::Is(err, base::context::ErrDeadlineExceeded) ? ErrTooSlow : err;
  };
  auto answer = download::Get(ctx, client, ask);
  if (!answer.ok()) return slow(answer.error());
  download::Answer& a = **answer;
  Result r;
  if (a.status() == 304) {
    r.Unchanged = true;
    r.ETag = etag;
    r.Modified = modified;
    return r;
  }
  if (a.status() != 200) return base::format::Errorf("HTTP %d", a.status());
  auto body = a.ReadAll(kMaxBody, ErrTooLarge);
  if (!body.ok()) return slow(body.error());
  r.Domains = Parse(*body, &r.SkippedLines);
  // An error, so that a page without names cannot pass for a list that has become empty.
  if (r.Domains.empty()) return base::errors::New("the download contained no domains");
  r.ETag = a.etag();
  r.Modified = a.modified();
  return r;
}

}  // namespace zevra::blocklist

// An arbitrary interfaces file and an arbitrary stanza to set in it: the
// reader must give the text back, and after an edit every line outside the
// edited interface's stanzas and "auto" mentions is still there, byte for
// byte and in order, and the file reads back with the stanza as set.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "internal/ifupdown/ifupdown.h"

namespace {

namespace ifu = zevra::ifupdown;

// Prints detail with its bytes other than printable ASCII and line ends
// escaped, so that a file with NUL bytes in it shows whole.
[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::string shown;
  for (unsigned char c : detail) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    shown += (c == '\n' || (c >= 0x20 && c < 0x7f)) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  std::fprintf(stderr, "%s: %s\n", what, shown.c_str());
  std::abort();
}

// The line's text as ifup reads it, worked out here on its own: a piece
// that goes on in the next loses its final backslash, and the backslashes
// that end the file's last line go on in nothing.
std::string Joined(const std::string& raw) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = raw.find('\n', start);
    out.append(raw, start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    if (!out.empty() && out.back() == '\\') out.pop_back();
    start = nl + 1;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Whether an "auto" line lists name, as ifup reads the line.
bool MentionsName(const ifu::Line& l, const std::string& name) {
  if (l.Kind != ifu::kAuto) return false;
  const std::string text = Joined(l.Raw);
  std::string word;
  bool keyword = true;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ' ';
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) {
        if (!keyword && word == name) return true;
        keyword = false;
      }
      word.clear();
    } else {
      word += c;
    }
  }
  return false;
}

// The lines no edit of name may touch: those outside its stanzas and
// outside "auto" lines that name it.
std::vector<std::string> Foreign(const ifu::File& f, const std::string& name) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& l : f.Lines) {
    if (l.Kind == ifu::kIface) {
      inside = l.Iface == name;
    } else if (l.Kind == ifu::kAuto || l.Kind == ifu::kOther) {
      inside = false;
    }
    if (inside || MentionsName(l, name)) continue;
    out.push_back(l.Raw);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ifu::Interface want;
  want.Name = in.ConsumeBool() ? "eth0" : in.ConsumeRandomLengthString(16);
  want.Auto = in.ConsumeBool();
  want.Family = in.ConsumeBool() ? "inet" : "inet6";
  static const char* const methods[] = {"dhcp", "static", "manual", "loopback", "ppp", "bootp", "bogus"};
  want.Method = methods[in.ConsumeIntegralInRange<size_t>(0, 6)];
  want.Address = in.ConsumeRandomLengthString(24);
  want.Netmask = in.ConsumeRandomLengthString(16);
  want.Gateway = in.ConsumeRandomLengthString(16);
  const size_t dns = in.ConsumeIntegralInRange<size_t>(0, 2);
  for (size_t i = 0; i < dns; ++i) want.DNS.push_back(in.ConsumeRandomLengthString(16));
  const std::string text = in.ConsumeRemainingBytesAsString();

  ifu::File f = ifu::Parse(text);
  const std::string rendered = f.Render();
  if (!text.empty() && text.back() == '\n' && rendered != text) Fail("the text does not come back", text);
  if (ifu::Parse(rendered).Lines != f.Lines) Fail("the rendered file reads differently", rendered);
  (void)f.Interfaces();
  (void)f.Evaluate("192.168.1.10:5000");
  (void)f.Evaluate("fe80::1");

  const std::vector<std::string> kept = Foreign(f, want.Name);
  if (!f.SetInterface(want).ok()) {
    if (f.Render() != rendered) Fail("a refused edit changed the file", rendered);
    return 0;
  }
  const std::string edited = f.Render();
  ifu::File again = ifu::Parse(edited);
  // Every line the edit wrote stays one line: nothing it was given can
  // start another.
  if (again.Lines.size() != f.Lines.size()) Fail("the edit wrote a line break", text + "\n--- edited ---\n" + edited);
  size_t next = 0;
  for (const auto& l : again.Lines) {
    if (next == kept.size()) break;
    // A last line that goes on is ended before what the edit appends: it
    // goes on in blank lines, as it went on in the end of the file.
    const std::string& k = kept[next];
    if (l.Raw == k || (l.Raw.size() > k.size() && l.Raw.compare(0, k.size(), k) == 0 &&
                       l.Raw.find_first_not_of('\n', k.size()) == std::string::npos)) {
      ++next;
    }
  }
  if (next != kept.size()) Fail("a line the edit does not own is lost", kept[next] + "\n--- in ---\n" + edited);

  bool found = false;
  for (const auto& i : again.Interfaces()) {
    if (i.Name != want.Name || i.Family != want.Family) continue;
    found = true;
    if (i.Method != want.Method) Fail("the stanza reads back with another method", edited);
    if (i.Auto != want.Auto) Fail("the stanza reads back with another auto", edited);
  }
  if (!found) Fail("the stanza set is not in the file", edited);
  return 0;
}

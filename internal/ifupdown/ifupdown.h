// Reader and editor of the Debian interfaces file. The file is edited, not
// regenerated: every line an edit does not own comes back byte for byte, in
// its place, so the administrator's comments, "source" lines and stanzas of
// other interfaces survive every change the zevra makes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::json {
class Fields;
}  // namespace zevra::base::json

namespace zevra::ifupdown {

// The kinds of line.
inline constexpr std::string_view kComment = "comment";  // blank lines too
inline constexpr std::string_view kIface = "iface";
inline constexpr std::string_view kAuto = "auto";  // "auto" and "allow-hotplug"
inline constexpr std::string_view kOption = "option";
inline constexpr std::string_view kOther = "other";

struct Line {
  std::string Kind;
  std::string Raw;     // the line as read, without its newline; a line
                       // continued by a final backslash holds the lines
                       // it spans, joined by their newlines
  std::string Iface;   // iface and auto lines: the (first) interface named
  std::string Family;  // iface lines
  std::string Method;  // iface lines
  std::string Key;     // option lines: the first word
  std::string Value;   // option lines: the other words joined by one blank

  void JsonFields(base::json::Fields& f);
  bool operator==(const Line&) const = default;
};

// One interface stanza as a person configures it.
struct Interface {
  std::string Name;
  bool Auto = false;
  std::string Family;
  std::string Method;
  std::string Address;
  std::string Netmask;
  std::string Gateway;
  std::vector<std::string> DNS;
  int Extra = 0;  // option lines not read into the fields above

  void JsonFields(base::json::Fields& f);
  bool operator==(const Interface&) const = default;
};

// Whether a change would cut the caller off.
struct Decision {
  bool Strands = false;
  bool Certain = false;
  std::string Why;
};

class File {
 public:
  std::vector<Line> Lines;

  void JsonFields(base::json::Fields& f);

  // The file's text: every line's Raw followed by a newline.
  std::string Render() const;
  // The stanzas in file order; an interface with an inet and an inet6
  // stanza gives two records.
  std::vector<Interface> Interfaces() const;
  // Rewrites the stanza of want.Name for want.Family, or adds one. Lines the
  // edit does not own stay as they are; on error nothing changes.
  base::errors::Error SetInterface(const Interface& want);
  // Judges whether a caller at remote_addr ("host:port" or a bare host)
  // still reaches the machine with this file in force.
  Decision Evaluate(std::string_view remote_addr) const;
  // The lines that configure name: its stanzas and "auto" mentions.
  std::vector<Line> Stanza(std::string_view name) const;
  // Puts lines in place of name's stanzas and "auto" mentions.
  void ReplaceStanza(std::string_view name, const std::vector<Line>& lines);
};

// Reads any text; never fails.
File Parse(std::string_view text);

}  // namespace zevra::ifupdown

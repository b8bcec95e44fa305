// The patterns that constrain the model's fields. They have Go's meaning:
// "$" is the end of the text (a value ending in a line feed fails) and
// lengths count characters. Internal to nftconf.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

namespace zevra::nftconf {

// A compiled pattern matched anywhere in the text; the anchored ones carry
// "^" and "$" themselves.
class Pattern {
 public:
  explicit Pattern(const char* expr);
  bool Match(std::string_view text) const { return RE2::PartialMatch(text, *re_); }

 private:
  std::unique_ptr<RE2> re_;
};

// RE2 in C++ matches only well-formed UTF-8 with a negated class, where Go
// reads every stray byte as one character; the label rule is therefore
// plain code with Go's counting.
class LabelPattern {
 public:
  bool Match(std::string_view text) const;
};

struct Patterns {
  Pattern ifaceRE{"^[a-zA-Z][a-zA-Z0-9_.@-]{0,14}$"};
  Pattern nameRE{"^[a-zA-Z_][a-zA-Z0-9_]{0,31}$"};
  Pattern portRE{"^[0-9]{1,5}(-[0-9]{1,5})?$"};
  Pattern uidRE{"^[1-9][0-9]{0,9}$"};
  LabelPattern labelRE;  // ^[^\r\n]{0,120}$
  Pattern addrRE{"^[0-9a-fA-F:.]{1,45}(/[0-9]{1,3})?$"};
  Pattern includeRE{"(?i)include"};
};

// The patterns, compiled on first use; a pattern that does not compile
// stops the program.
const Patterns& patterns();

// The longest label allowed, in characters.
inline constexpr size_t kMaxLabel = 120;

}  // namespace zevra::nftconf

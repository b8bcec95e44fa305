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

// A pattern of the form ^[head]{min,max}[body]{0,n}(sep[tail]{1,m})?$ over
// ASCII classes, matched by plain code: for the model's short fields a
// regex costs more than the whole rest of a rule's check. Each class run
// ends where its class does or at its length, so reading greedily decides
// as the expression does. Expr is the expression it stands for, which the
// tests match beside it.
class RunPattern {
 public:
  using Class = bool (*)(unsigned char);
  struct Run {
    Class cls;
    size_t min, max;
  };
  constexpr RunPattern(const char* expr, Run head, Run body, char sep = 0, Run tail = Run{nullptr, 0, 0})
      : expr_(expr), head_(head), body_(body), sep_(sep), tail_(tail) {}
  bool Match(std::string_view text) const;
  const char* Expr() const { return expr_; }

 private:
  const char* expr_;
  Run head_, body_;
  char sep_;
  Run tail_;
};

// RE2 in C++ matches only well-formed UTF-8 with a negated class, where Go
// reads every stray byte as one character; the label rule is therefore
// plain code with Go's counting.
class LabelPattern {
 public:
  bool Match(std::string_view text) const;
};

namespace classes {
constexpr bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool nonZero(unsigned char c) { return c >= '1' && c <= '9'; }
constexpr bool nameStart(unsigned char c) { return letter(c) || c == '_'; }
constexpr bool name(unsigned char c) { return letter(c) || digit(c) || c == '_'; }
constexpr bool iface(unsigned char c) { return name(c) || c == '.' || c == '@' || c == '-'; }
constexpr bool addr(unsigned char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}
}  // namespace classes

struct Patterns {
  RunPattern ifaceRE{"^[a-zA-Z][a-zA-Z0-9_.@-]{0,14}$", {classes::letter, 1, 1}, {classes::iface, 0, 14}};
  RunPattern nameRE{"^[a-zA-Z_][a-zA-Z0-9_]{0,31}$", {classes::nameStart, 1, 1}, {classes::name, 0, 31}};
  RunPattern portRE{"^[0-9]{1,5}(-[0-9]{1,5})?$", {classes::digit, 1, 5}, {nullptr, 0, 0}, '-', {classes::digit, 1, 5}};
  RunPattern uidRE{"^[1-9][0-9]{0,9}$", {classes::nonZero, 1, 1}, {classes::digit, 0, 9}};
  LabelPattern labelRE;  // ^[^\r\n]{0,120}$
  RunPattern addrRE{"^[0-9a-fA-F:.]{1,45}(/[0-9]{1,3})?$",
                    {classes::addr, 1, 45},
                    {nullptr, 0, 0},
                    '/',
                    {classes::digit, 1, 3}};
  Pattern includeRE{"(?i)include"};
};

// The patterns, compiled on first use; a pattern that does not compile
// stops the program.
const Patterns& patterns();

// The longest label allowed, in characters.
inline constexpr size_t kMaxLabel = 120;

}  // namespace zevra::nftconf

/*
 * Holds the compiled patterns behind accessor functions, and the search that applies them. Each
 * accessor builds its pattern in a function-local static, which C++ initialises once even when
 * threads race to the first call, and returns a reference to that one object. As Match searches,
 * the ^ and $ in a pattern are what make it a check of the whole text.
 */
#include "internal/broker/server/tables.h"

namespace zevra::broker::server {

const re2::RE2& sessionIDRE() {
  static const re2::RE2 re("^[A-Za-z0-9-]{1,64}$");
  return re;
}
const re2::RE2& plexClaimRE() {
  static const re2::RE2 re("^claim-[A-Za-z0-9_-]{8,64}$");
  return re;
}
const re2::RE2& trekEmailRE() {
  static const re2::RE2 re("^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,190}$");
  return re;
}
const re2::RE2& appUserRE() {
  static const re2::RE2 re("^[A-Za-z0-9._@-]{1,64}$");
  return re;
}
const re2::RE2& blockName() {
  // The optional group lets one character stand alone, yet a longer name cannot end in a dot or
  // hyphen.
  static const re2::RE2 re("^[A-Za-z0-9_](?:[A-Za-z0-9_.-]{0,252}[A-Za-z0-9_])?$");
  return re;
}
const re2::RE2& upstreamRE() {
  static const re2::RE2 re("^[0-9A-Fa-f.:]{2,45}(#[0-9]{1,5})?$");
  return re;
}
const re2::RE2& blockLabelRE() {
  static const re2::RE2 re("^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?$");
  return re;
}
const re2::RE2& certNameRE() {
  // Needs at least one dot, and the last label is letters only, so "localhost" fails. Other labels
  // hold at most 1 + 61 + 1 = 63 characters.
  static const re2::RE2 re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)");
  return re;
}
const re2::RE2& certEmailRE() {
  static const re2::RE2 re(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  return re;
}
const re2::RE2& unitRE() {
  static const re2::RE2 re(R"(^zevra-[a-z0-9][a-z0-9-]{0,62}\.service$)");
  return re;
}
const re2::RE2& nameRE() {
  static const re2::RE2 re("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$");
  return re;
}
const re2::RE2& dnsmasqVersionRE() {
  static const re2::RE2 re(R"((?i)dnsmasq version (\d+)\.(\d+))");
  return re;
}
const re2::RE2& hostnameRE() {
  static const re2::RE2 re("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}
const re2::RE2& machineDiskRE() {
  static const re2::RE2 re("^[a-z][a-z0-9]{1,31}$");
  return re;
}
const re2::RE2& moduleIDRE() {
  static const re2::RE2 re("^[a-z][a-z0-9_]{1,15}$");
  return re;
}
const re2::RE2& ifaceNameRE() {
  static const re2::RE2 re("^[a-zA-Z][a-zA-Z0-9_.-]{0,14}$");
  return re;
}
const re2::RE2& pauseMACRE() {
  static const re2::RE2 re("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
  return re;
}
const re2::RE2& linuxNameRE() {
  static const re2::RE2 re("^[a-z_][a-z0-9_-]{1,31}$");
  return re;
}

bool Match(const re2::RE2& re, std::string_view text) {
  // The StringPiece only views text, so nothing is copied and no terminating zero is needed.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

const std::set<std::string, std::less<>> wanAccessIDs = {"wan_ssh", "wan_zevra", "wan_zevra_redirect"};

}  // namespace zevra::broker::server

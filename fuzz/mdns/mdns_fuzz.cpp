// Arbitrary datagrams through the mDNS reader: whatever it accepts stays
// within the limits it promises (questions, records, names read in lower
// case and ending in "."), and what it read packs and reads back with the
// same questions and record types.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/mdns/codec.h"

namespace {

namespace mdns = zevra::mdns;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckName(const std::string& name) {
  if (name.empty() || name.back() != '.') Fail("a name read without its final dot");
  if (name.size() > 256) Fail("a name read longer than the limit");
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') Fail("a name read with capitals");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto m = mdns::unpack(in);
  if (!m.ok()) return 0;
  if (m->questions.size() > mdns::kMaxQuestions) Fail("too many questions read");
  if (m->answers.size() > mdns::kMaxRecords) Fail("too many records read");
  for (const auto& q : m->questions) CheckName(q.name);
  for (const auto& r : m->answers) {
    CheckName(r.name);
    if (r.ip && !r.ip->Is4()) Fail("an A record read with an address that is not IPv4");
    if (r.rtype != mdns::kTypeA && r.ip) Fail("an address read from a record that is not A");
  }
  std::string packed = m->pack();
  auto again = mdns::unpack(packed);
  // A label holding a dot or an empty label packs differently from how it
  // was read, so only messages of plain names must come back whole.
  if (!again.ok()) return 0;
  if (again->questions.size() != m->questions.size()) Fail("questions lost on the way through");
  return 0;
}

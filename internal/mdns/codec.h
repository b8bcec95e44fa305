// The DNS messages of the fleet's mDNS subset (RFC 6762): questions, one
// flat list of records, the types A, PTR, TXT and SRV, and name compression
// on reading only. Anything else of the DNS format is neither checked nor
// built. Every input is bounded: at most 64 questions and 256 records, names
// of at most 255 bytes, at most 16 pointers followed within one name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/net/ip.h"

namespace zevra::mdns {

using base::errors::Error;
using base::errors::Result;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeAny = 255;

inline constexpr size_t kMaxQuestions = 64;
inline constexpr size_t kMaxRecords = 256;

struct question {
  std::string name;  // dotted, with a final "."
  uint16_t qtype = 0;
  bool qu = false;  // the asker wants a unicast reply
  bool operator==(const question&) const = default;
};

struct record {
  std::string name;
  uint16_t rtype = 0;
  bool flush = false;  // the cache-flush bit
  uint32_t ttl = 0;    // 0: a goodbye
  std::string target;  // PTR: the name pointed to; SRV: the host
  uint16_t port = 0;   // SRV
  std::map<std::string, std::string> txt;  // TXT
  std::optional<base::net::IP> ip;         // A
};

struct message {
  uint16_t id = 0;
  bool response = false;
  std::vector<question> questions;
  // Read: the answer, authority and additional sections in that order;
  // written: the answer section.
  std::vector<record> answers;

  // The wire form; it cannot fail, and is never cut or marked truncated.
  std::string pack() const;
};

// The message in a received datagram. Every failure drops it whole.
Result<message> unpack(std::string_view data);

// Appends name (dotted, one final "." optional) uncompressed, each label
// cut to 63 bytes.
void putName(std::string& out, std::string_view name);

struct nameRead {
  std::string name;  // dotted, with a final "."
  size_t next = 0;   // the offset after the name, or after its first pointer
};
// The name at offset of msg.
Result<nameRead> readName(std::string_view msg, size_t offset);

}  // namespace zevra::mdns

// Arbitrary bytes as what the relay sends on a connection: read line by
// line as the machine reads it, each line taken as each message the relay
// sends (answers, control lines); and names and codes as the relay and
// its peers give them. Nothing may crash; a line read holds no newline and
// is no longer than what was sent; a message read prints as a line that
// reads back as the same message; a clean name has no capitals, and one
// that is valid cleans to itself; a code keeps no hyphen, blank or small
// letter.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/http/conn.h"
#include "internal/base/json/json.h"
#include "internal/relay/relay.h"

namespace {

namespace relay = zevra::relay;
namespace json = zevra::base::json;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

template <class T>
void RoundTrip(const std::string& line) {
  T msg;
  if (!json::Unmarshal(line, msg).ok()) return;
  const std::string printed = relay::Line(msg);
  if (printed.empty() || printed.back() != '\n') Fail("a message prints without its newline", printed);
  T again;
  if (!json::Unmarshal(printed.substr(0, printed.size() - 1), again).ok()) Fail("a printed message does not read", printed);
  if (relay::Line(again) != printed) Fail("a printed message reads as another", printed + relay::Line(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto pair = zevra::base::http::SocketPair();
  if (!pair.ok()) Fail("socket pair", pair.error().message());
  auto [near, far] = *pair;
  std::thread writer([c = far, &in]() mutable {
    (void)c.Write(in);
    (void)c.CloseWrite();
  });
  relay::lineConn lines(near);
  for (;;) {
    auto line = lines.ReadLine();
    if (!line.ok()) break;
    if (line->find('\n') != std::string::npos) Fail("a line with a newline in it", *line);
    if (line->size() > in.size()) Fail("a line longer than what was sent", *line);
    RoundTrip<relay::Reply>(*line);
    RoundTrip<relay::Open>(*line);
    RoundTrip<relay::Say>(*line);
    RoundTrip<relay::Hello>(*line);
    const std::string clean = relay::CleanName(*line);
    for (char c : clean) {
      if (c >= 'A' && c <= 'Z') Fail("a clean name in capitals", clean);
    }
    if (relay::ValidName(clean) && (clean.size() > 253 || relay::CleanName(clean) != clean)) {
      Fail("a valid name that is not clean", clean);
    }
    for (char c : relay::NormalizeCode(*line)) {
      if (c == '-' || c == ' ' || (c >= 'a' && c <= 'z')) Fail("a code not normalised", *line);
    }
  }
  (void)near.Close();
  writer.join();
  return 0;
}

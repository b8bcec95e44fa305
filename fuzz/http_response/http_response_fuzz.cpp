// Arbitrary bytes as what servers answer the HTTP client (status lines,
// header fields, either framing, interim answers, redirects): each
// connection the client makes is given the next answer of the input and
// then the end of the stream. Nothing may crash; an answer the client
// takes is no interim one, and the length it reports is that of the body
// it then reads (none for HEAD).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "internal/base/http/client.h"

namespace {

namespace http = zevra::base::http;
using zevra::base::time::kSecond;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:\n%s\n", what, detail.c_str());
  std::abort();
}

// The answers, one to each connection made, and the servers' ends, kept
// open until the input is done so that the client's writes land.
struct Servers {
  std::mutex mu;
  std::vector<std::string> answers;
  size_t next = 0;
  std::vector<http::Conn> ends;

  http::DialFunc Dialer() {
    return [this](const zevra::base::context::Context&, std::string_view,
                  std::string_view) -> zevra::base::errors::Result<http::Conn> {
      auto pair = http::SocketPair();
      if (!pair.ok()) Fail("socket pair", pair.error().message());
      auto [client, server] = *pair;
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next < answers.size()) answer = answers[next++];
        ends.push_back(server);
      }
      // A socket pair holds far more than an input is long.
      if (!server.Write(answer).ok()) Fail("writing the answer", answer);
      (void)server.CloseWrite();
      return client;
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const methods[] = {"GET", "HEAD", "POST"};
  const std::string method = methods[in.ConsumeIntegralInRange<size_t>(0, 2)];
  const bool follow = in.ConsumeBool();
  const bool round_trip = in.ConsumeBool();
  Servers servers;
  const size_t n = in.ConsumeIntegralInRange<size_t>(1, 4);
  for (size_t i = 0; i + 1 < n; ++i) servers.answers.push_back(in.ConsumeRandomLengthString(4096));
  servers.answers.push_back(in.ConsumeRemainingBytesAsString());

  http::Client client;
  client.dial = servers.Dialer();
  client.follow_redirects = follow;
  client.timeout = 10 * kSecond;
  auto req = http::NewRequest(zevra::base::context::Background(), method, "http://peer.test/a/b?c=d",
                              method == "POST" ? http::Body::FromString("body") : http::Body());
  if (!req.ok()) Fail("request", req.error().message());
  auto resp = round_trip ? client.RoundTrip(*req) : client.Do(*req);
  if (!resp.ok()) return 0;
  const int code = resp->status_code;
  // Three digits, as the status line has them ("099" included).
  if (code < 0 || code > 999) Fail("a status out of range", resp->status);
  if (code >= 100 && code <= 199 && code != 101) Fail("an interim answer taken as the answer", resp->status);
  auto body = resp->body.ReadAll();
  if (!body.ok()) return 0;
  if (method == "HEAD" && !body->empty()) Fail("a body to HEAD", *body);
  if (method != "HEAD" && resp->content_length >= 0 && static_cast<size_t>(resp->content_length) != body->size()) {
    Fail("the reported length is not the body's",
         resp->status + ": " + std::to_string(resp->content_length) + " vs " + std::to_string(body->size()));
  }
  return 0;
}

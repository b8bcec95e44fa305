// Arbitrary bytes as what a client sends on one connection, read by the
// server as it reads every connection (request line, header, bodies of
// either framing, pipelined requests): every answer must be a whole HTTP
// answer, a refusal must be the last one, and each request a handler saw,
// written back on the wire and read again, must be the same request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/exchange.h"
#include "fuzz/loop_threads.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"

namespace {

namespace http = zevra::base::http;
using zevra::base::time::kSecond;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:\n%s\n", what, detail.c_str());
  std::abort();
}

// What a handler saw of one request.
struct Seen {
  std::string method, request_uri, proto, host, body;
  std::vector<http::Header::Field> fields;  // without Content-Length, whose framing may change
  bool operator==(const Seen&) const = default;

  std::string Text() const {
    std::string t = method + " " + request_uri + " " + proto + "\nhost " + host + "\n";
    for (const auto& [k, v] : fields) t += k + ": " + v + "\n";
    return t + "body " + std::to_string(body.size()) + "\n";
  }
  // The request as a client would send it, its body sized.
  std::string Wire() const {
    std::string w = method + " " + request_uri + " " + proto + "\r\n";
    if (!host.empty() || proto != "HTTP/1.0") w += "Host: " + host + "\r\n";
    http::Header h;
    for (const auto& [k, v] : fields) h.AddRaw(k, v);
    w += h.Wire();
    if (!body.empty()) w += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return w + "\r\n" + body;
  }
};

struct Served {
  std::mutex mu;
  std::vector<Seen> seen;
  http::Server server;

  Served()
      : server([this](http::ResponseWriter& w, http::Request& r) {
          Seen s{r.method, r.request_uri, r.proto, r.host, "", {}};
          for (const auto& f : r.header.fields()) {
            if (f.first != "Content-Length") s.fields.push_back(f);
          }
          auto body = r.body.ReadAll();
          // No answer of the handler's carries a body, this refusal neither:
          // to HEAD it would carry none, and the answers are read back
          // without knowing which request was HEAD.
          if (!body.ok()) {
            w.WriteHeader(http::kStatusBadRequest);
            return;
          }
          s.body = *body;
          {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(std::move(s));
          }
          // No body: an answer to HEAD would carry none either, and the
          // answers are told apart by their framing alone.
          w.WriteHeader(http::kStatusNoContent);
        }) {
    server.max_header_bytes = 8 << 10;
    server.max_body_bytes = 64 << 10;
    server.read_timeout = 2 * kSecond;
    server.write_timeout = 2 * kSecond;
    server.idle_timeout = 2 * kSecond;
    server.error_log = zevra::base::log::Logger("", [](std::string_view) {});
  }

  // Sends input on a fresh connection, ends the sending half, and gives
  // everything the server answered with the requests its handler saw.
  std::pair<std::string, std::vector<Seen>> Exchange(const std::string& input) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    const std::string out = zevra::fuzz::Exchange(server, input);
    std::lock_guard<std::mutex> lock(mu);
    return {out, seen};
  }
};

// The status codes of the answers in out, each checked to be whole: a
// status line, a header, and a body of the length it declares.
std::vector<int> Answers(const std::string& out) {
  std::vector<int> codes;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find("\r\n\r\n", at);
    if (end == std::string::npos || (out.compare(at, 9, "HTTP/1.1 ") != 0 && out.compare(at, 9, "HTTP/1.0 ") != 0)) Fail("not a whole answer", out.substr(at));
    const std::string head = out.substr(at, end - at);
    const int code = std::atoi(head.c_str() + 9);
    // An interim answer has no body and is not the answer itself.
    if (code >= 100 && code <= 199) {
      at = end + 4;
      continue;
    }
    codes.push_back(code);
    size_t length = 0;
    if (code == http::kStatusNoContent) {
      length = 0;
    } else if (size_t cl = head.find("\r\nContent-Length: "); cl != std::string::npos) {
      length = std::strtoul(head.c_str() + cl + 18, nullptr, 10);
    } else if (head.find("\r\nConnection: close") == std::string::npos) {
      Fail("an answer without a length on a connection kept open", head);
    } else {
      length = out.size() - end - 4;
    }
    at = end + 4 + length;
  }
  if (at != out.size()) Fail("an answer shorter than its length", out);
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Destroyed at exit, before the objects it uses: the server waits there
  // for the threads of the connections it is still closing.
  static Served served_once;
  Served* served = &served_once;
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto [out, seen] = served->Exchange(input);
  const std::vector<int> codes = Answers(out);
  if (codes.size() < seen.size()) Fail("a request was served but not answered", out);
  for (size_t i = 0; i + 1 < codes.size(); i++) {
    if (codes[i] != http::kStatusNoContent) Fail("an answer follows a refusal", out);
  }
  // Each request seen, written back and read again, is the same request.
  for (const Seen& s : seen) {
    auto [again_out, again] = served->Exchange(s.Wire());
    if (again.size() != 1 || !(again[0] == s)) {
      Fail("a request written back reads differently", s.Text() + "--- read again as\n" +
                                                            (again.empty() ? again_out : again[0].Text()));
    }
  }
  return 0;
}

// Arbitrary bytes as what a client sends on one connection, read by the
// server as it reads every connection (request line, header, bodies of
// either framing, pipelined requests): every answer must be a whole HTTP
// answer, a refusal must be the last one, each answer's body must be the
// one its handler wrote, and each request a handler saw, written back on
// the wire and read again, must be the same request.
//
// An input whose first byte is below 8 gives the way it is sent in that
// byte: bit 0 over TLS, as every HTTPS connection is served; bit 1 with a
// pause, at the place the second byte gives, long enough for the server to
// leave a kept-alive connection to its poller and take it up again when
// the rest comes. Any other input is sent as it stands, in the clear.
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
#include "fuzz/selfsigned.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"
#include "internal/base/tls/tls.h"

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
  bool whole = true;                        // its body read to the end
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
          s.whole = body.ok();
          if (body.ok()) s.body = *body;
          {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(s);
          }
          if (!body.ok()) {
            w.WriteHeader(http::kStatusBadRequest);
            return;
          }
          if (s.body.empty()) {
            w.WriteHeader(http::kStatusNoContent);
            return;
          }
          // The body comes back: sized when it is even, and otherwise sent
          // in two parts with the first flushed, so that the server frames
          // it itself (in chunks, or to the connection's end in HTTP/1.0).
          w.header().Set("Content-Type", "application/octet-stream");
          if (s.body.size() % 2 == 0) {
            w.header().Set("Content-Length", std::to_string(s.body.size()));
            (void)w.Write(s.body);
            return;
          }
          (void)w.Write(std::string_view(s.body).substr(0, s.body.size() / 2));
          (void)w.Flush();
          (void)w.Write(std::string_view(s.body).substr(s.body.size() / 2));
        }) {
    server.max_header_bytes = 8 << 10;
    server.max_body_bytes = 64 << 10;
    server.read_timeout = 2 * kSecond;
    server.write_timeout = 2 * kSecond;
    server.idle_timeout = 2 * kSecond;
    server.error_log = zevra::base::log::Logger("", [](std::string_view) {});
    server.tls = ServerTLS();
  }

  static std::shared_ptr<zevra::base::tls::ServerConfig> ServerTLS() {
    auto cfg = std::make_shared<zevra::base::tls::ServerConfig>();
    cfg->certificates = {zevra::fuzz::SelfSigned("localhost")};
    return cfg;
  }

  // Sends input on a fresh connection, ends the sending half, and gives
  // everything the server answered with the requests its handler saw.
  std::pair<std::string, std::vector<Seen>> Exchange(const std::string& input, bool tls = false,
                                                     size_t pause_at = std::string::npos) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    const std::string out = tls || pause_at != std::string::npos ? Sent(input, tls, pause_at)
                                                                   : zevra::fuzz::Exchange(server, input);
    std::lock_guard<std::mutex> lock(mu);
    return {out, seen};
  }

  // The exchange over TLS or with a pause: what comes before pause_at is
  // sent, its answers read as they come, and the rest is sent once the
  // connection has been idle for longer than the server keeps a thread on
  // it.
  std::string Sent(const std::string& input, bool tls, size_t pause_at) {
    namespace tls_ = zevra::base::tls;
    auto pair = http::SocketPair();
    if (!pair.ok()) std::abort();
    auto [client, conn] = *pair;
    if (!server.ServeConn(conn, tls).ok()) std::abort();
    http::Conn c = client;
    if (tls) {
      auto cfg = std::make_shared<tls_::ClientConfig>();
      cfg->insecure_skip_verify = true;
      auto t = tls_::Client(zevra::base::context::Background(), client, cfg, "localhost");
      if (!t.ok()) Fail("the TLS handshake failed", t.error().message());
      c = *t;
    }
    const size_t cut = std::min(pause_at, input.size());
    std::mutex read_mu;
    std::string out;
    std::thread writer([c, &input, cut, &read_mu, &out]() mutable {
      (void)c.Write(std::string_view(input).substr(0, cut));
      if (cut < input.size()) {
        // Until the answers to the first part stop coming, then past the
        // server's spell of waiting on a thread of its own.
        size_t had = SIZE_MAX;
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(80));
          std::lock_guard<std::mutex> lock(read_mu);
          if (out.size() == had) break;
          had = out.size();
        }
        (void)c.Write(std::string_view(input).substr(cut));
      }
      (void)c.CloseWrite();
    });
    char buf[16 << 10];
    c.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    for (;;) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok()) break;
      std::lock_guard<std::mutex> lock(read_mu);
      out.append(buf, *n);
    }
    writer.join();
    (void)c.Close();
    return out;
  }
};

struct Answer {
  int code = 0;
  std::string body;
};

// The answers in out, each checked to be whole: a status line, a header,
// and a body of the length it declares, in chunks, or to the end of a
// connection that closes. An answer to HEAD (the i-th final answer is to
// the i-th request seen) carries none.
std::vector<Answer> Answers(const std::string& out, const std::vector<Seen>& seen) {
  std::vector<Answer> answers;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find("\r\n\r\n", at);
    if (end == std::string::npos || (out.compare(at, 9, "HTTP/1.1 ") != 0 && out.compare(at, 9, "HTTP/1.0 ") != 0)) {
      Fail("not a whole answer", out.substr(at));
    }
    const std::string head = out.substr(at, end - at);
    const int code = std::atoi(head.c_str() + 9);
    at = end + 4;
    // An interim answer has no body and is not the answer itself.
    if (code >= 100 && code <= 199) continue;
    Answer a;
    a.code = code;
    const bool head_request = answers.size() < seen.size() && seen[answers.size()].method == "HEAD";
    if (code == http::kStatusNoContent || head_request) {
      // no body
    } else if (size_t cl = head.find("\r\nContent-Length: "); cl != std::string::npos) {
      const size_t length = std::strtoul(head.c_str() + cl + 18, nullptr, 10);
      if (out.size() - at < length) Fail("an answer shorter than its length", out);
      a.body = out.substr(at, length);
      at += length;
    } else if (head.find("\r\nTransfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        const size_t line_end = out.find("\r\n", at);
        if (line_end == std::string::npos) Fail("a chunk cut short", out.substr(at));
        char* after = nullptr;
        const size_t n = std::strtoul(out.c_str() + at, &after, 16);
        if (after != out.c_str() + line_end || line_end == at) Fail("a chunk size that is none", out.substr(at));
        at = line_end + 2;
        if (n == 0) {
          if (out.compare(at, 2, "\r\n") != 0) Fail("chunks that do not end", out.substr(at));
          at += 2;
          break;
        }
        if (out.size() - at < n + 2 || out.compare(at + n, 2, "\r\n") != 0) Fail("a chunk cut short", out.substr(at));
        a.body += out.substr(at, n);
        at += n + 2;
      }
    } else if (head.find("\r\nConnection: close") == std::string::npos) {
      Fail("an answer without a length on a connection kept open", head);
    } else {
      a.body = out.substr(at);
      at = out.size();
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

bool Accepted(int code) { return code == http::kStatusNoContent || code == http::kStatusOK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Destroyed at exit, before the objects it uses: the server waits there
  // for the threads of the connections it is still closing.
  static Served served_once;
  Served* served = &served_once;
  std::string input(reinterpret_cast<const char*>(data), size);
  bool tls = false;
  size_t pause_at = std::string::npos;
  if (!input.empty() && static_cast<unsigned char>(input[0]) < 8) {
    const unsigned way = static_cast<unsigned char>(input[0]);
    tls = (way & 1) != 0;
    const size_t at = input.size() > 1 ? static_cast<unsigned char>(input[1]) : 0;
    input.erase(0, std::min<size_t>(input.size(), 2));
    if (way & 2) pause_at = at;
  }
  auto [out, seen] = served->Exchange(input, tls, pause_at);
  const std::vector<Answer> answers = Answers(out, seen);
  if (answers.size() < seen.size()) Fail("a request was served but not answered", out);
  for (size_t i = 0; i + 1 < answers.size(); i++) {
    if (!Accepted(answers[i].code)) Fail("an answer follows a refusal", out);
  }
  for (size_t i = 0; i < seen.size(); i++) {
    if (seen[i].method == "HEAD" || !seen[i].whole) continue;
    if (answers[i].body != seen[i].body) Fail("an answer's body is not the one written", out);
  }
  // Each request seen, written back and read again, is the same request.
  for (const Seen& s : seen) {
    if (!s.whole) continue;
    auto [again_out, again] = served->Exchange(s.Wire());
    if (again.size() != 1 || !(again[0] == s)) {
      Fail("a request written back reads differently", s.Text() + "--- read again as\n" +
                                                            (again.empty() ? again_out : again[0].Text()));
    }
  }
  return 0;
}

// A web peer of a fuzz target that answers from a script: the input's
// answers, one for each request in the order they come, over connections
// the target's HTTP client dials whatever the address. The script's
// answers are separated by a line "%%"; an answer's first line is its
// status and header fields ("201 Location=http://acme.test/order/1"), the
// rest its body. Each answer carries the header "Replay-Nonce: n<count>"
// and "Content-Type: application/json" unless it names them. A request
// past the script's end is answered 404 without a body.
#pragma once

#include <cstdlib>
#include <string_view>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"
#include "internal/base/log/log.h"

namespace zevra::fuzz {

class Scripted {
 public:
  struct Asked {
    std::string method, target, host, authorization, body;
    std::string dialed;  // the address the client dialled for it
  };

  Scripted()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) { answer(w, r); }) {
    server_.error_log = base::log::Logger("", [](std::string_view) {});
    client.dial = [this](const base::context::Context&, std::string_view,
                         std::string_view address) -> base::errors::Result<base::http::Conn> {
      auto pair = base::http::SocketPair();
      if (!pair.ok()) std::abort();
      // The server's side names the address dialled as its peer's.
      pair->second.SetAddrs({"unix", "scripted"}, {"tcp", std::string(address)});
      if (!server_.ServeConn(pair->second).ok()) std::abort();
      return pair->first;
    };
    client.timeout = 10 * base::time::kSecond;
  }

  // Starts a script: the answers to come.
  void Play(const std::string& script) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.clear();
    asked_.clear();
    next_ = 0;
    size_t at = 0;
    for (;;) {
      const size_t sep = script.find("\n%%\n", at);
      answers_.push_back(script.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
      if (sep == std::string::npos) break;
      at = sep + 4;
    }
  }

  // The requests of the script so far.
  std::vector<Asked> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

  base::http::Client client;

 private:
  void answer(base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.body.ReadAll(1 << 20);
    std::string a;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back(
          {r.method, r.request_uri, r.host, r.header.Get("Authorization"), body.ok() ? *body : "", r.remote_addr});
      if (next_ >= answers_.size()) {
        w.WriteHeader(404);
        return;
      }
      n = next_;
      a = answers_[next_++];
    }
    const size_t nl = a.find('\n');
    std::string head = a.substr(0, nl);
    // A field of the script is one field.
    for (char& c : head) {
      if (c == '\r' || c == '\0') c = ' ';
    }
    const std::string text = nl == std::string::npos ? "" : a.substr(nl + 1);
    int status = std::atoi(head.c_str());
    if (status < 200 || status > 599) status = 200;
    w.header().Set("Replay-Nonce", "n" + std::to_string(n));
    w.header().Set("Content-Type", "application/json");
    size_t at = head.find(' ');
    while (at != std::string::npos) {
      const size_t end = head.find(' ', at + 1);
      const std::string field = head.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      const size_t eq = field.find('=');
      if (eq != std::string::npos && eq > 0) w.header().Set(field.substr(0, eq), field.substr(eq + 1));
      at = end;
    }
    w.WriteHeader(status);
    (void)w.Write(text);
  }

  base::http::Server server_;
  std::mutex mu_;
  std::vector<std::string> answers_;
  std::vector<Asked> asked_;
  size_t next_ = 0;
};

}  // namespace zevra::fuzz

// Helpers shared by the tests of base/http: temporary directories,
// certificates made with base/crypto, a server on a loopback port, outside
// programs (curl, openssl) run with a time limit, and raw exchanges.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/crypto/keys.h"
#include "internal/base/crypto/x509.h"
#include "internal/base/http/client.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"
#include "internal/base/tls/tls.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::base::http::httptest {

using namespace std::chrono_literals;

inline std::string WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// testsupport's directory, with the spelling these tests use.
struct TempDir {
  testsupport::TempDir dir{"zevra-http"};
  const std::string path = dir.Path();
  std::string operator/(std::string_view name) const { return dir.File(name); }
};

inline bool HaveTool(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::string paths = p ? p : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find(':', start);
    std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

struct RunResult {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

// Runs argv with stdin_data on its standard input, killing it after limit.
inline RunResult RunTool(const std::vector<std::string>& argv, const std::string& stdin_data = "",
                     std::chrono::milliseconds limit = 20s) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread feeder([fd = in[1], stdin_data] {
    size_t off = 0;
    while (off < stdin_data.size()) {
      ssize_t n = ::write(fd, stdin_data.data() + off, stdin_data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  feeder.join();
  r.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return r;
}

// A CA, and server and client certificates it signed, also as PEM files.
struct Certs {
  explicit Certs(const TempDir& dir) {
    auto now = std::chrono::system_clock::now();
    ca_key = *crypto::GenerateP256();
    crypto::CertificateTemplate ca_t;
    ca_t.common_name = "zevra test CA";
    ca_t.not_before = now - 1h;
    ca_t.not_after = now + 24h;
    ca_t.is_ca = true;
    ca_t.key_usage = crypto::kCertSign | crypto::kDigitalSignature;
    ca = *crypto::CreateSelfSigned(ca_t, ca_key);
    server = Issue("localhost", {"localhost", "example.test"}, {"127.0.0.1"}, crypto::kServerAuth);
    other = Issue("other.test", {"other.test"}, {}, crypto::kServerAuth);
    client = Issue("alice", {}, {}, crypto::kClientAuth);
    // A client certificate signed by nobody we trust: pinned peers.
    auto key = *crypto::GenerateEd25519();
    crypto::CertificateTemplate t;
    t.common_name = "pinned peer";
    t.not_before = now - 1h;
    t.not_after = now + 24h;
    t.ext_key_usage = crypto::kClientAuth | crypto::kServerAuth;
    pinned.chain = {*crypto::CreateSelfSigned(t, key)};
    pinned.key = key;

    ca_file = WriteFile(dir / "ca.pem", ca.Pem());
    WriteFile(dir / "server.pem", server.chain[0].Pem());
    WriteFile(dir / "server.key", *server.key.Pem());
    client_file = WriteFile(dir / "client.pem", client.chain[0].Pem());
    client_key_file = WriteFile(dir / "client.key", *client.key.Pem());
    pinned_file = WriteFile(dir / "pinned.pem", pinned.chain[0].Pem());
    pinned_key_file = WriteFile(dir / "pinned.key", *pinned.key.Pem());
  }

  base::tls::Certificate Issue(const std::string& cn, std::vector<std::string> dns, std::vector<std::string> ips,
                               unsigned usage) {
    auto now = std::chrono::system_clock::now();
    auto key = *crypto::GenerateP256();
    crypto::CertificateTemplate t;
    t.common_name = cn;
    t.dns_names = std::move(dns);
    t.ip_addresses = std::move(ips);
    t.not_before = now - 1h;
    t.not_after = now + 24h;
    t.ext_key_usage = usage;
    t.key_usage = crypto::kDigitalSignature | crypto::kKeyEncipherment;
    base::tls::Certificate c;
    c.chain = {*crypto::CreateCertificate(t, key.Public(), ca, ca_key)};
    c.key = key;
    return c;
  }

  crypto::PrivateKey ca_key;
  crypto::Certificate ca;
  base::tls::Certificate server, other, client, pinned;
  std::string ca_file, client_file, client_key_file, pinned_file, pinned_key_file;
};

// A Server on a loopback port (or a Unix socket), served on a thread of
// its own until the end of the test.
class TestServer {
 public:
  // setup configures the server before it serves.
  explicit TestServer(Handler h, const std::function<void(Server&)>& setup = {}, bool tls = false,
                      const std::string& unix_path = "")
      : server_(std::move(h)) {
    server_.error_log = log::Logger("", [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line;
    });
    if (setup) setup(server_);
    auto l = unix_path.empty() ? Listen("tcp", "127.0.0.1:0") : Listen("unix", unix_path);
    EXPECT_TRUE(l.ok()) << l.error().message();
    listener_ = *l;
    addr_ = listener_->Address().address;
    thread_ = std::thread([this, tls] { result_ = tls ? server_.ServeTLS(listener_) : server_.Serve(listener_); });
  }
  ~TestServer() {
    (void)server_.Close();
    thread_.join();
  }

  Server& server() { return server_; }
  const std::string& addr() const { return addr_; }
  std::string port() const { return addr_.substr(addr_.rfind(':') + 1); }
  std::string URL(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + addr_ + std::string(path);
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Waits for Serve to return (after a Shutdown) and gives its result.
  Error Join() {
    thread_.join();
    thread_ = std::thread([] {});
    return result_;
  }

 private:
  // The log comes first so that it outlives the server, whose destructor
  // waits for connection threads that may still log.
  std::mutex mu_;
  std::string log_;
  Server server_;
  ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
  Error result_;
};

// Everything the peer sends until it closes (or limit passes).
inline std::string ReadAll(Conn& c, std::chrono::milliseconds limit = 20s) {
  c.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads until the text holds want (or limit passes).
inline std::string ReadUntil(Conn& c, std::string_view want, std::chrono::milliseconds limit = 20s) {
  c.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::string out;
  char buf[4096];
  while (out.find(want) == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  c.SetReadDeadline(SteadyTime{});
  return out;
}

// A one-shot signal between a handler and the test.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A peer that speaks raw bytes: the first request it is sent (on any
// connection) gets first_answer exactly as given, every later one a sound
// "fresh". An answer that hides a second one after its proper end shows,
// by what the next request gets, whether the client kept reading it.
class RawServer {
 public:
  explicit RawServer(std::string first_answer, const std::string& network = "tcp",
                     const std::string& address = "127.0.0.1:0")
      : first_(std::move(first_answer)) {
    auto l = Listen(network, address);
    EXPECT_TRUE(l.ok()) << l.error().message();
    listener_ = *l;
    accepter_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(*c);
        threads_.emplace_back([this, conn = *c]() mutable { serve(conn); });
      }
    });
  }
  ~RawServer() {
    (void)listener_->Close();
    accepter_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : conns_) (void)c.Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::string URL(std::string_view path) const { return "http://" + listener_->Address().address + std::string(path); }

 private:
  void serve(Conn& c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = c.Read(buf, sizeof buf);
        if (!n.ok()) return;
        in.append(buf, *n);
      }
      in.erase(0, end + 4);
      bool first;
      {
        std::lock_guard<std::mutex> lock(mu_);
        first = !answered_;
        answered_ = true;
      }
      if (!c.Write(first ? first_ : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh").ok()) return;
    }
  }

  const std::string first_;
  ListenerPtr listener_;
  std::thread accepter_;
  std::mutex mu_;
  bool answered_ = false;
  std::vector<Conn> conns_;
  std::vector<std::thread> threads_;
};

inline std::string BodyOf(Response& r) {
  auto b = r.body.ReadAll();
  return b.ok() ? *b : "<error: " + b.error().message() + ">";
}

}  // namespace zevra::base::http::httptest

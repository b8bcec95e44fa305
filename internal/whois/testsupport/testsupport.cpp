#include "internal/whois/testsupport/testsupport.h"

#include "internal/base/fs/line_reader.h"
#include "internal/base/json/json.h"

namespace zevra::whois::testsupport {

namespace json = base::json;

namespace {

struct request {
  int32_t pid = 0;
  void JsonFields(json::Fields& f) { f("pid", pid); }
};

struct reply {
  std::string child;
  void JsonFields(json::Fields& f) { f("child", child); }
};

void serve(base::net::Conn& conn, const Lookup& lookup, std::atomic<int>* questions) {
  base::fs::LineReader lines([&conn](char* buf, size_t len) { return conn.Read(buf, len); }, 64 * 1024 - 1,
                             base::fs::LineOptions{.strip_cr = true, .allow_unterminated = true});
  for (;;) {
    base::errors::Result<std::string> line = lines.ReadLine();
    if (!line.ok()) return;
    if (questions) ++*questions;
    base::errors::Result<request> req = json::Decode<request>(*line);
    if (!req.ok()) return;
    reply r;
    if (req->pid > 0) {
      auto [name, found] = lookup(req->pid);
      if (found) r.child = name;
    }
    conn.SetWriteTimeout(5 * base::time::kSecond);
    if (!conn.Write(*json::Marshal(r) + "\n").ok()) return;
  }
}

}  // namespace

void ServeConn(base::net::Conn conn, const Lookup& lookup) {
  serve(conn, lookup, nullptr);
  (void)conn.Close();
}

Master::Master(Lookup lookup) {
  auto pair = base::net::SocketPair();
  if (!pair.ok()) return;
  child_ = std::move(pair->first);
  auto master = std::make_shared<base::net::Conn>(std::move(pair->second));
  master_ = master.get();
  thread_ = std::thread([master, lookup = std::move(lookup), q = questions_] {
    serve(*master, lookup, q.get());
    (void)master->Close();
  });
}

Master::~Master() { Stop(); }

base::net::Conn Master::Child() { return std::move(child_); }

void Master::Stop() {
  if (!thread_.joinable()) return;
  // Close wakes the service's blocked read; a second Close by the service
  // only fails quietly.
  (void)master_->Close();
  thread_.join();
}

}  // namespace zevra::whois::testsupport

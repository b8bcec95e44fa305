/*
 * Answers who-is requests on one connection until a read, a decode or a write fails. The loop in
 * serve looks up the pid of one line and writes its answer before it reads the next, so answers
 * keep the order of the questions; ServeConn adds the close.
 */
#include "internal/whois/server.h"

#include "internal/base/fs/line_reader.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"
#include "internal/whois/wire.h"

namespace zevra::whois {

namespace json = base::json;

using wire::kMaxLine;
using wire::reply;
using wire::request;

namespace detail {

void serve(base::net::Conn& conn, const Lookup& lookup, std::atomic<int>* lines) {
  // Unlike the client's reader, this one accepts a last line that has no newline.
  base::fs::LineReader reader([&conn](char* buf, size_t len) { return conn.Read(buf, len); }, kMaxLine,
                              base::fs::LineOptions{.strip_cr = true, .allow_unterminated = true});
  for (;;) {
    base::errors::Result<std::string> line = reader.ReadLine();
    if (!line.ok()) return;
    // Counted before decoding, so a line that is not a valid request counts too.
    if (lines) ++*lines;
    base::errors::Result<request> req = json::Decode<request>(*line);
    if (!req.ok()) return;
    reply r;
    if (req->pid > 0) {
      std::pair<std::string, bool> found = lookup(req->pid);
      // Without a match the name stays empty and the request still gets its answer.
      if (found.second) r.child = found.first;
    }
    conn.SetWriteTimeout(5 * base::time::kSecond);
    base::errors::Result<std::string> text = json::Marshal(r);
    if (!text.ok() || !conn.Write(*text + "\n").ok()) return;
  }
}

}  // namespace detail

void ServeConn(base::net::Conn conn, const Lookup& lookup) {
  detail::serve(conn, lookup, nullptr);
  (void)conn.Close();
}

}  // namespace zevra::whois

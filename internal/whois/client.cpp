/*
 * Asks for one pid at a time over the connection and hands back the name in the answer. Who holds
 * the mutex for the whole exchange of write, read and decode; the first step that fails marks the
 * client dead and closes the connection, and later calls return before touching it.
 */
#include "internal/whois/client.h"

#include "internal/base/json/json.h"
#include "internal/whois/wire.h"

namespace zevra::whois {

namespace errors = base::errors;
namespace json = base::json;

const errors::Error ErrUnreachable = errors::New("whois: the master cannot be asked");

using wire::kMaxLine;
using question = wire::request;
using answer = wire::reply;

// The reader's callback holds this and reads from conn_, so the object must stay where it was
// built. An answer cut off before its newline is an error.
Client::Client(base::net::Conn conn, base::time::Duration timeout)
    : conn_(std::move(conn)),
      reader_([this](char* buf, size_t len) { return conn_.Read(buf, len); }, kMaxLine,
              base::fs::LineOptions{.strip_cr = true, .allow_unterminated = false}),
      timeout_(timeout) {}

errors::Result<std::string> Client::Who(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dead_) return ErrUnreachable;
  // One deadline, set afresh for each question, covers both the write and the read.
  conn_.SetDeadline(std::chrono::steady_clock::now() + timeout_.Chrono());
  auto exchange = [&]() -> errors::Result<std::string> {
    ZEVRA_ASSIGN_OR_RETURN(std::string line, json::Marshal(question{pid}));
    line += '\n';
    ZEVRA_RETURN_IF_ERROR(conn_.Write(line).error());
    ZEVRA_ASSIGN_OR_RETURN(std::string reply, reader_.ReadLine());
    ZEVRA_ASSIGN_OR_RETURN(answer a, json::Decode<answer>(reply));
    return a.child;
  };
  errors::Result<std::string> name = exchange();
  if (!name.ok()) {
    dead_ = true;
    (void)conn_.Close();
    return ErrUnreachable;
  }
  return name;
}

}  // namespace zevra::whois

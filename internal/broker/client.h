// The client every program uses to ask zevra-brokerd for a verb. A call
// sends one Request frame and reads one Response frame over a Unix
// connection taken from a small pool of idle ones.
//
// Every transport trouble becomes a broker Error with the code "EUNAVAIL";
// the broker's own Error comes back unchanged, so callers can test its code
// with errors::As<proto::Error>. A call is sent again, once, on a fresh
// connection only when the broker cannot have read it: the pooled
// connection was found closed before the request was written, or the call
// changes nothing (see ChangesNothing). A changing call whose answer was
// lost after it was written fails with "the broker may have done it": the
// broker may have been killed while doing it, and a second run could do
// it twice. Before a pooled connection is written to, it is looked at for
// a hang-up without waiting, and none idle for half the broker's idle limit
// or longer is used.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/broker/proto/proto.h"

namespace zevra::broker {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using base::time::Duration;

struct ClientOptions {
  // The clock that ages pooled connections; the system clock when absent.
  base::time::Clock* clock = nullptr;
};

class Client {
 public:
  // A limit of 0 or less means 30 s.
  Client(std::string path, Duration timeout, ClientOptions opts = {});
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls verb with args (std::nullopt for none; a json::Raw is sent as it
  // is; anything else is encoded as JSON) and decodes the result into
  // *result (a json::Raw takes the text). With result nullptr, or a reply
  // without a result, *result is left as it is.
  template <class Args, class R>
  errors::Error Call(const Context& ctx, std::string_view verb, const Args& args, R* result,
                     const proto::Actor& actor) {
    json::Raw raw_args;
    if constexpr (!std::is_same_v<Args, std::nullopt_t>) {
      errors::Result<json::Raw> encoded = json::ToRaw(args);
      if (!encoded.ok()) return encoded.error();
      raw_args = std::move(*encoded);
    }
    json::Raw raw_result;
    ZEVRA_RETURN_IF_ERROR(CallRaw(ctx, verb, raw_args, &raw_result, actor));
    if constexpr (!std::is_same_v<R, std::nullptr_t>) {
      if (result != nullptr && !raw_result.empty()) {
        if constexpr (std::is_same_v<R, json::Raw>) {
          *result = std::move(raw_result);
        } else {
          return json::Unmarshal(raw_result.view(), *result);
        }
      }
    }
    return errors::Error();
  }

  template <class Args>
  errors::Error Call(const Context& ctx, std::string_view verb, const Args& args, std::nullptr_t,
                     const proto::Actor& actor) {
    return Call<Args, std::nullptr_t>(ctx, verb, args, static_cast<std::nullptr_t*>(nullptr), actor);
  }

  // The call with arguments and result as JSON text: an empty args sends
  // none; result may be nullptr. A failure that came with a result (a
  // change the broker made but could not record) leaves it in *result.
  errors::Error CallRaw(const Context& ctx, std::string_view verb, const json::Raw& args, json::Raw* result,
                        const proto::Actor& actor);

  // "core.ping" without arguments, its result as a map.
  errors::Result<std::map<std::string, json::Value>> Ping(const Context& ctx, const proto::Actor& actor);

  // Closes every pooled connection; later calls still work, but their
  // connections are closed afterwards instead of pooled. Returns the last
  // close failure.
  errors::Error Close();

 private:
  struct idleConn {
    base::net::Conn conn;
    base::time::SteadyTime since;
  };

  // A connection: the most recent pooled one young enough and not hung
  // up, else a fresh one. *pooled says which.
  errors::Result<base::net::Conn> get(bool* pooled);
  void put(base::net::Conn&& conn);
  void dropIdle();

  const std::string path_;
  const Duration timeout_;
  const Duration maxIdle_;
  const size_t max_;
  base::time::Clock& clock_;

  std::mutex mu_;
  std::vector<idleConn> idle_;  // oldest first
  bool closed_ = false;
};

// The client on path with the given call limit (0 or less: 30 s), keeping
// idle connections half the broker's idle limit, at most 4 of them.
std::unique_ptr<Client> NewClient(std::string path, Duration timeout, ClientOptions opts = {});

// A context whose calls may take up to d in place of the client's own
// limit, longer or shorter (zero or less changes nothing).
Context WithTimeout(const Context& ctx, Duration d);

// A context whose calls are given up once it ends, for a call that only
// waits for news (a long poll): one given up fails with "EUNAVAIL" at
// once. Any other call runs to its answer or its deadline whatever becomes
// of its context, since the broker may be changing something for it.
Context GiveUpWhenDone(const Context& ctx);

// A context whose calls change nothing, so that one whose answer was lost
// may be sent again. A call given up when done (a wait for news) is one.
Context ChangesNothing(const Context& ctx);

// True when err is, or wraps, a broker Error with the code "EUNAVAIL".
bool IsUnavailable(const errors::Error& err);

// True when err is the failure of a call whose answer was lost after the
// broker may have read it: unavailable, and the change may have been made.
bool MayHaveBeenDone(const errors::Error& err);

}  // namespace zevra::broker

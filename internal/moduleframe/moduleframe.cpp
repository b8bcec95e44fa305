#include "internal/moduleframe/moduleframe.h"

#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/flags/flags.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/server.h"
#include "internal/base/mem/mem.h"
#include "internal/base/net/net.h"
#include "internal/base/sync/signals.h"
#include "internal/base/sync/sync.h"
#include "internal/inherit/inherit.h"
#include "internal/rbac/rbac.h"
#include "internal/sandbox/sandbox.h"

namespace zevra::moduleframe {

namespace fs = base::fs;
namespace proto = broker::proto;
using base::errors::Result;

std::string Env::Opt(std::string_view name) const {
  auto it = options.find(std::string(name));
  return it == options.end() ? std::string() : it->second;
}

// ---- Request helpers ----

void writeJSONText(http::ResponseWriter& w, int status, const std::string& text) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text + "\n");
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct problemBody {
  std::string code;
  std::string message;
  std::string hint;
  void JsonFields(json::Fields& f) {
    f("code", code);
    f("message", message);
    f("hint", hint, json::kOmitEmpty);
  }
};

struct envelope {
  problemBody error;
  void JsonFields(json::Fields& f) { f("error", error); }
};

struct errorText {
  std::string error;
  void JsonFields(json::Fields& f) { f("error", error); }
};

struct okProblem {
  bool ok = false;
  std::string problem;
  void JsonFields(json::Fields& f) {
    f("ok", ok);
    f("problem", problem);
  }
};

struct healthBody {
  std::string status = "ok";
  std::string version = kVersion;
  void JsonFields(json::Fields& f) {
    f("status", status);
    f("version", version);
  }
};

}  // namespace

bool allowed(const http::Request& r, std::string_view permission) {
  std::string grants = r.header.Get("X-Zevra-Grants");
  size_t i = 0;
  while (i < grants.size()) {
    while (i < grants.size() && isBlank(grants[i])) ++i;
    size_t j = i;
    while (j < grants.size() && !isBlank(grants[j])) ++j;
    if (j > i && rbac::Match(std::string_view(grants).substr(i, j - i), permission)) return true;
    i = j;
  }
  return false;
}

int64_t leadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so that the smallest int64 fits; a
  // value past the range is no number at all.
  int64_t v = 0;
  bool any = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int d = text[i] - '0';
    if (v < (INT64_MIN + d) / 10) return 0;
    v = v * 10 - d;
    any = true;
  }
  if (!any) return 0;
  if (neg) return v;
  return v == INT64_MIN ? 0 : -v;
}

proto::Actor actorOf(const http::Request& r) {
  proto::Actor a;
  a.User = r.header.Get("X-Zevra-User");
  a.UserID = leadingInt(r.header.Get("X-Zevra-User-Id"));
  a.RemoteAddr = r.header.Get("X-Zevra-Remote");
  a.RequestID = r.header.Get("X-Zevra-Request-Id");
  return a;
}

void fail(http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
          std::string_view hint) {
  writeJSON(w, status, envelope{{std::string(code), std::string(message), std::string(hint)}});
}

void deny(http::ResponseWriter& w, std::string_view permission) {
  fail(w, 403, "forbidden", "Your account does not have permission for that.",
       "Required permission: " + std::string(permission));
}

void noBroker(http::ResponseWriter& w) { fail(w, 503, "no_broker", "The privileged helper is not running."); }

void badRequest(http::ResponseWriter& w, std::string_view message) { fail(w, 400, "bad_request", message); }

std::optional<json::Raw> argsOf(http::Request& r, const Forwarding& how) {
  if (how.body == BodyRule::kOptional && (r.method == "GET" || r.body.empty() || r.content_length == 0)) {
    return json::Raw("{}");
  }
  std::string text;
  if (how.limit == 0) {
    Result<std::string> all = r.body.ReadAll();
    if (!all.ok()) return std::nullopt;
    text = std::move(*all);
  } else {
    // Only the first value matters, so reading stops one byte past the
    // limit and a longer body is no failure when its first value ends in
    // time. The byte past it tells a value that ends at the limit from one
    // that goes on (a number cut at the limit still parses).
    char buf[8192];
    while (text.size() <= how.limit) {
      Result<size_t> n = r.body.Read(buf, std::min(sizeof buf, how.limit + 1 - text.size()));
      if (!n.ok() || *n == 0) break;
      text.append(buf, *n);
    }
  }
  json::DecodeOptions opts;
  opts.first_value_only = true;
  auto first = [&opts](std::string_view t) -> std::optional<json::Raw> {
    json::Raw raw;
    if (!json::Unmarshal(t, raw, opts).ok() || raw.empty()) return std::nullopt;
    return raw;
  };
  std::optional<json::Raw> raw = first(std::string_view(text).substr(0, how.limit == 0 ? text.size() : how.limit));
  if (raw && how.limit != 0 && text.size() > how.limit) {
    std::optional<json::Raw> longer = first(text);
    if (!longer || longer->text() != raw->text()) return std::nullopt;
  }
  return raw;
}

void forward(http::ResponseWriter& w, http::Request& r, broker::Client* client, const base::log::Logger& logger,
             std::string_view verb, const Forwarding& how) {
  if (client == nullptr) {
    noBroker(w);
    return;
  }
  std::optional<json::Raw> args = argsOf(r, how);
  if (!args) {
    badRequest(w);
    return;
  }
  json::Raw result;
  Error err = client->CallRaw(r.ctx(), verb, *args, &result, actorOf(r));
  if (!err.ok()) {
    logger.Printf("%s: %v", verb, err);
    if (how.unreachable && broker::IsUnavailable(err)) {
      how.unreachable(w, err);
    } else if (how.ok_problem) {
      writeJSON(w, 200, okProblem{false, err.message()});
    } else {
      answerFailed(w, err.message(), result);
    }
    return;
  }
  if (how.filter) result = how.filter(result);
  writeJSON(w, 200, result);  // an empty result is written as null
}

void forward(http::ResponseWriter& w, http::Request& r, const Env& env, std::string_view verb) {
  forward(w, r, env.broker, env.logger, verb, env.forwarding);
}

http::Handler guarded(std::string permission, http::Handler h) {
  return [permission = std::move(permission), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!allowed(r, permission)) {
      deny(w, permission);
      return;
    }
    h(w, r);
  };
}

void health(http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, healthBody{}); }

void answerError(http::ResponseWriter& w, std::string_view text, int status) {
  writeJSON(w, status, errorText{std::string(text)});
}

void answerFailed(http::ResponseWriter& w, std::string_view text, const json::Raw& result) {
  base::errors::Result<json::Value> made = json::Parse(result.empty() ? std::string_view("null") : result.view());
  if (!made.ok() || !made->is_object()) return answerError(w, text);
  json::Object o = std::move(made->as_object());
  o["error"] = text;
  writeJSON(w, 200, json::Value(std::move(o)));
}

void answerUnavailable(http::ResponseWriter& w, std::string_view text) {
  json::Object o;
  o["unavailable"] = text;
  writeJSON(w, 200, json::Value(std::move(o)));
}

json::Value member(const json::Raw& raw, std::string_view key) {
  auto v = json::Parse(raw.empty() ? "null" : raw.view());
  if (!v.ok() || !v->is_object()) return nullptr;
  auto it = v->as_object().find(key);
  return it == v->as_object().end() ? json::Value(nullptr) : it->value();
}

json::Raw memberRaw(const json::Raw& raw, std::string_view key) {
  std::map<std::string, json::Raw> m;
  if (raw.empty() || !json::Unmarshal(raw.view(), m).ok()) return json::Raw("null");
  auto it = m.find(std::string(key));
  return it == m.end() ? json::Raw("null") : it->second;
}

json::Raw withMember(const json::Raw& raw, std::string_view key, const json::Raw& value) {
  std::map<std::string, json::Raw> m;
  if (raw.empty() || !json::Unmarshal(raw.view(), m).ok()) m.clear();
  m[std::string(key)] = value;
  return json::ToRaw(m).value();
}

http::Handler forwarder(const Env& env, std::string verb, Forwarding how) {
  return [&env, verb = std::move(verb), how = std::move(how)](http::ResponseWriter& w, http::Request& r) {
    forward(w, r, env.broker, env.logger, verb, how);
  };
}

http::Handler forwarder(const Env& env, std::string verb) {
  return [&env, verb = std::move(verb)](http::ResponseWriter& w, http::Request& r) { forward(w, r, env, verb); };
}

void pending(http::ResponseWriter& w, http::Request& r, const Env& env, std::string_view verb) {
  json::Raw result;
  if (env.broker == nullptr || !env.broker->CallRaw(r.ctx(), verb, json::Raw("{}"), &result, actorOf(r)).ok()) {
    writeJSONText(w, 200, R"({"pending":null})");
    return;
  }
  writeJSON(w, 200, result);
}

http::Handler pendingRoute(const Env& env, std::string verb) {
  return [&env, verb = std::move(verb)](http::ResponseWriter& w, http::Request& r) { pending(w, r, env, verb); };
}

http::Handler checkThenCommitRoute(const Env& env) {
  return [&env](http::ResponseWriter& w, http::Request& r) { checkThenCommit(w, r, env); };
}

http::Handler withEnv(const Env& env, EnvHandler fn) {
  return [&env, fn](http::ResponseWriter& w, http::Request& r) { fn(env, w, r); };
}

std::vector<Unveiled> socketPaths(const Env& env) {
  return {{fs::Dir(env.socket), "rwc"}, {"/run/zevra", "rwc"}, {"/proc/self", "r"}};
}

std::optional<ApplyBody> readApply(http::Request& r) {
  ApplyBody in;
  Result<std::string> text = r.body.ReadAll();
  json::DecodeOptions opts;
  opts.first_value_only = true;
  if (!text.ok() || !json::Unmarshal(*text, in, opts).ok() || in.body.empty()) return std::nullopt;
  return in;
}

namespace {

struct checkArgs {
  std::string body;
  json::Raw model;
  void JsonFields(json::Fields& f) {
    f("body", body);
    f("model", model);
  }
};

}  // namespace

void checkThenCommit(http::ResponseWriter& w, http::Request& r, const Env& env) {
  if (env.broker == nullptr) return noBroker(w);
  std::optional<ApplyBody> read = readApply(r);
  if (!read) return badRequest(w, "Expected a rendered configuration.");
  const ApplyBody& in = *read;
  proto::Actor actor = actorOf(r);
  json::Raw check;
  if (Error err = env.broker->Call(r.ctx(), "dns.conf.check", checkArgs{in.body, in.model}, &check, actor);
      !err.ok()) {
    return answerError(w, err.message());
  }
  json::Value ok = member(check, "ok");
  if (ok.is_bool() && ok.as_bool()) {
    json::Raw result;
    if (Error err = env.broker->Call(r.ctx(), "dns.conf.commit", in, &result, actor); !err.ok()) {
      return answerError(w, err.message());
    }
    return writeJSON(w, 200, result);
  }
  json::Value output = member(check, "output");
  answerError(w, "dnsmasq rejected the configuration: " +
                     (output.is_string() ? std::string(output.as_string()) : std::string()));
}

// ---- Start-up ----

namespace {

// The listener the module serves. The socket file of one it made itself
// is removed when the listener closes; the master's stays the master's.
struct listening {
  base::net::Listener l;
};

Result<listening> listen(const Params& p, const std::string& socket) {
  const char* fds = std::getenv("ZEVRA_LISTEN_FDS");
  if (fds != nullptr && *fds != '\0') {
    ZEVRA_ASSIGN_OR_RETURN(base::net::Listener l, inherit::Listener("sock"));
    return listening{std::move(l)};
  }
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(socket), 0750));
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT && p.stale_fatal) {
    return fs::PathError("remove", socket, errno);
  }
  // The mode is given to the socket before it listens, so no umask change
  // is needed (which would reach every thread of the process).
  Result<base::net::Listener> l = base::net::ListenUnix(socket, 0600);
  if (!l.ok()) return base::format::Errorf("listen on %s: %w", socket, l.error());
  return listening{std::move(*l)};
}

void applySandbox(const Params& p, const Env& env) {
  if (p.paths) {
    for (const Unveiled& u : p.paths(env)) {
      if (Error err = sandbox::Unveil(u.path, u.rights); !err.ok()) {
        env.logger.Printf("WARNING: sandbox %s: %v", u.path, err);
      }
    }
  }
  if (Error err = sandbox::UnveilBlock(); !err.ok()) {
    env.logger.Printf("WARNING: could not apply the sandbox: %v", err);
    return;
  }
  if (Error err = sandbox::DropTo(p.caps); !err.ok()) {
    env.logger.Printf("WARNING: could not drop capabilities: %v", err);
  }
  env.logger.Printf("sandbox: %s", sandbox::Applied());
}

}  // namespace

Error Run(const Params& p, const std::vector<std::string>& args) {
  // 1. The command line.
  base::flags::FlagSet flags(p.program);
  std::string* socket = flags.String("socket", "", "unix socket to listen on");
  std::string* broker_socket = flags.String("broker", "", p.broker_usage);
  std::map<std::string, std::string*> opts;
  std::map<std::string, bool*> bools;
  for (const Option& o : p.options) {
    if (o.flag) {
      bools[o.name] = flags.Bool(o.name, false, o.usage);
    } else {
      opts[o.name] = flags.String(o.name, o.def, o.usage);
    }
  }
  flags.ParseOrExit(args);
  if (socket->empty()) return base::errors::New("-socket is required");
  if (p.broker == BrokerUse::kRequired && broker_socket->empty()) return base::errors::New(p.broker_missing);

  Env env;
  env.socket = *socket;
  env.broker_socket = *broker_socket;
  for (const auto& [name, value] : opts) env.options[name] = *value;
  for (const auto& [name, value] : bools) env.options[name] = *value ? "true" : "";
  base::context::CancelFunc end_stop;
  std::tie(env.stop, end_stop) = base::context::WithCancel(base::context::Background());
  // Declared before the ender, so that on every way out stop ends before
  // the group waits for the tasks.
  base::sync::TaskGroup tasks;
  // Every way out ends the module's tasks before what they use goes.
  struct ender {
    base::context::CancelFunc f;
    ~ender() { f(); }
  } end_on_return{end_stop};
  env.forwarding = p.forwarding;
  // 2, 3.
  env.logger = base::log::Logger(p.prefix);
  env.logger.Printf("timezone: %s", sandbox::PreloadTimezone());
  // 4.
  ZEVRA_ASSIGN_OR_RETURN(listening ln, listen(p, *socket));
  if (p.prepare) p.prepare(env);
  // 5. Before any thread exists: the kernel confines, and drops the
  // capabilities of, one thread at a time.
  applySandbox(p, env);
  // Served through the HTTP layer only now: it runs threads of its own.
  ZEVRA_ASSIGN_OR_RETURN(http::ListenerPtr listener, http::ListenerFromNet(std::move(ln.l)));
  // 6.
  std::unique_ptr<broker::Client> client;
  if (p.broker != BrokerUse::kNone) {
    if (broker_socket->empty()) {
      env.logger.Print(p.no_broker);
    } else {
      client = broker::NewClient(*broker_socket, p.broker_timeout);
      env.broker = client.get();
    }
  }
  // 7. Background tasks start here at the earliest: after confinement.
  env.Go = [&tasks](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  auto router = std::make_shared<httpx::Router>();
  router->Handle("GET /health", health);
  if (p.routes) p.routes(*router, env);
  // 8.
  auto srv = std::make_unique<http::Server>(
      [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); });
  srv->read_timeout = kReadTimeout;
  srv->write_timeout = p.write_timeout;
  srv->error_log = env.logger;
  // 9.
  env.logger.Printf("listening on %s", *socket);

  // 10, 11. The signals were blocked before any thread; the watcher takes
  // the first one and starts the graceful stop.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  Error stop_err;
  std::optional<base::sync::ShutdownWatcher> signals;
  signals.emplace([&](int) {
    end_stop();
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), kGrace);
    Error err = srv->Shutdown(ctx);
    cancel();
    std::lock_guard<std::mutex> lock(mu);
    stop_err = err;
    stopped = true;
    cv.notify_all();
  });
  // 12.
  Error served = srv->Serve(listener);
  bool cut = false;
  if (base::errors::Is(served, http::ErrServerClosed)) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stopped; });
    cut = !stop_err.ok();
    served = Error();
  }
  // The clean-up: the module's tasks, the signal watch, then the broker
  // client; the socket file went with the listener.
  end_stop();
  signals.reset();
  tasks.Wait();
  if (client) (void)client->Close();
  if (cut) {
    // A request cut at the limit may still be inside a broker call on its
    // own thread; the server and the client stay alive for it, since the
    // process ends right after this anyway.
    (void)srv.release();
    (void)client.release();
  }
  return served;
}

void Main(const Params& p, int argc, char** argv) {
  // Before any thread starts, so that only the watcher ever takes them.
  base::sync::BlockShutdownSignals();
  // A module program answers a few requests at a time: its serving threads
  // share two heaps rather than keeping one each.
  (void)base::mem::LimitArenas(2);
  // Nor does it need an event loop, and its thread, on every core.
  base::http::LimitLoops(2);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Error err = Run(p, args);
  int status = 0;
  if (!err.ok()) {
    base::log::WriteStderr(p.program + ": " + err.message() + "\n");
    status = 1;
  }
  std::fflush(nullptr);
  // Without running destructors: a request cut at the grace limit may still
  // be running on its thread.
  std::_Exit(status);
}

}  // namespace zevra::moduleframe

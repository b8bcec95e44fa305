/*
 * Asks Podman's HTTP service over a Unix socket and turns the answers into Container values.
 * Requests go through get, which has fetch bring the body and then decodes it into one of the
 * small answer structs. List builds the containers; Stats afterwards fills memory figures into
 * such a list, matching by name. The dialer set up in the constructor tags a failed connection,
 * and fetch turns that tag into ErrUnreachable.
 */
#include "internal/podman/podman.h"

#include <algorithm>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/http/url.h"
#include "internal/base/net/net.h"
#include "internal/modstate/modstate.h"

namespace zevra::podman {

namespace http = base::http;
using base::format::Errorf;

const Error ErrUnreachable = Error::New("Podman's service is not answering");

// These keys serve both ways: listEntry decodes Podman's ports through them, and Container writes
// its own with them. Renaming one would break the reading.
void Port::JsonFields(json::Fields& f) {
  f("host_ip", HostIP);
  f("host_port", HostPort);
  f("container_port", ContainerPort);
  f("protocol", Protocol);
}

// exit_code and restarts are written even when 0, unlike the fields marked kOmitEmpty. Labels are
// kept in the struct but not written.
void Container::JsonFields(json::Fields& f) {
  f("id", ID);
  f("name", Name);
  f("image", Image);
  f("state", State);
  f("started", Started, json::kOmitEmpty);
  f("exit_code", ExitCode);
  f("restarts", Restarts);
  f("ports", Ports, json::kOmitEmpty);
  f("networks", Networks, json::kOmitEmpty);
  f("module", Module, json::kOmitEmpty);
  f("mem_bytes", MemBytes, json::kOmitEmpty);
  f("mem_limit", MemLimit, json::kOmitEmpty);
}

namespace {

// Marks a failure to reach the socket at all, which callers turn into
// their own sentence.
struct dialFailed {};

// What is read of Podman's answers; every other member is Podman's own.
struct versionAnswer {
  std::string Version;
  void JsonFields(json::Fields& f) { f("Version", Version); }
};

struct listEntry {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  std::string State;
  int64_t StartedAt = 0;
  int64_t ExitCode = 0;
  int64_t Restarts = 0;
  std::vector<Port> Ports;
  std::vector<std::string> Networks;
  std::map<std::string, std::string> Labels;
  bool IsInfra = false;
  void JsonFields(json::Fields& f) {
    f("Id", Id);
    f("Names", Names);
    f("Image", Image);
    f("State", State);
    f("StartedAt", StartedAt);
    f("ExitCode", ExitCode);
    f("Restarts", Restarts);
    f("Ports", Ports);
    f("Networks", Networks);
    f("Labels", Labels);
    f("IsInfra", IsInfra);
  }
};

struct statsEntry {
  std::string Name;
  int64_t MemUsage = 0;
  int64_t MemLimit = 0;
  void JsonFields(json::Fields& f) {
    f("Name", Name);
    f("MemUsage", MemUsage);
    f("MemLimit", MemLimit);
  }
};

// An error Podman met reading the statistics comes as a record beside
// them (often an empty one, as its errors encode), with the statistics
// null.
struct statsAnswer {
  json::Raw Error;
  std::vector<statsEntry> Stats;
  void JsonFields(json::Fields& f) {
    f("Error", Error);
    f("Stats", Stats);
  }
};

// The body of an answer with a failure status; fetch shows only the message.
struct errorAnswer {
  std::string cause;
  std::string message;
  int64_t response = 0;
  void JsonFields(json::Fields& f) {
    f("cause", cause);
    f("message", message);
    f("response", response);
  }
};

std::string trim(std::string s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// At most limit bytes of the body; the rest is left unread.
Result<std::string> readUpTo(http::Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // The read size shrinks near the limit, so out never grows past it. End of input may come as
    // ErrEOF or as a read of 0 bytes; another error drops what was read.
    Result<size_t> n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n.ok()) {
      if (base::errors::Is(n.error(), base::fs::ErrEOF)) break;
      return n.error();
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

Client::Client(std::string socket) : socket_(socket.empty() ? std::string(kDefaultSocket) : std::move(socket)) {
  http_ = std::make_shared<http::Client>();
  http::DialFunc unix_dial = http::UnixDialer(socket_);
  // The dialer is captured by value because this function outlives the constructor. The wrapped
  // error keeps its text and its cause and gains the dialFailed tag.
  http_->dial = [unix_dial](const Context& ctx, std::string_view network,
                            std::string_view address) -> Result<http::Conn> {
    Result<http::Conn> c = unix_dial(ctx, network, address);
    if (!c.ok()) return Error::WithPayload(c.error().message(), dialFailed{}, c.error());
    return c;
  };
  http_->max_idle_conns_per_host = 2;
  http_->idle_conn_timeout = 30 * base::time::kSecond;
  http_->timeout = 60 * base::time::kSecond;
  // A redirect then reaches fetch as a plain status, where it is handled as a failure.
  http_->follow_redirects = false;
}

Result<std::string> Client::fetch(const Context& ctx, const std::string& path) {
  // The host name only fills the URL; the dialer connects to the socket whatever it says.
  Result<http::Response> resp = http_->Get(ctx, "http://podman/v4.0.0/libpod" + path);
  if (!resp.ok()) {
    const Error err = resp.error();
    // Checked before the timeouts, so a connection attempt that times out counts as unreachable,
    // not as a slow answer.
    if (base::errors::As<dialFailed>(err) != nullptr) return ErrUnreachable;
    if (base::errors::Is(err, base::context::ErrDeadlineExceeded) || base::errors::Is(err, base::net::ErrTimeout)) {
      return Errorf("podman: it did not answer in time");
    }
    return Errorf("podman: %v", err);
  }
  // Read before the status is looked at, since a failure carries its message in the body. A read
  // error matters by itself only on success; otherwise the status text is used.
  Result<std::string> body = readUpTo(resp->body, kMaxAnswer);
  (void)resp->body.Close();
  const int status = resp->status_code;
  if (status < 300) {
    if (!body.ok()) return Errorf("podman: %v", body.error());
    return body;
  }
  // Not modified counts as success with nothing to decode.
  if (status == 304) return std::string();
  errorAnswer e;
  if (body.ok() && json::Unmarshal(*body, e).ok() && !e.message.empty()) return Errorf("podman: %s", e.message);
  return Errorf("podman: %s", trim(resp->status));
}

template <class T>
Error Client::get(const Context& ctx, const std::string& path, T* out) {
  ZEVRA_ASSIGN_OR_RETURN(std::string body, fetch(ctx, path));
  // An empty body leaves *out as the caller set it and is no error.
  if (out != nullptr && !body.empty()) return json::Unmarshal(body, *out);
  return Error();
}

Result<std::string> Client::Version(const Context& ctx) {
  versionAnswer v;
  ZEVRA_RETURN_IF_ERROR(get(ctx, "/version", &v));
  return v.Version;
}

Result<std::vector<Container>> Client::List(const Context& ctx) {
  std::vector<listEntry> entries;
  // all=true brings the stopped containers too.
  ZEVRA_RETURN_IF_ERROR(get(ctx, "/containers/json?all=true", &entries));
  std::vector<Container> out;
  for (listEntry& e : entries) {
    if (e.IsInfra) continue;
    Container c;
    c.ID = e.Id;
    c.Name = e.Names.empty() ? "" : e.Names[0];
    c.Image = e.Image;
    c.State = e.State;
    // A start time of 0 or below leaves Started at its default instead of showing 1970.
    if (e.StartedAt > 0) c.Started = base::time::Unix(e.StartedAt).UTC();
    c.ExitCode = e.ExitCode;
    c.Restarts = e.Restarts;
    c.Ports = std::move(e.Ports);
    c.Networks = std::move(e.Networks);
    if (auto it = e.Labels.find("io.zevra.module"); it != e.Labels.end()) {
      c.Module = it->second;
      // The loop goes on after a match, so a later pair can rename the result again.
      for (const auto& [old_id, now_id] : modstate::Renamed) {
        if (c.Module == old_id) c.Module = now_id;
      }
    }
    // Moved last, because the module lookup above still needs the map.
    c.Labels = std::move(e.Labels);
    out.push_back(std::move(c));
  }
  // Containers with a module come first, then by name: module "nas" with name "z" goes before a
  // container "a" without one. Equal names keep Podman's order.
  std::stable_sort(out.begin(), out.end(), [](const Container& a, const Container& b) {
    if (a.Module.empty() != b.Module.empty()) return !a.Module.empty();
    return a.Name < b.Name;
  });
  return out;
}

Error Client::Stats(const Context& ctx, std::vector<Container>& list) {
  std::string query;
  for (const Container& c : list) {
    if (c.State != "running") continue;
    // The trailing "&" joins the next name or the closing stream=false, as in
    // containers=a&containers=b&stream=false.
    query += "containers=" + http::QueryEscape(c.Name) + "&";
  }
  // With nothing running there is no request, and the list stays as it is.
  if (query.empty()) return Error();
  statsAnswer a;
  ZEVRA_RETURN_IF_ERROR(get(ctx, "/containers/stats?" + query + "stream=false", &a));
  // Only an absent or null record means success; an empty object is still an error.
  if (!a.Error.empty() && !a.Error.IsNull()) return Errorf("podman: it could not say what the containers use");
  // A container without a record keeps its figures, and a record whose name is not in the list is
  // dropped.
  for (const statsEntry& s : a.Stats) {
    for (Container& c : list) {
      if (c.Name == s.Name) {
        c.MemBytes = s.MemUsage;
        c.MemLimit = s.MemLimit;
      }
    }
  }
  return Error();
}

}  // namespace zevra::podman

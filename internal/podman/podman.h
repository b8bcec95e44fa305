// A small client of Podman's REST interface (libpod, API 4.0.0) over its
// Unix socket: the version, every container with the module that made it,
// and the memory use of the running ones. It never creates, starts or
// stops a container: apps' containers are started and stopped through
// their systemd units.
//
// One Client is shared by every caller; its pool of idle connections is
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/time/time.h"

namespace zevra::podman {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
namespace json = base::json;

// Podman is not running, or its socket is not there.
extern const Error ErrUnreachable;  // "Podman's service is not answering"

// The actions a caller may ask for on a container.
inline const std::vector<std::string> Actions = {"start", "stop", "restart"};

inline constexpr const char* kDefaultSocket = "/run/podman/podman.sock";
// The most of one answer that is read; a longer one fails to decode.
inline constexpr size_t kMaxAnswer = 8 << 20;

struct Port {
  std::string HostIP{};
  int64_t HostPort = 0;
  int64_t ContainerPort = 0;
  std::string Protocol{};
  void JsonFields(json::Fields& f);
};

struct Container {
  std::string ID{};
  std::string Name{};
  std::string Image{};
  std::string State{};
  std::optional<base::time::Time> Started{};
  int64_t ExitCode = 0;
  int64_t Restarts = 0;
  std::vector<Port> Ports{};
  std::vector<std::string> Networks{};
  std::string Module{};
  // Every label, for the caller; not written.
  std::map<std::string, std::string> Labels{};
  int64_t MemBytes = 0;
  int64_t MemLimit = 0;
  void JsonFields(json::Fields& f);
};

class Client {
 public:
  // socket: Podman's socket; empty: kDefaultSocket.
  explicit Client(std::string socket);
  const std::string& Socket() const { return socket_; }

  Result<std::string> Version(const Context& ctx);
  // Every container but pods' infrastructure ones: those a module made
  // first, then by name.
  Result<std::vector<Container>> List(const Context& ctx);
  // Fills MemBytes and MemLimit of the running containers of list.
  Error Stats(const Context& ctx, std::vector<Container>& list);

 private:
  // GET of path below the API's root; the answer's body, decoded into
  // *out when out is given.
  template <class T>
  Error get(const Context& ctx, const std::string& path, T* out);
  Result<std::string> fetch(const Context& ctx, const std::string& path);

  std::string socket_;
  std::shared_ptr<base::http::Client> http_;
};

}  // namespace zevra::podman

// The install daemon's operations and the lines that carry them.
//
// zevra-brokerd runs confined and hands every long root job (packages,
// Debian's updates, release upgrades, disks, apps, the encrypted-DNS proxy,
// the machine install) to zevra-installd. `Ops` names those operations;
// `Client` carries each over the installer socket, `Local` does the work
// in-process. Callers hold an Ops and cannot tell the two apart.
//
// On the socket, one connection carries one operation: the daemon writes
// {"ready":true} as soon as it has accepted the peer, the client writes
// one `request` line as soon as it is connected, then the daemon writes
// any number of progress `reply` lines and one final line with "done".
// Every line is compact JSON ended by a line feed; members are left out
// when empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/pkgbundle/bundle.h"

namespace zevra::installer {

using base::context::Context;
using base::errors::Error;
namespace json = base::json;
using pkgbundle::Meta;

// Takes one line of progress. Called from a task of the operation's own;
// an empty function means the caller wants no progress.
using Progress = std::function<void(const std::string&)>;

// One apt job.
struct AptRequest {
  std::string Kind{};  // "install", "update", "remove" or "purge"
  bool Simulate = false;
  std::string Source{};  // "" or "internet", or "bundle": the opened bundle
  std::vector<std::string> Packages{};

  void JsonFields(json::Fields& f);
  bool operator==(const AptRequest&) const = default;
};

// The wire forms of the app, disk and machine jobs. Their checks and
// their work come with those jobs.
struct AppRequest {
  std::string Op{};
  std::string App{};
  std::map<std::string, std::string> Folders{};
  bool Keep = false;
  bool Purge = false;
  std::string Folder{};
  std::string To{};
  std::string Path{};

  void JsonFields(json::Fields& f);
};

struct DiskRequest {
  std::string Op{};
  std::string Disk{};
  std::string Part{};
  std::string Typed{};
  std::string Name{};
  std::string Path{};
  bool Write = false;
  std::string Target{};
  std::string Which{};

  void JsonFields(json::Fields& f);
};

struct MachineRequest {
  std::string Op{};
  std::string Disk{};
  std::string Confirm{};

  void JsonFields(json::Fields& f);
};

// What Debian's update job did.
struct OSPackage {
  std::string Name{};
  std::string From{};
  std::string To{};
  void JsonFields(json::Fields& f);
};
struct OSRestart {
  bool Needed = false;
  std::string Kernel{};
  std::string Running{};
  std::vector<std::string> Programs{};
  void JsonFields(json::Fields& f);
};
struct OSResult {
  std::vector<OSPackage> Installed{};
  std::vector<OSPackage> Removed{};
  OSRestart Restart{};
  void JsonFields(json::Fields& f);
};

// The upgrade operation's answer: names to JSON values.
using UpgradeResult = std::map<std::string, json::Value>;

// The one request line.
struct request {
  std::string op{};
  std::optional<AptRequest> apt{};
  std::optional<AppRequest> app{};
  std::optional<DiskRequest> disk{};
  std::string module{};
  std::vector<std::string> packages{};
  std::string upgrade{};
  std::string by{};
  json::Raw args{};
  std::string os{};
  std::optional<MachineRequest> machine{};

  void JsonFields(json::Fields& f);
};

// Every line the daemon writes.
struct reply {
  bool ready = false;
  std::string progress{};
  bool done = false;
  std::string out{};
  std::string error{};
  std::string problem{};
  std::optional<Meta> meta{};
  UpgradeResult result{};
  std::optional<OSResult> os{};

  void JsonFields(json::Fields& f);
};

// A reader that hands out lines of a stream, each within a limit given per
// line, so one stream can carry a short first line and long later ones.
class LineSource {
 public:
  // Reads up to len bytes into buf; 0 means the end of the stream.
  using Read = std::function<base::errors::Result<size_t>(char* buf, size_t len)>;
  LineSource(Read read, size_t buffer) : read_(std::move(read)), chunk_(buffer) {}

 private:
  friend base::errors::Result<std::string> readLine(LineSource& r, size_t most);
  Read read_;
  size_t chunk_;
  std::string buf_{};
  size_t start_ = 0;
};

// One line without its line end ("\n" or "\r\n"). A line longer than
// most, its end not counted, fails with "line too long"; a read error
// (such as the end of the stream, ErrEOF) is answered unchanged. A last
// line without a line feed is a line; the next read then gives the end of
// the stream.
base::errors::Result<std::string> readLine(LineSource& r, size_t most);

// The failure of readLine for a line over the limit.
extern const Error ErrLineTooLong;  // "line too long"

// The eleven operations, in this order. Each that can fail answers its
// output text and an error; OpenBundle answers a problem sentence instead.
class Ops {
 public:
  virtual ~Ops() = default;
  virtual std::pair<std::string, Error> App(const Context& ctx, const AppRequest& req, const Progress& progress) = 0;
  virtual std::pair<std::string, Error> Apt(const Context& ctx, const AptRequest& req, const Progress& progress) = 0;
  // Empty when the opened bundle is fine; else a sentence for the user.
  virtual std::string CheckBundle() = 0;
  virtual void CleanBundle() = 0;
  virtual std::pair<std::string, Error> Configure(const Context& ctx) = 0;
  virtual std::pair<std::string, Error> Disk(const Context& ctx, const DiskRequest& req, const Progress& progress) = 0;
  virtual std::pair<std::string, Error> DoH(const Context& ctx) = 0;
  virtual std::pair<std::string, Error> Machine(const Context& ctx, const MachineRequest& req,
                                                const Progress& progress) = 0;
  virtual std::tuple<OSResult, std::string, Error> OS(const Context& ctx, const std::string& op,
                                                      const Progress& progress) = 0;
  // The bundle's description and a problem sentence (empty: it is open).
  virtual std::pair<Meta, std::string> OpenBundle(const Context& ctx, const std::string& module,
                                                  const std::vector<std::string>& packages) = 0;
  virtual std::pair<UpgradeResult, Error> Upgrade(const Context& ctx, const std::string& op, const std::string& by,
                                                  const json::Raw& args) = 0;
};

}  // namespace zevra::installer

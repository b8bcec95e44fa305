// The broker's client for Jellyfin's own HTTP interface, on this machine:
// its public facts, the start-up wizard, the sign-in that makes the
// zevra's API key, key revocation, what its clients play and the play
// commands, and the switch of its transcoding to VA-API. The paths and
// member names are Jellyfin's. A Client keeps no state beyond its
// settings; the add-on makes a fresh one for every use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/json/json.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/time/time.h"

namespace zevra::jellyfin {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
namespace json = base::json;

// Recognised by identity, also when wrapped.
extern const Error ErrRefused;       // "Jellyfin refused the zevra's key"
extern const Error ErrNotAnswering;  // "Jellyfin is not answering"

// A status Jellyfin answered that means neither success nor one of the
// two errors above; the payload of such an error.
struct HTTPError {
  int Status = 0;
  std::string Body{};
  std::string text() const;
};

// The play commands the zevra sends, with Jellyfin's action for each.
std::optional<std::string> CommandAction(const std::string& command);

// The codecs handed to the graphics chip.
extern const std::vector<std::string> HardwareDecode;

struct Info {
  std::string ServerName{};
  std::string Version{};
  // Absent is not false: an old Jellyfin does not say.
  std::optional<bool> StartupWizardCompleted{};
  void JsonFields(json::Fields& f);
};

// One thing a Jellyfin client does, as the broker passes it on.
struct Session {
  std::string id{};
  std::string user{};
  std::string client{};
  std::string device{};
  std::string title{};
  std::string subtitle{};
  std::string kind{};
  int64_t position = 0;
  int64_t length = 0;
  bool paused = false;
  bool playing = false;
  bool control = false;
  std::optional<base::time::Time> active{};
  void JsonFields(json::Fields& f);
  bool operator==(const Session&) const = default;
};

class Client {
 public:
  // base without its trailing "/".
  Client(std::string base, std::string device_id, std::string version);

  const std::string& Base() const { return base_; }
  const std::string& DeviceID() const { return device_id_; }

  // The Authorization header's value, with the token when not empty.
  std::string header(const std::string& token) const;

  Result<Info> PublicInfo(const Context& ctx);
  Error FirstAdmin(const Context& ctx, const std::string& user, const std::string& password);
  // Signs in, makes a key for app_name, and always signs out again.
  Result<std::string> Connect(const Context& ctx, const std::string& user, const std::string& password,
                              const std::string& app_name);
  Error Revoke(const Context& ctx, const std::string& key);
  Result<std::vector<Session>> Sessions(const Context& ctx, const std::string& key);
  Error Command(const Context& ctx, const std::string& key, const std::string& session, const std::string& command);
  // (changed, the choice that was there, error).
  std::tuple<bool, std::string, Error> UseVAAPI(const Context& ctx, const std::string& key, const std::string& device);

  // body: JSON text to send, or none; dest: filled from a non-empty
  // success answer, or none.
  template <class T>
  Error do_(const Context& ctx, const std::string& method, const std::string& path, const std::string& token,
            const std::optional<std::string>& body, T* dest) {
    ZEVRA_ASSIGN_OR_RETURN(Answer answer, exchange(ctx, method, path, token, body));
    if (dest == nullptr || (answer.body.empty() && !answer.cut)) return Error();
    Error err = answer.cut ? Error::New("it is larger than 4 MiB") : json::Unmarshal(answer.body, *dest);
    if (!err.ok()) return Error::Wrap("Jellyfin's answer could not be read: " + err.message(), err);
    return Error();
  }
  Error do_(const Context& ctx, const std::string& method, const std::string& path, const std::string& token,
            const std::optional<std::string>& body = std::nullopt);

  Result<std::set<std::string>> keys(const Context& ctx, const std::string& token, const std::string& app_name);

 private:
  struct Answer {
    std::string body;
    // It went on past the limit.
    bool cut = false;
  };
  // The answer's body on success, else the error the status means.
  Result<Answer> exchange(const Context& ctx, const std::string& method, const std::string& path,
                               const std::string& token, const std::optional<std::string>& body);

  std::string base_;
  std::string device_id_;
  std::string version_;
  std::shared_ptr<base::http::Client> http_;
};

}  // namespace zevra::jellyfin

// The broker's client for Syncthing's configuration interface on this
// machine: the web page's settings under "/rest/config/gui", reached with
// the API key Syncthing writes into its own config.xml.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/json/json.h"
#include "internal/base/time/time.h"

namespace zevra::syncthing {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;
namespace json = base::json;

extern const Error ErrNoKey;         // "Syncthing has not written its settings yet; it may still be starting"
extern const Error ErrNotAnswering;  // "Syncthing is not answering"
extern const Error ErrRefused;       // "Syncthing refused its own key"

// The web page's settings as Syncthing sends them; password is the hash
// Syncthing keeps.
struct GUI {
  std::string user{};
  std::string password{};
  std::string address{};
  void JsonFields(json::Fields& f);
};

// The key of a config.xml's text: the element gui/apikey right under the
// document's root, trimmed.
Result<std::string> ParseAPIKey(std::string_view xml);

class Client {
 public:
  // base without its trailing "/".
  explicit Client(std::string base);

  const std::string& Base() const { return base_; }

  // body: JSON text to send, or none; dest: filled from the answer.
  Error do_(const Context& ctx, const std::string& method, const std::string& path, const std::string& key,
            const std::optional<std::string>& body, GUI* dest);
  Result<GUI> ReadGUI(const Context& ctx, const std::string& key);
  // Sets the page's name and password (and its listen address when not
  // empty), then reads them back until Syncthing shows it kept them.
  Error SetPassword(const Context& ctx, const std::string& key, const std::string& user, const std::string& password,
                    const std::string& address);

  // The read-back's tries and the pause between them.
  int tries = 20;
  base::time::Duration pause = 500 * base::time::kMillisecond;

 private:
  std::string base_;
  std::shared_ptr<base::http::Client> http_;
};

}  // namespace zevra::syncthing

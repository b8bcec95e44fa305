/*
 * Reads and changes the settings of Syncthing's web page over its REST interface. The caller gets
 * the key out of config.xml's text with ParseAPIKey and hands it to each request, since the client
 * stores only the base address. Requests pass through do_, which sorts failures into
 * ErrNotAnswering, ErrRefused or an error that carries the status. SetPassword relies on that
 * split: it waits out a silent Syncthing but reports other failures at once.
 */
#include "internal/syncthing/syncthing.h"

#include <pugixml.hpp>

#include "internal/base/format/format.h"

namespace zevra::syncthing {

namespace http = base::http;
using base::format::Errorf;

const Error ErrNoKey = Error::New("Syncthing has not written its settings yet; it may still be starting");
const Error ErrNotAnswering = Error::New("Syncthing is not answering");
const Error ErrRefused = Error::New("Syncthing refused its own key");

namespace {

constexpr size_t kMaxAnswer = 1 << 20;


// One HTTP client serves every Client; the local static is built once, on the first call, even
// with several threads. With redirects off, a 3xx answer comes back to do_ and ends as an error
// with its status, so the key is not carried on to another address.
std::shared_ptr<http::Client> sharedHTTP() {
  static const std::shared_ptr<http::Client> c = [] {
    auto h = std::make_shared<http::Client>();
    h->timeout = 15 * base::time::kSecond;
    h->follow_redirects = false;
    return h;
  }();
  return c;
}

}  // namespace

void GUI::JsonFields(json::Fields& f) {
  f("user", user);
  f("password", password);
  f("address", address);
}

Result<std::string> ParseAPIKey(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    const Error cause = Error::New(parsed.description());
    return Error::Wrap("Syncthing's settings could not be read: " + cause.message(), cause);
  }
  // pugixml gives empty text for a missing element, so an absent gui or apikey ends in ErrNoKey
  // just as a blank one does.
  const std::string key = std::string(base::format::TrimSpace(doc.document_element().child("gui").child("apikey").text().get()));
  if (key.empty()) return ErrNoKey;
  return key;
}

Client::Client(std::string base) : base_(std::move(base)), http_(sharedHTTP()) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Error Client::do_(const Context& ctx, const std::string& method, const std::string& path, const std::string& key,
                  const std::optional<std::string>& body, GUI* dest) {
  ZEVRA_ASSIGN_OR_RETURN(http::Request req, http::NewRequest(ctx, method, base_ + path,
                                                             body ? http::Body::FromString(*body) : http::Body()));
  if (!key.empty()) req.header.Set("X-API-Key", key);
  if (body) req.header.Set("Content-Type", "application/json");
  Result<http::Response> resp = http_->Do(req);
  if (!resp.ok()) return ErrNotAnswering;
  Result<std::string> read = resp->body.ReadAll(kMaxAnswer);
  (void)resp->body.Close();
  // A body that fails to read counts as empty, so the status still decides: a 401 stays
  // ErrRefused.
  std::string answer = read.ok() ? *read : std::string();
  const int status = resp->status_code;
  if (status == 401 || status == 403) return ErrRefused;
  if (status < 300) {
    if (dest == nullptr) return Error();
    if (Error err = json::Unmarshal(answer, *dest); !err.ok()) {
      return Error::Wrap("Syncthing's answer could not be read: " + err.message(), err);
    }
    return Error();
  }
  return Errorf("Syncthing answered %s: %s", resp->status, base::format::TrimSpace(answer));
}

Result<GUI> Client::ReadGUI(const Context& ctx, const std::string& key) {
  GUI g;
  ZEVRA_RETURN_IF_ERROR(do_(ctx, "GET", "/rest/config/gui", key, std::nullopt, &g));
  return g;
}

Error Client::SetPassword(const Context& ctx, const std::string& key, const std::string& user,
                          const std::string& password, const std::string& address) {
  struct change {
    std::string user, password, address;
    void JsonFields(json::Fields& f) {
      f("user", user);
      f("password", password);
      f("address", address, json::kOmitEmpty);
    }
  } c{user, password, address};
  ZEVRA_ASSIGN_OR_RETURN(std::string body, json::Marshal(c));
  ZEVRA_RETURN_IF_ERROR(do_(ctx, "PATCH", "/rest/config/gui", key, body, nullptr));
  // Syncthing restarts its page to take a new address, and may answer
  // nothing for a moment.
  Result<GUI> got = ErrNotAnswering;
  // Pauses come only between tries: 20 tries at 500 ms wait 9.5 s at most, plus the time the
  // requests take.
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      if (ctx.WaitFor(pause)) return ctx.Err();
    }
    got = ReadGUI(ctx, key);
    if (got.ok() || !base::errors::Is(got.error(), ErrNotAnswering)) break;
  }
  if (!got.ok()) return got.error();
  // "$2" opens a bcrypt hash, so a password that comes back as it was sent fails here.
  if (got->user != user || !got->password.starts_with("$2") || (!address.empty() && got->address != address)) {
    return Errorf("Syncthing did not keep the name and password");
  }
  return Error();
}

}  // namespace zevra::syncthing

/*
 * Talks to a Jellyfin server over its HTTP API: first setup, making and revoking a key, listing
 * sessions, sending playback commands and turning on VAAPI. Requests pass through
 * Client::exchange, which adds the Authorization header, limits the answer and turns statuses into
 * errors; the do_ calls build on it. Connect trades a name and password for a lasting key, which
 * the caller then hands to the later calls, as Client does not store it. The structs with
 * Jellyfin's field names mirror its JSON, and Sessions converts them into the program's own
 * Session records. Clients share one connection pool.
 */
#include "internal/jellyfin/jellyfin.h"

#include <algorithm>
#include <cctype>

#include "internal/base/format/format.h"
#include "internal/base/http/url.h"
#include "internal/base/json/value.h"

namespace zevra::jellyfin {

namespace http = base::http;
using base::format::Errorf;
using base::format::Format;

// Stands for status 401 whatever was sent, so Connect, which sends a password and no key, replaces
// it with a message of its own.
const Error ErrRefused = Error::New("Jellyfin refused the zevra's key");
// Covers both a connection that could not be made and status 503, so callers can treat a server
// that is down and one that is not ready alike.
const Error ErrNotAnswering = Error::New("Jellyfin is not answering");

// UseVAAPI writes this list over whatever codecs the settings held before.
const std::vector<std::string> HardwareDecode = {"h264", "mpeg2video", "vc1", "vp8"};

namespace {

// 4 MiB, or 4194304 bytes. UseVAAPI spells the size out in its error text, so the two have to
// change together.
constexpr size_t kMaxAnswer = 4 << 20;
constexpr base::time::Duration kLimit = 15 * base::time::kSecond;
constexpr base::time::Duration kLogoutLimit = 5 * base::time::kSecond;
// Jellyfin counts time in ticks of 100 nanoseconds; 25'000'000 ticks are 2.5 seconds and come out
// as 2 after whole division.
constexpr int64_t kTicksPerSecond = 10'000'000;

// An empty mark attached to errors from dialling, so exchange can tell "no connection" from a
// failure later in the request without reading message texts.
struct dialFailed {};

// One client for the process, so the connections to Jellyfin are pooled
// across the add-on's fresh Clients.
std::shared_ptr<http::Client> sharedHTTP() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const std::shared_ptr<http::Client> c = [] {
    auto h = std::make_shared<http::Client>();
    h->timeout = kLimit;
    // A redirect is not followed, so the Authorization header is not sent on to another place. The
    // 3xx status then ends up as an HTTPError in exchange.
    h->follow_redirects = false;
    h->dial = [](const Context& ctx, std::string_view network, std::string_view address) -> Result<http::Conn> {
      Result<http::Conn> conn = http::Dial(ctx, network, address);
      // Keeps the message and the cause and adds the mark that exchange looks for.
      if (!conn.ok()) return Error::WithPayload(conn.error().message(), dialFailed{}, conn.error());
      return conn;
    };
    return h;
  }();
  return c;
}

// Makes a value fit for the comma-separated Authorization header: quotes are dropped, commas and
// line breaks become spaces. A device id of a"b,c is sent as "ab c", so a value cannot end its
// field or start a new header line.
std::string quote(std::string v) {
  v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
  std::replace_if(v.begin(), v.end(), [](char c) { return c == ',' || c == '\n' || c == '\r'; }, ' ');
  return "\"" + v + "\"";
}


std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct nowPlaying {
  std::string Name, Type, SeriesName, Album;
  // Optional, so that a missing number differs from 0, which is a valid season number.
  std::optional<int64_t> ParentIndexNumber, IndexNumber;
  std::vector<std::string> Artists;
  int64_t ProductionYear = 0;
  int64_t RunTimeTicks = 0;
  void JsonFields(json::Fields& f) {
    f("Name", Name);
    f("Type", Type);
    f("SeriesName", SeriesName);
    f("ParentIndexNumber", ParentIndexNumber);
    f("IndexNumber", IndexNumber);
    f("Album", Album);
    f("Artists", Artists);
    f("ProductionYear", ProductionYear);
    f("RunTimeTicks", RunTimeTicks);
  }
};

struct playState {
  int64_t PositionTicks = 0;
  bool IsPaused = false;
  void JsonFields(json::Fields& f) {
    f("PositionTicks", PositionTicks);
    f("IsPaused", IsPaused);
  }
};

struct sessionDTO {
  std::string Id, UserName, Client, DeviceName, DeviceId;
  std::optional<base::time::Time> LastActivityDate;
  bool SupportsMediaControl = false;
  std::optional<nowPlaying> NowPlayingItem;
  std::optional<playState> PlayState;
  void JsonFields(json::Fields& f) {
    f("Id", Id);
    f("UserName", UserName);
    f("Client", Client);
    f("DeviceName", DeviceName);
    f("DeviceId", DeviceId);
    f("LastActivityDate", LastActivityDate);
    f("SupportsMediaControl", SupportsMediaControl);
    f("NowPlayingItem", NowPlayingItem);
    f("PlayState", PlayState);
  }
};

// Picks the first description that fits: series, then artists, then year. An episode gives "Name,
// S2 E5", music gives "A, B -- Album", a film its year, and an item with none of these an empty
// string.
std::string subtitleOf(const nowPlaying& p) {
  if (!p.SeriesName.empty()) {
    // Both numbers are needed; with one missing, the series name stands alone.
    if (p.ParentIndexNumber && p.IndexNumber) {
      return p.SeriesName + Format(", S%d E%d", *p.ParentIndexNumber, *p.IndexNumber);
    }
    return p.SeriesName;
  }
  if (!p.Artists.empty()) {
    std::string out;
    for (const std::string& a : p.Artists) out += (out.empty() ? "" : ", ") + a;
    if (!p.Album.empty()) out += " -- " + p.Album;
    return out;
  }
  if (p.ProductionYear > 0) return std::to_string(p.ProductionYear);
  return "";
}

}  // namespace

std::string HTTPError::text() const {
  return Body.empty() ? Format("Jellyfin answered %d", Status) : Format("Jellyfin answered %d: %s", Status, Body);
}

// A fixed translation from the program's words to Jellyfin's. Command puts the result into the URL
// unescaped, so nothing but these constants may come out of here.
std::optional<std::string> CommandAction(const std::string& command) {
  if (command == "pause") return "Pause";
  if (command == "resume") return "Unpause";
  if (command == "stop") return "Stop";
  return std::nullopt;
}

void Info::JsonFields(json::Fields& f) {
  f("ServerName", ServerName);
  f("Version", Version);
  f("StartupWizardCompleted", StartupWizardCompleted);
}

// The three fields without kOmitEmpty are written even when false or empty, so a reader can count
// on finding them.
void Session::JsonFields(json::Fields& f) {
  f("id", id);
  f("user", user, json::kOmitEmpty);
  f("client", client, json::kOmitEmpty);
  f("device", device, json::kOmitEmpty);
  f("title", title, json::kOmitEmpty);
  f("subtitle", subtitle, json::kOmitEmpty);
  f("kind", kind, json::kOmitEmpty);
  f("position", position, json::kOmitEmpty);
  f("length", length, json::kOmitEmpty);
  f("paused", paused, json::kOmitEmpty);
  f("playing", playing);
  f("control", control);
  f("active", active, json::kOmitEmpty);
}

// Trailing slashes are cut from the base because each request path starts with one; otherwise the
// joined URL would hold a double slash.
Client::Client(std::string base, std::string device_id, std::string version)
    : base_(std::move(base)), device_id_(std::move(device_id)), version_(std::move(version)), http_(sharedHTTP()) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Without a token the header still names the program and device, which is how sign-in and setup
// calls go out. Sessions later uses the same device id to leave out the program's own sign-ins.
std::string Client::header(const std::string& token) const {
  std::string h = "MediaBrowser Client=" + quote("Zevra") + ", Device=" + quote("zevra") +
                  ", DeviceId=" + quote(device_id_) + ", Version=" + quote(version_);
  if (!token.empty()) h += ", Token=" + quote(token);
  return h;
}

// Sends one request and sorts the outcome: a status below 300 returns the body, 401 and 503 become
// the two fixed errors, and anything else an HTTPError. A body cut at the limit is still returned
// as an Answer, with cut set and no text, so a caller that needs the content must check that flag.
Result<Client::Answer> Client::exchange(const Context& ctx, const std::string& method, const std::string& path,
                                     const std::string& token, const std::optional<std::string>& body) {
  ZEVRA_ASSIGN_OR_RETURN(http::Request req, http::NewRequest(ctx, method, base_ + path,
                                                             body ? http::Body::FromString(*body) : http::Body()));
  req.header.Set("Authorization", header(token));
  if (body) req.header.Set("Content-Type", "application/json");
  Result<http::Response> resp = http_->Do(req);
  if (!resp.ok()) {
    // A failed dial becomes the fixed error; a timeout or a break after connecting keeps its own
    // text.
    if (base::errors::As<dialFailed>(resp.error()) != nullptr) return ErrNotAnswering;
    return Errorf("Jellyfin: %v", resp.error());
  }
  Result<std::string> read = resp->body.ReadAll(kMaxAnswer);
  (void)resp->body.Close();
  // An answer cut at the limit fails as unreadable when it is decoded.
  Answer answer;
  answer.cut = !read.ok() && base::errors::Is(read.error(), http::ErrBodyTooLarge);
  if (read.ok()) answer.body = std::move(*read);
  const int status = resp->status_code;
  if (status == 401) return ErrRefused;
  if (status == 503) return ErrNotAnswering;
  if (status < 300) return answer;
  std::string shown = answer.cut ? std::string() : std::string(base::format::TrimSpace(answer.body));
  // The server's words are shown if they are short and plain. HTML pages, JSON objects and texts
  // over 200 bytes are dropped, leaving just the status number.
  if (shown.size() > 200 || shown.starts_with("<") || shown.starts_with("{")) shown.clear();
  HTTPError he{status, shown};
  // The status travels as a payload, so a caller can look it up instead of parsing the message.
  return Error::WithPayload(he.text(), he);
}

// For calls where success is all that matters: the body is read and dropped, so an oversized
// answer is no error here.
Error Client::do_(const Context& ctx, const std::string& method, const std::string& path, const std::string& token,
                  const std::optional<std::string>& body) {
  return exchange(ctx, method, path, token, body).error();
}

// Sends no token, so it can be asked before any key exists.
Result<Info> Client::PublicInfo(const Context& ctx) {
  Info info;
  ZEVRA_RETURN_IF_ERROR(do_(ctx, "GET", "/System/Info/Public", "", std::nullopt, &info));
  return info;
}

// Three steps that must stay in this order: the GET opens the setup and its answer is not used,
// the POST names the administrator, and Complete closes the setup. The first failure ends the run,
// so the setup is not closed before the administrator has been accepted.
Error Client::FirstAdmin(const Context& ctx, const std::string& user, const std::string& password) {
  if (Error err = do_(ctx, "GET", "/Startup/User", ""); !err.ok()) {
    return Error::Wrap("starting Jellyfin's setup: " + err.message(), err);
  }
  struct admin {
    std::string Name, Password;
    void JsonFields(json::Fields& f) {
      f("Name", Name);
      f("Password", Password);
    }
  } a{user, password};
  ZEVRA_ASSIGN_OR_RETURN(std::string body, json::Marshal(a));
  if (Error err = do_(ctx, "POST", "/Startup/User", "", body); !err.ok()) {
    return Error::Wrap("making Jellyfin's administrator: " + err.message(), err);
  }
  if (Error err = do_(ctx, "POST", "/Startup/Complete", ""); !err.ok()) {
    return Error::Wrap("finishing Jellyfin's setup: " + err.message(), err);
  }
  return Error();
}

// Gives the tokens of the keys made under one app name, as a set so that Connect can compare two
// listings.
Result<std::set<std::string>> Client::keys(const Context& ctx, const std::string& token, const std::string& app_name) {
  struct item {
    std::string AccessToken, AppName;
    void JsonFields(json::Fields& f) {
      f("AccessToken", AccessToken);
      f("AppName", AppName);
    }
  };
  struct list {
    std::vector<item> Items;
    void JsonFields(json::Fields& f) { f("Items", Items); }
  } l;
  if (Error err = do_(ctx, "GET", "/Auth/Keys", token, std::nullopt, &l); !err.ok()) {
    return Error::Wrap("listing Jellyfin's keys: " + err.message(), err);
  }
  std::set<std::string> out;
  for (const item& i : l.Items) {
    if (i.AppName == app_name && !i.AccessToken.empty()) out.insert(i.AccessToken);
  }
  return out;
}

// Signs in, checks for administrator rights, makes a key and signs out again. The session token
// lives for the length of this call; what is returned is the new key.
Result<std::string> Client::Connect(const Context& ctx, const std::string& user, const std::string& password,
                                    const std::string& app_name) {
  struct signIn {
    std::string Username, Pw;
    void JsonFields(json::Fields& f) {
      f("Username", Username);
      f("Pw", Pw);
    }
  } in{user, password};
  struct policy {
    bool IsAdministrator = false;
    void JsonFields(json::Fields& f) { f("IsAdministrator", IsAdministrator); }
  };
  struct userDTO {
    std::string Name;
    policy Policy;
    void JsonFields(json::Fields& f) {
      f("Name", Name);
      f("Policy", Policy);
    }
  };
  struct answer {
    std::string AccessToken;
    userDTO User;
    void JsonFields(json::Fields& f) {
      f("AccessToken", AccessToken);
      f("User", User);
    }
  } ans;
  ZEVRA_ASSIGN_OR_RETURN(std::string body, json::Marshal(in));
  if (Error err = do_(ctx, "POST", "/Users/AuthenticateByName", "", body, &ans); !err.ok()) {
    if (base::errors::Is(err, ErrRefused)) return Errorf("Jellyfin did not accept that name and password");
    return err;
  }
  if (ans.AccessToken.empty()) return Errorf("Jellyfin signed in and gave no token");
  const std::string token = ans.AccessToken;
  // The destructor logs out on every return below, with success or failure. It is declared once a
  // token is known, since before that there is no session to end.
  struct signOut {
    Client* c;
    std::string token;
    ~signOut() {
      // The sign-in ends whatever became of the caller's context.
      base::context::Scoped limited(base::context::WithTimeout(base::context::Background(), kLogoutLimit));
      (void)c->do_(limited, "POST", "/Sessions/Logout", token);
    }
  } out{this, token};
  // Checked before any key is made, so an ordinary user gets a clear reason instead of a refusal
  // from the key request.
  if (!ans.User.Policy.IsAdministrator) {
    return Errorf("%s is not an administrator in Jellyfin; making a key needs one", user);
  }
  // The call that makes a key is not used for its answer, so the new key is found by difference:
  // with {k1} before and {k1, k2} after, k2 is returned. Keys left from earlier connections under
  // the same name are thereby passed over.
  ZEVRA_ASSIGN_OR_RETURN(std::set<std::string> before, keys(ctx, token, app_name));
  if (Error err = do_(ctx, "POST", "/Auth/Keys?app=" + http::QueryEscape(app_name), token); !err.ok()) {
    return Error::Wrap("making the key: " + err.message(), err);
  }
  ZEVRA_ASSIGN_OR_RETURN(std::set<std::string> after, keys(ctx, token, app_name));
  for (const std::string& k : after) {
    if (before.count(k) == 0) return k;
  }
  return Errorf("Jellyfin made the key and it could not be found");
}

// The key authorises its own removal, so no password is needed. It is escaped because it is also
// part of the path.
Error Client::Revoke(const Context& ctx, const std::string& key) {
  return do_(ctx, "DELETE", "/Auth/Keys/" + http::PathEscape(key), key);
}

Result<std::vector<Session>> Client::Sessions(const Context& ctx, const std::string& key) {
  std::vector<sessionDTO> dtos;
  // Asks for sessions active within the last 900 seconds, a quarter of an hour.
  ZEVRA_RETURN_IF_ERROR(do_(ctx, "GET", "/Sessions?activeWithinSeconds=900", key, std::nullopt, &dtos));
  std::vector<Session> out;
  for (const sessionDTO& d : dtos) {
    // The zevra's own sign-ins.
    if (d.DeviceId == device_id_) continue;
    Session s;
    s.id = d.Id;
    s.user = d.UserName;
    s.client = d.Client;
    s.device = d.DeviceName;
    s.control = d.SupportsMediaControl;
    // A zero time is treated like a missing one, so active stays unset instead of showing a date
    // far in the past.
    if (d.LastActivityDate && !d.LastActivityDate->IsZero()) s.active = d.LastActivityDate;
    if (d.NowPlayingItem) {
      // Position and pause are taken over just when an item is playing; an idle session keeps the
      // defaults of Session even if Jellyfin sends a play state.
      s.playing = true;
      s.title = d.NowPlayingItem->Name;
      s.kind = d.NowPlayingItem->Type;
      s.length = d.NowPlayingItem->RunTimeTicks / kTicksPerSecond;
      s.subtitle = subtitleOf(*d.NowPlayingItem);
      if (d.PlayState) {
        s.position = d.PlayState->PositionTicks / kTicksPerSecond;
        s.paused = d.PlayState->IsPaused;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// An unknown command is turned down before anything is sent. The session id comes from the caller
// and is escaped, so a slash in it cannot lead to another path.
Error Client::Command(const Context& ctx, const std::string& key, const std::string& session,
                      const std::string& command) {
  std::optional<std::string> action = CommandAction(command);
  if (!action) return Errorf("%q is not a command the zevra sends", command);
  return do_(ctx, "POST", "/Sessions/" + http::PathEscape(session) + "/Playing/" + *action, key);
}

// Returns whether the settings were changed, the acceleration type found before, and an error.
// False with an empty Error means that another choice was already in place and was left alone.
std::tuple<bool, std::string, Error> Client::UseVAAPI(const Context& ctx, const std::string& key,
                                                      const std::string& device) {
  Result<Answer> answer = exchange(ctx, "GET", "/System/Configuration/encoding", key, std::nullopt);
  if (!answer.ok()) return {false, "", answer.error()};
  // A cut answer has an empty body and would otherwise be reported below as missing settings.
  if (answer->cut) return {false, "", Errorf("Jellyfin's answer could not be read: it is larger than 4 MiB")};
  json::Value conf = nullptr;
  if (!answer->body.empty()) {
    Result<json::Value> parsed = json::Parse(answer->body);
    if (!parsed.ok()) {
      return {false, "", Error::Wrap("Jellyfin's answer could not be read: " + parsed.error().message(), parsed.error())};
    }
    conf = std::move(*parsed);
  }
  // Reached by an empty body as well as by a literal null, since conf starts out as null.
  if (conf.is_null()) return {false, "", Errorf("Jellyfin gave no encoding settings")};
  if (!conf.is_object()) {
    return {false, "", Errorf("Jellyfin's answer could not be read: the encoding settings are not an object")};
  }
  json::Object& o = conf.as_object();
  std::string previous;
  if (const json::Value* had = o.if_contains("HardwareAccelerationType"); had != nullptr && !had->is_null()) {
    // A choice the administrator made stays untouched.
    if (!had->is_string()) return {false, *json::Marshal(*had), Error()};
    previous = std::string(had->as_string());
    // Missing, null, empty and "none" in any letter case count as no choice. A value such as "qsv"
    // is returned as it stands and nothing is sent.
    if (!previous.empty() && lower(previous) != "none") return {false, previous, Error()};
  }
  // The fields are set in the object that was read, so all other encoding settings go back with
  // the values Jellyfin gave. Sending these four alone would lose them.
  o["HardwareAccelerationType"] = "vaapi";
  o["VaapiDevice"] = json::Value(device);
  o["EnableHardwareEncoding"] = true;
  json::Array codecs;
  for (const std::string& c : HardwareDecode) codecs.emplace_back(c);
  o["HardwareDecodingCodecs"] = std::move(codecs);
  Result<std::string> body = json::Marshal(conf);
  if (!body.ok()) return {false, previous, body.error()};
  // Nothing has been changed on the server until this request succeeds; a failure still reports
  // the earlier value.
  if (Error err = do_(ctx, "POST", "/System/Configuration/encoding", key, *body); !err.ok()) {
    return {false, previous, err};
  }
  return {true, previous, Error()};
}

}  // namespace zevra::jellyfin

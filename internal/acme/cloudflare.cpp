#include "internal/acme/cloudflare.h"

#include <memory>
#include <optional>

#include "internal/base/crypto/crypto.h"
#include "internal/base/format/format.h"
#include "internal/base/http/client.h"
#include "internal/base/http/header.h"
#include "internal/base/http/message.h"
#include "internal/base/http/url.h"
#include "internal/base/json/value.h"
#include "internal/base/net/net.h"

namespace zevra::acme {

using base::format::Errorf;
namespace http = base::http;

namespace {

struct cfMessage {
  std::string Message;
  void JsonFields(base::json::Fields& f) { f("message", Message); }
};

struct cfResponse {
  bool Success = false;
  std::vector<cfMessage> Errors;
  base::json::Raw Result_;
  void JsonFields(base::json::Fields& f) {
    f("success", Success);
    f("errors", Errors);
    f("result", Result_);
  }
};

struct cfZone {
  std::string ID, Name;
  void JsonFields(base::json::Fields& f) {
    f("id", ID);
    f("name", Name);
  }
};

struct cfRecord {
  std::string ID, Content;
  void JsonFields(base::json::Fields& f) {
    f("id", ID);
    f("content", Content);
  }
};

std::string trimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// DNS over TCP (RFC 1035 4.2.2 and 7766): one question, the answer read whole.
Result<std::string> encodeQuery(uint16_t id, const std::string& name) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (const std::string& label : split(n, '.')) {
    if (label.empty() || label.size() > 63) return Errorf("%q is not a DNS name", name);
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string("\x00\x00\x10\x00\x01", 5);  // TXT, IN
  return q;
}

// Skips a possibly compressed name at off.
bool skipName(const std::string& m, size_t& off) {
  while (off < m.size()) {
    const auto len = static_cast<unsigned char>(m[off]);
    if (len == 0) {
      ++off;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      off += 2;
      return off <= m.size();
    }
    off += 1 + len;
  }
  return false;
}

uint16_t u16(const std::string& m, size_t off) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[off]) << 8) | static_cast<unsigned char>(m[off + 1]));
}

Result<std::vector<std::string>> decodeTXT(const std::string& m, uint16_t id) {
  const Error bad = Error::New("the DNS answer is malformed");
  if (m.size() < 12 || u16(m, 0) != id) return bad;
  const int rcode = m[3] & 0x0f;
  if (rcode != 0) return Errorf("the DNS server answered with code %d", rcode);
  const uint16_t qd = u16(m, 4), an = u16(m, 6);
  size_t off = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!skipName(m, off) || off + 4 > m.size()) return bad;
    off += 4;
  }
  std::vector<std::string> out;
  for (uint16_t i = 0; i < an; ++i) {
    if (!skipName(m, off) || off + 10 > m.size()) return bad;
    const uint16_t type = u16(m, off);
    const uint16_t rdlen = u16(m, off + 8);
    off += 10;
    if (off + rdlen > m.size()) return bad;
    if (type == 16) {
      std::string joined;
      for (size_t p = off; p < off + rdlen;) {
        const auto len = static_cast<unsigned char>(m[p]);
        if (p + 1 + len > off + rdlen) return bad;
        joined.append(m, p + 1, len);
        p += 1 + len;
      }
      out.push_back(std::move(joined));
    }
    off += rdlen;
  }
  return out;
}

Error readFull(base::net::Conn& c, char* buf, size_t len) {
  for (size_t got = 0; got < len;) {
    ZEVRA_ASSIGN_OR_RETURN(size_t n, c.Read(buf + got, len - got));
    got += n;
  }
  return Error();
}

}  // namespace

Result<std::vector<std::string>> LookupTXT(const Context& ctx, const std::string& server, const std::string& name) {
  // Each lookup gets a few seconds of the caller's window, so a resolver
  // that takes the connection and says nothing is asked again later.
  auto [lctx, cancel] = base::context::WithTimeout(ctx, 5 * base::time::kSecond);
  struct canceller {
    base::context::CancelFunc& f;
    ~canceller() { f(); }
  } guard{cancel};
  const std::string rnd = base::crypto::RandomBytes(2);
  const uint16_t id = static_cast<uint16_t>((static_cast<unsigned char>(rnd[0]) << 8) | static_cast<unsigned char>(rnd[1]));
  ZEVRA_ASSIGN_OR_RETURN(std::string q, encodeQuery(id, name));
  ZEVRA_ASSIGN_OR_RETURN(base::net::Conn c, base::net::DialContext(lctx, "tcp", server));
  c.SetDeadline(base::time::SystemClock().Steady() + 5 * base::time::kSecond);
  std::string framed;
  framed += static_cast<char>(q.size() >> 8);
  framed += static_cast<char>(q.size() & 0xff);
  framed += q;
  if (Result<size_t> w = c.Write(framed); !w.ok()) return w.error();
  char len[2];
  ZEVRA_RETURN_IF_ERROR(readFull(c, len, 2));
  std::string m(u16(std::string(len, 2), 0), '\0');
  ZEVRA_RETURN_IF_ERROR(readFull(c, m.data(), m.size()));
  return decodeTXT(m, id);
}

template <class T>
Error Cloudflare::call(const Context& ctx, const std::string& method, const std::string& path, const std::string* body,
                       T* result) {
  std::unique_ptr<http::Client> fresh;
  http::Client* c = HTTP;
  if (c == nullptr) {
    fresh = std::make_unique<http::Client>();
    fresh->timeout = 30 * base::time::kSecond;
    c = fresh.get();
  }
  const std::string base = API.empty() ? std::string(kCloudflareAPI) : API;
  ZEVRA_ASSIGN_OR_RETURN(http::Request req,
                         http::NewRequest(ctx, method, base + path, body ? http::Body::FromString(*body) : http::Body()));
  req.header.Set("Authorization", "Bearer " + Token);
  req.header.Set("Content-Type", "application/json");
  ZEVRA_ASSIGN_OR_RETURN(http::Response resp, c->Do(req));
  Result<std::string> text = resp.body.ReadAll(1 << 20);
  (void)resp.body.Close();
  cfResponse env;
  if (!text.ok() || !base::json::Unmarshal(*text, env).ok()) return Errorf("Cloudflare answered %s", resp.status);
  if (!env.Success) {
    std::string msgs;
    for (const cfMessage& m : env.Errors) msgs += (msgs.empty() ? "" : "; ") + m.Message;
    if (env.Errors.empty()) msgs = resp.status;
    return Errorf("Cloudflare: %s", msgs);
  }
  if (result != nullptr) return base::json::Unmarshal(env.Result_.text(), *result);
  return Error();
}

Result<ZoneRef> Cloudflare::Zone(const Context& ctx, const std::string& name) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  const std::vector<std::string> labels = split(n, '.');
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    std::string candidate;
    for (size_t j = i; j < labels.size(); ++j) candidate += (j == i ? "" : ".") + labels[j];
    std::vector<cfZone> zones;
    ZEVRA_RETURN_IF_ERROR(call(ctx, "GET", "/zones?name=" + http::QueryEscape(candidate), nullptr, &zones));
    if (!zones.empty()) return ZoneRef{zones[0].ID, zones[0].Name};
  }
  return Errorf("the token sees no zone that %s is in", name);
}

Error Cloudflare::Present(const Context& ctx, const std::string& name, const std::string& value) {
  std::string domain = name;
  if (domain.rfind("_acme-challenge.", 0) == 0) domain.erase(0, 16);
  ZEVRA_ASSIGN_OR_RETURN(ZoneRef zone, Zone(ctx, domain));
  std::vector<cfRecord> records;
  ZEVRA_RETURN_IF_ERROR(call(ctx, "GET",
                             "/zones/" + zone.ID + "/dns_records?type=TXT&name=" + http::QueryEscape(name), nullptr,
                             &records));
  std::string id;
  for (const cfRecord& r : records) {
    if (trimQuotes(r.Content) == value) id = r.ID;
  }
  if (id.empty()) {
    const std::string body = R"({"content":)" + base::json::Quote(value) + R"(,"name":)" + base::json::Quote(name) +
                             R"(,"ttl":60,"type":"TXT"})";
    cfRecord made;
    ZEVRA_RETURN_IF_ERROR(call(ctx, "POST", "/zones/" + zone.ID + "/dns_records", &body, &made));
    id = made.ID;
  }
  ids[name + " " + value] = zone.ID + "/" + id;
  Error seen = Visible ? Visible(ctx, name, value) : resolversAnswer(ctx, name, value);
  if (!seen.ok()) {
    (void)CleanUp(base::context::WithoutCancel(ctx), name, value);
    return seen;
  }
  return Error();
}

Error Cloudflare::CleanUp(const Context& ctx, const std::string& name, const std::string& value) {
  auto it = ids.find(name + " " + value);
  if (it == ids.end()) return Error();
  const std::string entry = it->second;
  ids.erase(it);
  const size_t slash = entry.find('/');
  return call<cfRecord>(ctx, "DELETE", "/zones/" + entry.substr(0, slash) + "/dns_records/" + entry.substr(slash + 1),
                        nullptr, nullptr);
}

Error Cloudflare::resolversAnswer(const Context& ctx, const std::string& name, const std::string& value) {
  base::context::Scoped wctx(base::context::WithTimeout(ctx, Window));
  auto shows = [&](const std::string& server) {
    Result<std::vector<std::string>> txt = LookupTXT(wctx, server, name);
    if (!txt.ok()) return false;
    for (const std::string& t : *txt) {
      if (t == value) return true;
    }
    return false;
  };
  for (;;) {
    bool all = true;
    for (const std::string& server : Resolvers) {
      if (!shows(server)) {
        all = false;
        break;
      }
    }
    if (all) return Error();
    if (!base::context::Sleep(wctx, Interval)) break;
  }
  if (ctx.Done()) return ctx.Err();
  return Error::New("the record did not show in Cloudflare's and Google's resolvers in three minutes");
}

}  // namespace zevra::acme

/*
 * Tests the dns-01 solver against servers on loopback: one HTTP server playing the provider's API
 * and small DNS servers speaking TCP. The CloudflareTest cases replace Visible with a function
 * that notes its arguments and returns visible_, so they ask no DNS at all and judge the solver by
 * the requests the API logged. The Resolvers cases that wait for a record call resolversAnswer
 * directly, with addresses and pace shortened to suit a test. The servers work on threads of their
 * own, so their logs are read under a mutex.
 */
#include "internal/acme/cloudflare.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/http/header.h"
#include "internal/base/http/message.h"
#include "internal/base/http/url.h"
#include "internal/base/net/net.h"
#include "internal/testsupport/loopback_web.h"

namespace zevra::acme {
namespace {

namespace http = base::http;

// serve expects it in the Authorization header of each request; RefusalTexts searches the error
// texts for it, where it must not turn up.
constexpr const char* kToken = "tok-very-secret-123";

// Cloudflare's API in miniature: zones, TXT records, and every request
// written down as "METHOD path?query".
class API {
 public:
  API() : web_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}
  // Carries the path prefix that serve cuts off again, so the solver's base URL has the same shape
  // as kCloudflareAPI.
  std::string Base() const { return web_.URL("/client/v4"); }

  // Held for the whole of serve, so requests are handled one at a time and a test that takes it
  // sees no half-made change.
  std::mutex mu;
  std::map<std::string, std::string> zones = {{"example.org", "z1"}};
  struct Record {
    std::string id, zone, name, content;
  };
  std::vector<Record> records;
  std::vector<std::string> log;
  std::vector<std::string> bodies;
  // Wrong headers are only noted here, on the server's side; TearDown turns them into a test
  // failure.
  std::vector<std::string> faults;
  std::string refuse;  // a whole answer given to every call, when set
  int refuse_status = 403;

 private:
  static void answer(http::ResponseWriter& w, int status, const std::string& body) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    // "/client/v4/zones" becomes "/zones". The path must be at least as long as the prefix, since
    // substr throws beyond the end.
    std::string path = r.url.path.substr(std::string("/client/v4").size());
    // The query is logged raw, so expectations on the log also fix the order of its parameters and
    // their escaping.
    log.push_back(r.method + " " + path + (r.url.raw_query.empty() ? "" : "?" + r.url.raw_query));
    if (r.header.Get("Authorization") != std::string("Bearer ") + kToken) faults.push_back("authorization");
    if (r.header.Get("Content-Type") != "application/json") faults.push_back("content type on " + r.method);
    Result<std::string> body = r.body.ReadAll();
    if (body.ok() && !body->empty()) bodies.push_back(*body);
    // Comes after the logging and the header checks, so a refused request is still written down
    // and examined.
    if (!refuse.empty()) return answer(w, refuse_status, refuse);
    auto [q, qerr] = http::ParseQuery(r.url.raw_query);
    if (path == "/zones") {
      auto it = zones.find(q.Get("name"));
      // An unknown zone is a success with an empty list, not a 404; the solver has to take that as
      // "try the next shorter name".
      return answer(w, 200,
                    it == zones.end() ? R"({"success":true,"errors":[],"result":[]})"
                                      : R"({"success":true,"errors":[],"result":[{"id":")" + it->second +
                                            R"(","name":")" + it->first + R"("}]})");
    }
    const std::string prefix = "/zones/z1/dns_records";
    if (path == prefix && r.method == "GET") {
      std::string list;
      for (const Record& rec : records) {
        if (rec.name != q.Get("name")) continue;
        // Quote escapes the content, so a stored value that has quotation marks of its own arrives
        // with them intact.
        list += (list.empty() ? "" : ",") + std::string(R"({"id":")") + rec.id + R"(","content":)" +
                base::json::Quote(rec.content) + "}";
      }
      return answer(w, 200, R"({"success":true,"errors":[],"result":[)" + list + "]}");
    }
    if (path == prefix && r.method == "POST") {
      // The first record posted to an empty list gets "r1", the id the tests look for in the
      // DELETE line.
      const std::string id = "r" + std::to_string(records.size() + 1);
      // The content kept is the whole JSON body and the name is "?", so a later GET by name does
      // not list this record. A CleanUp that deletes it must have the id from Present.
      records.push_back({id, "z1", "?", *body});
      return answer(w, 200, R"({"success":true,"errors":[],"result":{"id":")" + id + R"("}})");
    }
    if (path.rfind(prefix + "/", 0) == 0 && r.method == "DELETE") {
      const std::string id = path.substr(prefix.size() + 1);
      std::erase_if(records, [&](const Record& rec) { return rec.id == id; });
      return answer(w, 200, R"({"success":true,"errors":[],"result":{"id":")" + id + R"("}})");
    }
    answer(w, 404, R"({"success":false,"errors":[{"message":"no route"}]})");
  }
  // Declared last, so it is built after the members serve uses and destroyed before them.
  testsupport::LoopbackWeb web_;
};

// A DNS server on loopback TCP that answers TXT questions; the value shows
// from a given query on, so a record can appear while it is asked for.
class DNSStub {
 public:
  // order is the caller's and must outlive the stub; several stubs may share it. strings are the
  // parts of one TXT record, and from_query = 1 shows it from the first question on.
  DNSStub(std::vector<std::string>* order, std::string label, std::vector<std::string> strings, int from_query = 1)
      : order_(order), label_(std::move(label)), strings_(std::move(strings)), from_(from_query) {
    ln_ = *base::net::Listen("tcp", "127.0.0.1:0");
    addr_ = ln_.Address().String();
    // Started last, once the listener and its address are in place.
    thread_ = std::thread([this] { loop(); });
  }
  // loop ends only when Accept fails, so the listener is closed before the join. Destroying a
  // std::thread that is still joinable would terminate the program.
  ~DNSStub() {
    (void)ln_.Close();
    thread_.join();
  }
  const std::string& Addr() const { return addr_; }
  // One for all stubs rather than one each, because they append to the same order vector.
  static std::mutex mu;

 private:
  void loop() {
    for (;;) {
      Result<base::net::Conn> c = ln_.Accept();
      if (!c.ok()) return;
      // DNS over TCP puts a two-byte length, high byte first, before each message: 0x01 0x2c is
      // 300. The casts to unsigned char keep bytes above 0x7f from turning negative.
      char len[2];
      if (!read(*c, len, 2).ok()) continue;
      std::string q(static_cast<size_t>((static_cast<unsigned char>(len[0]) << 8) | static_cast<unsigned char>(len[1])),
                    '\0');
      if (!read(*c, q.data(), q.size()).ok()) continue;
      int n;
      {
        std::lock_guard<std::mutex> lock(mu);
        order_->push_back(label_);
        n = ++asked_;
      }
      // With from_ = 3 the first two questions get an answer without records and the third gets
      // the value.
      const bool show = n >= from_;
      // The 12-byte DNS header: the question's id, the flags, one question, one or no answer, and
      // two zero counts; then the question is echoed from byte 12 on. Lengths are given explicitly
      // because a zero byte would end a plain literal.
      std::string a = q.substr(0, 2) + std::string("\x81\x80\x00\x01\x00", 5) + (show ? "\x01" : std::string(1, '\0')) +
                      std::string(4, '\0') + q.substr(12);
      if (show) {
        std::string rdata;
        // Each string goes behind a byte with its length, so it may hold at most 255 bytes. "abc"
        // and "def" make 8 bytes of data.
        for (const std::string& s : strings_) rdata += static_cast<char>(s.size()) + s;
        // The record's name is a pointer to offset 12, where the echoed question starts; type TXT,
        // class IN and a TTL of 60 s follow.
        a += std::string("\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x3c", 10);
        a += static_cast<char>(rdata.size() >> 8);
        a += static_cast<char>(rdata.size() & 0xff);
        a += rdata;
      }
      std::string framed;
      framed += static_cast<char>(a.size() >> 8);
      framed += static_cast<char>(a.size() & 0xff);
      (void)c->Write(framed + a);
    }
  }
  // Repeats until len bytes are there, since one Read on a TCP stream may give fewer.
  static Error read(base::net::Conn& c, char* buf, size_t len) {
    for (size_t got = 0; got < len;) {
      ZEVRA_ASSIGN_OR_RETURN(size_t n, c.Read(buf + got, len - got));
      got += n;
    }
    return Error();
  }
  std::vector<std::string>* order_;
  std::string label_;
  std::vector<std::string> strings_;
  int from_;
  int asked_ = 0;
  base::net::Listener ln_;
  std::string addr_;
  std::thread thread_;
};
std::mutex DNSStub::mu;

class CloudflareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cf_.Token = kToken;
    cf_.API = api_.Base();
    // visible_ is read at each call, so a test can set it after SetUp; left alone it is a success.
    cf_.Visible = [this](const Context&, const std::string& name, const std::string& value) {
      checks_.push_back(name + " " + value);
      return visible_;
    };
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(api_.mu);
    // front() is evaluated only when the expectation fails, so it never runs on an empty list.
    EXPECT_TRUE(api_.faults.empty()) << api_.faults.front();
  }
  // A copy, so that the caller can compare it without holding the lock.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(api_.mu);
    return api_.log;
  }
  API api_;
  Cloudflare cf_;
  Context ctx_;
  std::vector<std::string> checks_;
  Error visible_;
};

// The trailing dot is dropped, then one label at a time is cut from the left until a zone is
// found.
TEST_F(CloudflareTest, ZoneAsksTheLongestCandidateFirst) {
  Result<ZoneRef> z = cf_.Zone(ctx_, "a.b.example.org.");
  ASSERT_TRUE(z.ok()) << z.error().message();
  EXPECT_EQ(z->ID, "z1");
  EXPECT_EQ(z->Name, "example.org");
  EXPECT_EQ(log(), (std::vector<std::string>{"GET /zones?name=a.b.example.org", "GET /zones?name=b.example.org",
                                             "GET /zones?name=example.org"}));

  // "home.example.net" adds two questions, itself and "example.net", to the three above, which
  // makes five.
  for (const char* name : {"org", "home.example.net"}) {
    SCOPED_TRACE(name);
    Result<ZoneRef> none = cf_.Zone(ctx_, name);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), std::string("the token sees no zone that ") + name + " is in");
  }
  EXPECT_EQ(log().size(), 5u);  // "org" alone is never asked
}

TEST_F(CloudflareTest, PresentPublishesAndCleanUpDeletes) {
  const std::string name = "_acme-challenge.home.example.org";
  ASSERT_TRUE(cf_.Present(ctx_, name, "v1").ok());
  EXPECT_EQ(checks_, std::vector<std::string>{name + " v1"});
  {
    std::lock_guard<std::mutex> lock(api_.mu);
    ASSERT_EQ(api_.records.size(), 1u);
    EXPECT_EQ(api_.bodies.back(), R"({"content":"v1","name":"_acme-challenge.home.example.org","ttl":60,"type":"TXT"})");
  }
  // Cleaning up a name that was never presented succeeds without a request: the log below ends
  // with GET, POST and a single DELETE.
  EXPECT_TRUE(cf_.CleanUp(ctx_, "_acme-challenge.other.example.org", "v1").ok());
  EXPECT_TRUE(cf_.CleanUp(ctx_, name, "v1").ok());
  EXPECT_TRUE(cf_.CleanUp(ctx_, name, "v1").ok());  // nothing left to delete
  const std::vector<std::string> l = log();
  EXPECT_EQ(l[l.size() - 3], "GET /zones/z1/dns_records?type=TXT&name=_acme-challenge.home.example.org");
  EXPECT_EQ(l[l.size() - 2], "POST /zones/z1/dns_records");
  EXPECT_EQ(l.back(), "DELETE /zones/z1/dns_records/r1");
  std::lock_guard<std::mutex> lock(api_.mu);
  EXPECT_TRUE(api_.records.empty());
}

// A record whose content is the value in quotation marks counts as the value: nothing is posted,
// and CleanUp deletes that one, not the other record of the same name.
TEST_F(CloudflareTest, AnExistingRecordIsAdoptedAndDeleted) {
  const std::string name = "_acme-challenge.home.example.org";
  api_.records = {{"old", "z1", name, "other"}, {"quoted", "z1", name, "\"v1\""}};
  ASSERT_TRUE(cf_.Present(ctx_, name, "v1").ok());
  for (const std::string& line : log()) EXPECT_EQ(line.rfind("POST", 0), std::string::npos);
  ASSERT_TRUE(cf_.CleanUp(ctx_, name, "v1").ok());
  EXPECT_EQ(log().back(), "DELETE /zones/z1/dns_records/quoted");
}

// The record is already posted when the check fails, so Present has to delete it itself and still
// return the check's error.
TEST_F(CloudflareTest, AFailedCheckDeletesTheRecordItMade) {
  visible_ = Error::New("not seen");
  Error err = cf_.Present(ctx_, "_acme-challenge.home.example.org", "v1");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "not seen");
  EXPECT_EQ(log().back(), "DELETE /zones/z1/dns_records/r1");
}

TEST_F(CloudflareTest, RefusalTexts) {
  struct Case {
    std::string answer;
    int status;
    std::string want;
  };
  // In turn: no messages, so the status is told; several messages, joined by "; "; a body that is
  // not JSON; and a result of the wrong type, where an empty want asks only for some error.
  const std::vector<Case> cases = {
      {R"({"success":false,"errors":[]})", 403, "Cloudflare: 403 Forbidden"},
      {R"({"success":false,"errors":[{"message":"bad token"},{"message":"no zone"}]})", 400,
       "Cloudflare: bad token; no zone"},
      {"<html>gateway</html>", 502, "Cloudflare answered 502 Bad Gateway"},
      {R"({"success":true,"result":"not a list"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    api_.refuse = c.answer;
    api_.refuse_status = c.status;
    Result<ZoneRef> z = cf_.Zone(ctx_, "home.example.org");
    ASSERT_FALSE(z.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(z.error().message(), c.want);
    }
    EXPECT_EQ(z.error().message().find(kToken), std::string::npos);
  }
}

// Each round starts again at the first resolver. The second shows the value at its third question,
// so three rounds of two questions are made.
TEST(Resolvers, BothMustAnswerFirstOneFirst) {
  std::vector<std::string> order;
  // The value is split over two strings, which the check joins.
  DNSStub first(&order, "first", {"abc", "def"});
  DNSStub second(&order, "second", {"abcdef"}, 3);
  Cloudflare cf;
  cf.Resolvers = {first.Addr(), second.Addr()};
  cf.Interval = base::time::kMillisecond;
  Error err = cf.resolversAnswer(Context(), "_acme-challenge.home.example.org", "abcdef");
  ASSERT_TRUE(err.ok()) << err.message();
  std::lock_guard<std::mutex> lock(DNSStub::mu);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second", "first", "second"}));
}

// The first resolver has a record, but with another value, which must not pass. The error text is
// fixed and says three minutes even with a window of 50 ms.
TEST(Resolvers, ARecordThatNeverShows) {
  std::vector<std::string> order;
  DNSStub first(&order, "first", {"other"});
  DNSStub second(&order, "second", {"abcdef"});
  Cloudflare cf;
  cf.Resolvers = {first.Addr(), second.Addr()};
  cf.Interval = base::time::kMillisecond;
  cf.Window = 50 * base::time::kMillisecond;
  Error err = cf.resolversAnswer(Context(), "_acme-challenge.home.example.org", "abcdef");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "the record did not show in Cloudflare's and Google's resolvers in three minutes");
  std::lock_guard<std::mutex> lock(DNSStub::mu);
  for (const std::string& who : order) EXPECT_EQ(who, "first");  // the second is asked only after the first shows it
}

// The 180 s agree with the "three minutes" of the error text.
TEST(Resolvers, DefaultsAreThePublicOnes) {
  Cloudflare cf;
  EXPECT_EQ(cf.Resolvers, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));
  EXPECT_EQ(cf.Window, 180 * base::time::kSecond);
}

}  // namespace
}  // namespace zevra::acme

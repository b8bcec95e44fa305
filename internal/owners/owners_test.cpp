/*
 * Exercises parsing, range search, gzip loading, the download cycle and name shortening. Parser
 * tests read text from memory, while the keeper tests send real HTTP requests to a loopback server
 * and write into a temporary directory. serve() sets the server's next answers, and later steps of
 * a test build on the files and state left by earlier ones. Times are passed in as offsets from
 * t0_, so waits of a day or a week are tested without sleeping.
 */
#include "internal/owners/owners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/time/time.h"
#include "internal/testsupport/loopback_web.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::owners {
namespace {

namespace http = base::http;
using base::net::IP;
using base::time::kHour;

// Goes through a real file because zlib's gz functions write to files; the bytes read back are
// what a server would send.
std::string gzip(const std::string& text) {
  testsupport::TempDir dir("owners-gz");
  const std::string path = dir.File("t.gz");
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
  return *base::fs::ReadFile(path);
}

// Text and position sit behind shared pointers, so copies of the source advance together. Once the
// text is used up n is 0, which means the end.
Result<std::shared_ptr<const Table>> parse(const std::string& text) {
  auto t = std::make_shared<std::string>(text);
  auto pos = std::make_shared<size_t>(0);
  return Parse([t, pos](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, t->size() - *pos);
    std::copy_n(t->data() + *pos, n, buf);
    *pos += n;
    return n;
  });
}

std::optional<Owner> at(const Table& t, const char* addr) {
  std::optional<IP> ip = IP::Parse(addr);
  // A mistyped address fails the test, then goes on as an invalid IP that Lookup answers with
  // nothing.
  EXPECT_TRUE(ip.has_value()) << addr;
  return t.Lookup(ip.value_or(IP()));
}

const char* const kTable =
    "1.0.0.0\t1.0.0.255\t64501\tUS\tACME-NET\n"
    "1.0.1.0\t1.0.1.255\t0\tNone\tNot routed\n"
    "1.0.2.0\t1.0.2.255\t64502\tNL\n"
    "1.0.4.0\t1.0.3.255\t64503\tNL\tBackwards\n"
    "1.0.5.0\t2001:db8::\t64504\tNL\tMixed\n"
    "9.9.9.0\t9.9.9.255\t64505\tNone\tNo country\r\n"
    "8.8.8.0\t8.8.8.255\t64506\tUSA\tThree letters\textra\n"
    "2001:db8::\t2001:db8::ffff\t64507\tDE\tSix GmbH\n"
    "1.0.6.0\t1.0.6.255\t64501\tUS\tACME-NET\n"
    "not an address\t1.0.7.0\t64508\tUS\tBad\n";

TEST(Parse, SkipsWhatIsNotARoutedRangeOfOneFamily) {
  auto t = parse(kTable);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->Len(), 5u);
  EXPECT_EQ(at(**t, "1.0.0.9"), (Owner{64501, "ACME-NET", "US"}));
  EXPECT_EQ(at(**t, "1.0.6.1"), (Owner{64501, "ACME-NET", "US"}));
  EXPECT_FALSE(at(**t, "1.0.1.1").has_value());  // AS 0
  EXPECT_FALSE(at(**t, "1.0.2.1").has_value());  // four fields
  EXPECT_FALSE(at(**t, "1.0.4.1").has_value());  // last below first
  EXPECT_FALSE(at(**t, "1.0.5.1").has_value());  // two families
  EXPECT_EQ(at(**t, "9.9.9.9")->Country, "");
  // This line ends in CR LF, and the carriage return must not stay in the name.
  EXPECT_EQ(at(**t, "9.9.9.9")->Name, "No country");
  EXPECT_EQ(at(**t, "8.8.8.8")->Country, "");
  EXPECT_EQ(at(**t, "2001:db8::10")->Name, "Six GmbH");

  // One line has AS number 0 and the other a single field, so nothing is left and Parse fails.
  auto none = parse("1.0.1.0\t1.0.1.255\t0\tNone\tNot routed\n# x\n");
  EXPECT_EQ(none.error().message(), "the owner list has no ranges in it");
}

TEST(Lookup, TheEndsOfARangeAndJustOutside) {
  auto t = parse(
      "1.0.0.0\t1.0.0.255\t64501\tUS\tACME-NET\n"
      "255.255.255.0\t255.255.255.255\t64502\tUS\tTop\n"
      "2001:db8::\t2001:db8::ff\t64503\tDE\tSix\n");
  ASSERT_TRUE(t.ok());
  struct Case {
    const char* addr;
    uint32_t want;  // 0: none
  };
  // Covers both ends of a range and the addresses one step outside. The second range ends at the
  // largest 32-bit value, and the address below 2001:db8:: differs from it in both 64-bit halves.
  const std::vector<Case> cases = {
      {"1.0.0.0", 64501},       {"1.0.0.255", 64501},     {"0.255.255.255", 0},  {"1.0.1.0", 0},
      {"::ffff:1.0.0.7", 64501}, {"1.0.0.7", 64501},       {"255.255.255.255", 64502},
      {"2001:db8::", 64503},    {"2001:db8::ff", 64503},  {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", 0},
      {"2001:db8::100", 0},     {"::", 0},
  };
  for (const Case& c : cases) {
    std::optional<Owner> o = at(**t, c.addr);
    EXPECT_EQ(o ? o->ASN : 0, c.want) << c.addr;
  }
  EXPECT_FALSE((*t)->Lookup(IP()).has_value());
}

TEST(Load, GzipOnly) {
  testsupport::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before Load
  // opens it.
  std::ofstream(dir.File("plain")) << kTable;
  auto plain = Load(dir.File("plain"));
  EXPECT_EQ(plain.error().message(), "the owner list is not a gzip file: gzip: invalid header");
  std::ofstream(dir.File("t.gz"), std::ios::binary) << gzip(kTable);
  auto t = Load(dir.File("t.gz"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->Len(), 5u);
  // Damaged compressed data is an error, not a short table.
  std::string gz = gzip(std::string(kTable) + std::string(100000, '#'));
  // The first half still has the gzip header, so the failure must come from reading the data.
  std::ofstream(dir.File("cut.gz"), std::ios::binary) << gz.substr(0, gz.size() / 2);
  EXPECT_FALSE(Load(dir.File("cut.gz")).ok());
  // Open relies on this to tell a first start from a damaged table.
  EXPECT_TRUE(base::fs::IsNotExist(Load(dir.File("absent.gz")).error()));
}

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state file's times carry the machine's local offset.
    setenv("TZ", "Europe/Amsterdam", 1);
    zevra::base::time::ReloadLocalZone();
    keeper_.Dir = dir_.File("owners");
    keeper_.URL = web_.URL("/ip2asn.tsv.gz");
    keeper_.Client = &client_;
  }

  // Takes the lock because the handler reads these fields under it. An empty etag turns off the
  // server's 304 for a matching validator.
  void serve(int status, std::string body, std::string etag = "") {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    etag_ = std::move(etag);
  }

  std::string state() { return base::fs::ReadFile(dir_.File("owners/ip2asn.json")).value_or(""); }
  int mode(const std::string& name) {
    struct stat st {};
    // -1 matches no real mode, so a missing file fails the comparison.
    if (::stat(dir_.File("owners/" + name).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  }

  // Declared before web_, so the fields the handler uses exist before the server starts and
  // outlive it.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string etag_;
  testsupport::TempDir dir_;
  testsupport::LoopbackWeb web_{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!etag_.empty()) w.header().Set("ETag", etag_);
    // Checked before status_, so a repeated request with the same validator gets a 304 without
    // another serve().
    if (!etag_.empty() && r.header.Get("If-None-Match") == etag_) {
      w.WriteHeader(304);
      return;
    }
    w.WriteHeader(status_);
    (void)w.Write(body_);
  }};
  http::Client client_;
  Keeper keeper_;
  const Time t0_ = base::time::DateUTC(2026, 12, 14, 11, 0, 0);
};

TEST_F(KeeperTest, ADownloadReplacesTheTableOnlyWhenItLoads) {
  ASSERT_TRUE(keeper_.Open().ok());
  EXPECT_TRUE(keeper_.Due(t0_));
  serve(200, gzip(kTable), "\"t1\"");
  ASSERT_TRUE(keeper_.Fetch(base::context::Background(), t0_).ok());
  EXPECT_EQ(keeper_.Lookup(*IP::Parse("1.0.0.1"))->ASN, 64501u);
  EXPECT_EQ(web_.Seen().at(0).Get("User-Agent"), "zevra-owners/1");
  // There was no table yet, so the request carried no validator.
  EXPECT_FALSE(web_.Seen().at(0).Has("If-None-Match"));
  State st = keeper_.Now();
  EXPECT_EQ(st.ETag, "\"t1\"");
  EXPECT_EQ(st.Ranges, 5);
  EXPECT_EQ(mode("ip2asn.json"), 0640);
  EXPECT_EQ(mode("ip2asn.tsv.gz"), 0640);
  // The empty modified and last_error are left out, and 11:00 UTC is written as 12:00 at
  // Amsterdam's winter offset.
  EXPECT_EQ(state(),
            "{\n  \"etag\": \"\\\"t1\\\"\",\n  \"last_try\": \"2026-12-14T12:00:00+01:00\",\n"
            "  \"last_ok\": \"2026-12-14T12:00:00+01:00\",\n  \"ranges\": 5\n}\n");
  EXPECT_FALSE(keeper_.Due(t0_.Add(6 * 24 * kHour)));
  // Exactly seven days already counts as due.
  EXPECT_TRUE(keeper_.Due(t0_.Add(7 * 24 * kHour)));

  // Not modified with a table: a success; the file stays.
  const std::string file = *base::fs::ReadFile(dir_.File("owners/ip2asn.tsv.gz"));
  ASSERT_TRUE(keeper_.Fetch(base::context::Background(), t0_.Add(kHour)).ok());
  EXPECT_EQ(web_.Seen().at(1).Get("If-None-Match"), "\"t1\"");
  EXPECT_EQ(keeper_.Now().LastOK, t0_.Add(kHour));
  EXPECT_EQ(*base::fs::ReadFile(dir_.File("owners/ip2asn.tsv.gz")), file);

  // A 200 that is not gzip: the old table stays, in use and on disk.
  serve(200, kTable, "\"t2\"");
  Error err = keeper_.Fetch(base::context::Background(), t0_.Add(2 * kHour));
  EXPECT_EQ(err.message(), "the owner list is not a gzip file: gzip: invalid header");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("owners/ip2asn.tsv.gz.new")));
  EXPECT_EQ(keeper_.Lookup(*IP::Parse("1.0.0.1"))->ASN, 64501u);
  EXPECT_EQ(*base::fs::ReadFile(dir_.File("owners/ip2asn.tsv.gz")), file);
  st = keeper_.Now();
  EXPECT_EQ(st.LastError, err.message());
  // The refused answer's tag must not be kept: sent next time, it would bring a 304 for a table
  // that was never stored.
  EXPECT_EQ(st.ETag, "\"t1\"");
  EXPECT_EQ(st.LastOK, t0_.Add(kHour));
  // A failed attempt is tried again a day after it, not a week.
  EXPECT_FALSE(keeper_.Due(t0_.Add(25 * kHour)));
  // The failed attempt was at hour 2, so the day ends at hour 26.
  EXPECT_TRUE(keeper_.Due(t0_.Add(26 * kHour)));

  // A new keeper starts from the files.
  Keeper again;
  again.Dir = keeper_.Dir;
  // Needs neither URL nor client, since Open reads just the files.
  ASSERT_TRUE(again.Open().ok());
  EXPECT_EQ(again.Lookup(*IP::Parse("2001:db8::1"))->ASN, 64507u);
  EXPECT_EQ(again.Now().LastError, err.message());
  EXPECT_EQ(again.Now().Ranges, 5);
}

TEST_F(KeeperTest, WithoutATableEveryDownloadIsUnconditional) {
  // Validators kept from a table that has since gone are not sent: a 304
  // would leave nothing to use.
  std::filesystem::create_directories(keeper_.Dir);
  // A state file with a tag and a count, but no table file beside it.
  std::ofstream(dir_.File("owners/ip2asn.json")) << R"({"etag": "\"t1\"", "ranges": 5})";
  ASSERT_TRUE(keeper_.Open().ok());
  EXPECT_EQ(keeper_.Now().ETag, "\"t1\"");
  // With no etag set the handler sends this 304 as a plain status, whatever the request holds.
  serve(304, "", "");
  Error err = keeper_.Fetch(base::context::Background(), t0_);
  EXPECT_EQ(err.message(), "HTTP 304");
  EXPECT_FALSE(web_.Seen().at(0).Has("If-None-Match"));
  EXPECT_FALSE(keeper_.Lookup(*IP::Parse("1.0.0.1")).has_value());
  EXPECT_FALSE(keeper_.Due(t0_.Add(23 * kHour)));
  EXPECT_TRUE(keeper_.Due(t0_.Add(24 * kHour)));
  // Valid gzip whose single line has AS number 0, so the failure comes from Parse rather than the
  // header check.
  serve(200, gzip("1.0.0.0\t1.0.0.255\t0\tUS\tNothing\n"));
  EXPECT_EQ(keeper_.Fetch(base::context::Background(), t0_).message(), "the owner list has no ranges in it");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("owners/ip2asn.tsv.gz.new")));
  // The rename comes after a successful load, so no table file has appeared.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("owners/ip2asn.tsv.gz")));
  serve(404, "gone");
  EXPECT_EQ(keeper_.Fetch(base::context::Background(), t0_).message(), "HTTP 404");
  // None of the three failures so far may count as a success, and the state file shows the zero
  // time.
  EXPECT_EQ(keeper_.Now().LastOK, Time());
  EXPECT_NE(state().find("\"last_ok\": \"0001-01-01T00:00:00Z\""), std::string::npos) << state();
  // The first good download loads the table and keeps its validators.
  serve(200, gzip(kTable), "\"t2\"");
  ASSERT_TRUE(keeper_.Fetch(base::context::Background(), t0_).ok());
  EXPECT_FALSE(web_.Seen().back().Has("If-None-Match"));
  EXPECT_EQ(keeper_.Now().ETag, "\"t2\"");
  EXPECT_EQ(keeper_.Now().Ranges, 5);
}

TEST_F(KeeperTest, ATableThatDoesNotLoadIsAnErrorOfOpen) {
  std::filesystem::create_directories(keeper_.Dir);
  // A file that exists but does not load is reported, unlike a missing one, and leaves the keeper
  // without a table.
  std::ofstream(dir_.File("owners/ip2asn.tsv.gz")) << "not gzip";
  Error err = keeper_.Open();
  EXPECT_EQ(err.message(), "the owner list is not a gzip file: gzip: invalid header");
  EXPECT_FALSE(keeper_.Lookup(*IP::Parse("1.0.0.1")).has_value());
}

TEST(Short, NamesAsPeopleReadThem) {
  struct Case {
    std::string name;
    uint32_t asn;
    std::string want;
  };
  // The less obvious results come from the order of steps: ABC is too short for title case, a
  // double space becomes one, and a name that already has small letters keeps its case.
  const std::vector<Case> cases = {
      {"ACME-NET", 64501, "Acme"},
      {"ACME - Acme Hosting, Inc.", 1, "Acme Hosting"},
      {"ACME-AS", 1, "Acme"},
      {"ACME-ASN", 1, "Acme"},
      {"ACME-AS-01", 1, "Acme As"},
      {"ABC-02", 1, "ABC"},
      {"Acme Hosting GmbH", 1, "Acme Hosting"},
      {"", 64500, "AS 64500"},
      {"  ACME -  ", 1, "Acme"},
      {"Acme Ltd,", 1, "Acme"},
      {"BIG  WIDE-NET", 1, "Big Wide"},
      {"TÜRK TELEKOM", 9121, "Türk Telekom"},
      {"ÖRNEK-NET", 1, "Örnek"},
      {"Türk Telekom", 9121, "Türk Telekom"},
      {"-AS", 7, "AS 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(Short(Owner{c.asn, c.name, ""}), c.want) << c.name;
}

}  // namespace
}  // namespace zevra::owners

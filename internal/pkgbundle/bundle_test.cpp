// The offline bundle format: crafted archives that Extract must refuse
// without writing outside its target, the description's checks and the
// Release fields.
#include "internal/pkgbundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkgbundle/testbundle.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::pkgbundle {
namespace {

using testing::Entry;
using testsupport::TempDir;

// Every path under dir, relative to it.
std::set<std::string> tree(const std::string& dir) {
  // The error_code overload keeps a missing dir from throwing: ec is set, the loop never runs and
  // the result is an empty set. A failure midway ends the listing the same way, with what was
  // found so far.
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), dir).string());
  }
  return out;
}

std::pair<Meta, Error> extractFile(const std::string& archive, const std::string& target) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  // The message differs from those the tests expect of Extract, so a missing archive cannot pass
  // for a refusal.
  if (fd < 0) return {Meta{}, Error::New("cannot open the test archive")};
  // The descriptor stays this function's to close, so the result is held until that is done.
  auto out = Extract(fd, target);
  ::close(fd);
  return out;
}

// A gzip stream whose tar header states a file of size bytes and carries
// none of them.
bool writeClaimedSize(const std::string& path, int64_t size) {
  // Starting from zeros leaves the unset fields empty and ends the text fields with a NUL.
  char header[512] = {};
  std::snprintf(header, 100, "%s", "repo/big");
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  // Eleven octal digits and the NUL fill the 12-byte size field. 1 GiB is 8 to the power of 10,
  // written 10000000000, so it just fits in eleven digits, as does one byte more.
  std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = '0';
  // Six bytes take in the NUL that ends the magic; the version after it is two digits with no NUL.
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  // The tar checksum is taken with its own field counted as eight spaces, so this must come before
  // the sum and after the other fields are set.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  // Six digits and a NUL cover seven of the eight bytes; the last keeps its space, which is the
  // customary form of this field.
  std::snprintf(header + 148, 8, "%06o", sum);
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format adds no framing of its own, so the unpacked stream is exactly the 512 bytes
  // built above. A tar writer would put its own header in front.
  archive_write_set_format_raw(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
  ok = ok && archive_write_data(a, header, sizeof header) == static_cast<la_ssize_t>(sizeof header);
  archive_entry_free(e);
  // The close stands on the left so that it runs even after an earlier failure; it also flushes
  // the gzip data, so its result counts.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

TEST(Extract, AGoodBundle) {
  TempDir dir;
  std::vector<Entry> entries = testing::goodEntries();
  // "./" before the repository is dropped; "./" alone is skipped.
  entries.push_back({"./", "", Entry::kDir});
  // Becomes "repo/dists/bookworm/main" in the tree below, without the leading "./" or the trailing
  // slash.
  entries.push_back({"./repo/dists/bookworm/main/", "", Entry::kDir});
  ASSERT_TRUE(testing::writeBundle(dir.File("b.tar.gz"), entries));
  auto [meta, err] = extractFile(dir.File("b.tar.gz"), dir.File("out"));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(meta.Module, "nas");
  EXPECT_EQ(meta.Origin, "test");
  // Comparing the whole set also catches stray files. The parents of InRelease and of the .deb
  // appear although the archive has no entries for them.
  EXPECT_EQ(tree(dir.File("out")),
            (std::set<std::string>{"bundle.json", "repo", "repo/dists", "repo/dists/bookworm",
                                   "repo/dists/bookworm/InRelease", "repo/dists/bookworm/main", "repo/pool",
                                   "repo/pool/main", "repo/pool/main/w", "repo/pool/main/w/wsdd2",
                                   "repo/pool/main/w/wsdd2/wsdd2_1.8_amd64.deb"}));
}

TEST(Extract, CraftedArchivesAreRefused) {
  std::vector<Entry> many = testing::goodEntries();
  // The good bundle has 3 entries, so i runs from 3 to 5000 and adds 4998, which makes 5001 in
  // all, one above the limit. Dropping the last gives the list that just fits.
  for (int i = static_cast<int>(many.size()); i <= kMaxEntries; ++i) {
    // Odd numbers are directories and even ones empty files, so the limit is shown to count both
    // kinds.
    many.push_back({"repo/d" + std::to_string(i), "", i % 2 ? Entry::kDir : Entry::kFile});
  }
  std::vector<Entry> exactly = many;
  exactly.pop_back();
  struct row {
    const char* name;
    std::vector<Entry> entries;
    std::string want;  // empty: accepted
    // Only the "plain tar" row turns this off; its entries are the good ones, so the missing gzip
    // layer is the sole reason for refusal.
    bool gzip = true;
  };
  // Expected messages are compared whole. Paths are quoted with escapes, so the single backslash
  // in the name repo\x shows as two in the message. The "format 2" row carries an index as well,
  // so that its format is what gets it refused.
  const std::vector<row> rows = {
      {"plain tar", testing::goodEntries(), "this is not a bundle (it is not a gzip file)", false},
      {"dot dot", {{"../x", "escaped"}}, "the bundle holds a path that leaves it: \"../x\""},
      {"dot dot inside", {{"repo/../../x", "escaped"}}, "the bundle holds a path that leaves it: \"repo/../../x\""},
      {"absolute", {{"/etc/x", "escaped"}}, "the bundle holds a path that leaves it: \"/etc/x\""},
      {"backslash", {{"repo\\x", "x"}}, "the bundle holds a path that leaves it: \"repo\\\\x\""},
      {"symlink", {{"repo", "/etc", Entry::kSymlink}, {"repo/passwd", "x"}},
       "the bundle holds \"repo\", which is not a plain file"},
      {"hard link", {{"bundle.json", testing::metaJSON()}, {"repo/x", "bundle.json", Entry::kHardlink}},
       "the bundle holds \"repo/x\", which is not a plain file"},
      {"twice",
       {{"bundle.json", testing::metaJSON()}, {"bundle.json", testing::metaJSON()}},
       "the bundle holds \"bundle.json\" twice, or it cannot be written: open: file exists"},
      {"5000 entries", exactly, ""},
      {"5001 entries", many, "the bundle holds more than 5000 files"},
      {"format 2",
       {{"bundle.json", testing::metaJSON(2)}, {"repo/dists/bookworm/InRelease", "x"}},
       "this bundle is format 2; this zevra reads format 1"},
      {"no description", {{"repo/dists/bookworm/InRelease", "x"}}, "this is not a bundle (it has no bundle.json)"},
      {"not a description", {{"bundle.json", "[1]"}}, "the bundle's description is unreadable"},
      {"no index", {{"bundle.json", testing::metaJSON()}}, "the bundle has no signed index (InRelease) for bookworm"},
  };
  for (const row& r : rows) {
    TempDir dir;
    const std::string archive = dir.File("b.tar.gz");
    ASSERT_TRUE(testing::writeBundle(archive, r.entries, r.gzip)) << r.name;
    // The target lies two levels down so that an escape stays visible: both "../x" and
    // "repo/../../x" would land at out/x, inside the temporary directory that tree() lists.
    auto [meta, err] = extractFile(archive, dir.File("out/target"));
    EXPECT_EQ(err.ok() ? "" : err.message(), r.want) << r.name;
    // Nothing lands beside the target, whatever the archive tried.
    std::set<std::string> outside = tree(dir.Path());
    for (auto it = outside.begin(); it != outside.end();) {
      // erase returns the next element, so the iterator moves on either by erasing or by ++it,
      // never both. rfind at position 0 is a prefix test, which covers the target and what is
      // under it.
      it = (*it == "b.tar.gz" || *it == "out" || it->rfind("out/target", 0) == 0) ? outside.erase(it) : ++it;
    }
    // The text after << is evaluated only when the check fails, so begin() is not dereferenced on
    // an empty set.
    EXPECT_TRUE(outside.empty()) << r.name << ": " << *outside.begin();
  }
  // The crafted content "escaped" is 7 bytes long, so an unrelated /etc/x of another size does not
  // fail the test. file_size throws for a missing file and must stay behind the exists check.
  EXPECT_FALSE(std::filesystem::exists("/etc/x") && std::filesystem::file_size("/etc/x") == 7);
}

TEST(Extract, FilesBeyondAGibibyte) {
  TempDir dir;
  // The header's claim alone has to trigger the refusal, since no data follows it; the test needs
  // no gibibyte of disk, and the file must not even be created.
  ASSERT_TRUE(writeClaimedSize(dir.File("big.tar.gz"), kMaxBytes + 1));
  auto [meta, err] = extractFile(dir.File("big.tar.gz"), dir.File("out"));
  EXPECT_EQ(err.message(), "the bundle unpacks to more than 1024 MB");
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/repo/big")));

  // Exactly 1 GiB is allowed: the archive is then only cut short.
  ASSERT_TRUE(writeClaimedSize(dir.File("gib.tar.gz"), kMaxBytes));
  auto [meta2, err2] = extractFile(dir.File("gib.tar.gz"), dir.File("out2"));
  EXPECT_EQ(err2.message(), "the bundle is damaged or cut short");
}

TEST(Meta, CheckAndFit) {
  // Builds a fresh valid description and applies one edit, so a row fails for that edit alone.
  auto meta = [](auto edit) {
    Meta m{.Format = 1, .Module = "nas", .Packages = {"wsdd2", "g++"}, .Suite = "bookworm",
           .Components = {"main", "contrib"}, .Arch = "amd64"};
    edit(m);
    return m;
  };
  struct row {
    Meta m;
    std::string want;
  };
  // The unedited row shows that "g++" is a good package name, while "lib-" is not. For lists, the
  // message names the offending item and not the valid one before it.
  const std::vector<row> rows = {
      {meta([](Meta&) {}), ""},
      {meta([](Meta& m) { m.Format = 2; }), "this bundle is format 2; this zevra reads format 1"},
      {meta([](Meta& m) { m.Module = "n"; }), "the bundle does not name a module"},
      {meta([](Meta& m) { m.Suite = "Bookworm"; }), "the bundle does not name its Debian release and architecture"},
      {meta([](Meta& m) { m.Arch = ""; }), "the bundle does not name its Debian release and architecture"},
      {meta([](Meta& m) { m.Components = {}; }), "the bundle names no archive component"},
      {meta([](Meta& m) { m.Components = {"main", "non free"}; }), "\"non free\" is not an archive component"},
      {meta([](Meta& m) { m.Packages = {}; }), "the bundle names no packages"},
      {meta([](Meta& m) { m.Packages = {"wsdd2", "lib-"}; }), "\"lib-\" is not a package name"},
  };
  for (const row& r : rows) {
    Error err = Check(r.m);
    EXPECT_EQ(err.ok() ? "" : err.message(), r.want);
  }
  const Meta m = meta([](Meta&) {});
  // The bundle may carry more than is asked for: g++ is not wanted here. The empty lists below ask
  // for nothing, so those calls can fail only on module, architecture or release.
  EXPECT_TRUE(For(m, "nas", {"wsdd2"}, "amd64", "bookworm").ok());
  EXPECT_EQ(For(m, "apps", {}, "amd64", "bookworm").message(), "this bundle is for the nas module, not apps");
  EXPECT_EQ(For(m, "nas", {}, "arm64", "bookworm").message(), "this bundle is for amd64 machines and this one is arm64");
  EXPECT_EQ(For(m, "nas", {}, "amd64", "trixie").message(), "this bundle is for Debian bookworm and this machine runs trixie");
  EXPECT_EQ(For(m, "nas", {"wsdd2", "samba"}, "amd64", "bookworm").message(),
            "this bundle does not carry samba, which the module needs");
  // "/repo" is added to the directory given, and the components follow the suite in their stored
  // order.
  EXPECT_EQ(SourcesLine("/var/cache/zevra/modules/bundle", "/k.gpg", m),
            "deb [signed-by=/k.gpg arch=amd64] file:/var/cache/zevra/modules/bundle/repo bookworm main contrib");
}

TEST(CleanName, Table) {
  struct row {
    const char* name;
    std::string clean;
    bool allowed;
  };
  // An empty clean name has two meanings: "./" is allowed and names the root, while "/repo" is
  // refused, so callers must look at the flag. "repo/../x" is refused although it would resolve
  // inside the target.
  const std::vector<row> rows = {
      {"repo/x", "repo/x", true},   {"./repo/x", "repo/x", true}, {"./", "", true},
      {".", "", true},             {"repo//x/", "repo/x", true}, {"", "", false},
      {"/repo", "", false},        {"repo/../x", "", false},    {"..", "", false},
  };
  for (const row& r : rows) {
    auto [clean, allowed] = cleanName(r.name);
    EXPECT_EQ(allowed, r.allowed) << r.name;
    EXPECT_EQ(clean, r.clean) << r.name;
  }
}

TEST(ReleaseInfo, FieldsBeforeTheSignature) {
  // Line ends are CRLF on purpose. The first Codename wins over the second, but a Date that does
  // not parse is passed over for the next one. The indented line continues Description and is no
  // field.
  const Release r = ReleaseInfo(
      "-----BEGIN PGP SIGNED MESSAGE-----\r\n"
      "Hash: SHA512\r\n"
      "\r\n"
      "Origin: Debian\r\n"
      "Codename: bookworm\r\n"
      "Codename: trixie\r\n"
      "Date: someday\r\n"
      "Date: Sat, 10 Jun 2023 09:52:23 +0200\r\n"
      "Description: one\r\n"
      " Codename: continued\r\n"
      "-----BEGIN PGP SIGNATURE-----\r\n"
      "Origin: Forged\r\n");
  EXPECT_EQ(r.Origin, "Debian");
  EXPECT_EQ(r.Codename, "bookworm");
  // 09:52:23 at +0200 is 07:52:23 in UTC.
  EXPECT_EQ(r.Date.UTC().FormatRFC3339(), "2023-06-10T07:52:23Z");
  // Text without the signed-message wrapper is read too, and the zone may be a name.
  EXPECT_EQ(ReleaseInfo("Date: Sat, 10 Jun 2023 09:52:23 UTC\n").Date.UTC().FormatRFC3339(), "2023-06-10T09:52:23Z");
  EXPECT_TRUE(ReleaseInfo("Origin: x\n").Date.IsZero());
}

// This machine's own verified indexes, read only, as real-world input.
TEST(ReleaseInfo, TheMachinesOwnLists) {
  DIR* d = ::opendir("/var/lib/apt/lists");
  if (d == nullptr) GTEST_SKIP() << "no apt lists on this machine";
  int seen = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The suffix is 10 characters long. The length check comes first because size() - 10 would
    // wrap around for a shorter name such as "lock".
    if (name.size() < 10 || name.compare(name.size() - 10, 10, "_InRelease") != 0) continue;
    std::ifstream in("/var/lib/apt/lists/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    const Release r = ReleaseInfo(ss.str());
    EXPECT_FALSE(r.Codename.empty()) << name;
    EXPECT_FALSE(r.Date.IsZero()) << name;
    ++seen;
  }
  ::closedir(d);
  // Without this, a directory with no matching file would pass without having checked anything.
  if (seen == 0) GTEST_SKIP() << "no InRelease files on this machine";
}

}  // namespace
}  // namespace zevra::pkgbundle

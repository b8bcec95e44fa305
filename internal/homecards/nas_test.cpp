/*
 * Compares the disk and share cards with their whole JSON text, and checks single fields where
 * just the wording or the level is in question. Each disk starts out healthy and is changed in the
 * one or two fields a case is about, so the finding on the card can be traced to that change.
 */
#include "internal/homecards/nas.h"

#include <gtest/gtest.h>

namespace zevra::homecards {
namespace {

namespace json = base::json;

// Mounted and half free by default, well clear of the limit of a tenth, so an unchanged disk gives
// no finding.
NASDisk disk(const std::string& name, int64_t bytes = 1000, int64_t free = 500) {
  NASDisk d;
  d.Name = name;
  d.Mounted = true;
  d.Bytes = bytes;
  d.Free = free;
  return d;
}

// The sizes 99 and 100 of 1000 lie on either side of the "nearly full" limit. Unplugged and
// failing disks are paired in both orders, to show that the bad finding wins wherever it stands.
// In those pairs "bytes" is 1000 and not 2000, since an unplugged disk adds nothing to the sums.
TEST(DisksCard, Golden) {
  NASDisk unplugged = disk("A"), errors = disk("B"), mirror = disk("M"), copying = disk("C"), damaged = disk("D");
  unplugged.Mounted = false;
  errors.Errors = 3;
  mirror.Mirror = true;
  mirror.Errors = 1;
  copying.Mirror = true;
  // The card shows the same words for whatever work is named here; only an empty text means none.
  copying.Op = "balance";
  // The copy has to be taken before Damaged is set, though both disks get their own count
  // afterwards.
  NASDisk damaged2 = damaged;
  damaged.Damaged = 1;
  damaged2.Damaged = 2;
  NASDisk missing = disk("P");
  missing.Mirror = true;
  missing.Missing = 1;
  NASDisk plain = disk("Q");
  plain.Mirror = true;
  // Two copies with the names exchanged, so that A is still listed before B when the failing disk
  // comes first.
  NASDisk unplugged_b = unplugged;
  unplugged_b.Name = "B";
  NASDisk errors_a = errors;
  errors_a.Name = "A";
  struct {
    std::vector<NASDisk> disks;
    std::string want;
  } cases[] = {
      {{}, R"({"type":"status","level":"good","facts":{"disks":0},"status":{"text":"No disk is in use yet"}})"},
      {{disk("Store", 1000, 99)},
       R"({"type":"status","level":"warn","msg":"Store is nearly full","facts":{"bytes":1000,"disks":1,"free":99},)"
       R"("status":{"text":"Store is nearly full"}})"},
      {{disk("Store", 1000, 100)},
       R"({"type":"status","level":"good","facts":{"bytes":1000,"disks":1,"free":100},)"
       R"("status":{"text":"1 disk, all well"}})"},
      {{unplugged, errors},
       R"({"type":"status","level":"bad","msg":"A is not plugged in","facts":{"bytes":1000,"disks":2,"free":500},)"
       R"("status":{"text":"A is not plugged in","detail":"It is mounted again when it is plugged in."}})"},
      {{errors_a, unplugged_b},
       R"({"type":"status","level":"bad","msg":"B is not plugged in","facts":{"bytes":1000,"disks":2,"free":500},)"
       R"("status":{"text":"B is not plugged in","detail":"It is mounted again when it is plugged in."}})"},
      {{mirror},
       R"({"type":"status","level":"warn","msg":"M's disks have had 1 read or write error","facts":{"bytes":1000,)"
       R"("disks":1,"free":500,"mirrors":1},"status":{"text":"M's disks have had 1 read or write error",)"
       R"("detail":"A disk with errors may be failing."}})"},
      {{missing},
       R"({"type":"status","level":"bad","msg":"a disk of the mirror P is missing","facts":{"bytes":1000,"disks":1,)"
       R"("free":500,"mirrors":1},"status":{"text":"A disk of the mirror P is missing","detail":"Its files are )"
       R"(there from the other disk. Plug it back in, or put another in its place on the NAS page."}})"},
      {{plain, copying},
       R"({"type":"status","level":"good","facts":{"bytes":2000,"disks":2,"free":1000,"mirrors":2},)"
       R"("status":{"text":"2 disks, all well","detail":"C: copying onto both disks"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(Disks(c.disks)).value(), c.want);

  // These cover the forms the table leaves out: several errors, a single disk, and one copy
  // against two.
  EXPECT_EQ(Disks({errors}).Msg, "B's disk has had 3 read or write errors");
  EXPECT_EQ(Disks({damaged}).Msg, "the check of D found 1 damaged copy it could not repair");
  EXPECT_EQ(Disks({damaged2}).Msg, "the check of D found 2 damaged copies it could not repair");
  // With no copying under way, the number of mirrors is what the detail says.
  EXPECT_EQ(Disks({plain}).Status->Detail, "1 mirrored");
  // Bad wins over an earlier warning.
  EXPECT_EQ(Disks({errors, damaged}).Level, "bad");
  EXPECT_EQ(Disks({errors, damaged}).Status->Detail, "The NAS page says more.");
}

TEST(SharesCard, Golden) {
  // Ann's two sessions give two rows but one person, so "people" is 2 for three rows. The 500
  // beyond the full second does not appear in "when", and her phone, with no share open, has no
  // "when" at all.
  std::vector<ShareSession> sessions = {
      {"ann", "laptop", {"Photos", "Music"}, base::time::Unix(1714564800, 500)},
      {"ann", "phone", {}, base::time::Time()},
      {"bob", "pc", {"Films"}, base::time::Unix(1714564801)},
  };
  EXPECT_EQ(json::Marshal(Shares(2, sessions)).value(),
            R"({"type":"list","level":"good","facts":{"people":2,"shares":2},"list":{"rows":[)"
            R"({"name":"ann","detail":"on laptop · Photos, Music","when":"2024-05-01T12:00:00Z"},)"
            R"({"name":"ann","detail":"on phone, nothing open"},)"
            R"({"name":"bob","detail":"on pc · Films","when":"2024-05-01T12:00:01Z"}],)"
            R"("empty":"Nobody is using the shares now"}})");
  // The empty text follows the number of shares, not the rows, so it is checked here with sessions
  // present.
  EXPECT_EQ(json::Marshal(Shares(0, sessions)).value().find("No folder is shared yet") != std::string::npos, true);
  EXPECT_EQ(json::Marshal(Shares(3, {})).value(),
            R"({"type":"list","level":"good","facts":{"people":0,"shares":3},"list":{"rows":[],)"
            R"("empty":"Nobody is using the shares now"}})");
  EXPECT_EQ(json::Marshal(SharesNotReporting()).value(),
            R"({"type":"list","level":"warn","msg":"the shares are not reporting","list":{"rows":[],)"
            R"("empty":"The shares are not reporting"}})");
}

}  // namespace
}  // namespace zevra::homecards

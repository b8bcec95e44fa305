#include <gtest/gtest.h>

#include "internal/installer/local.h"

namespace zevra::installer {
namespace {

TEST(DiskRequest, Check) {
  struct Case {
    DiskRequest r;
    const char* problem;
  };
  const Case cases[] = {
      {{.Op = "format", .Disk = "sdb", .Name = "photos"}, ""},
      {{.Op = "format", .Disk = "/dev/sdb", .Name = "photos"}, "which disk?"},
      {{.Op = "format", .Name = "photos"}, "which disk?"},
      {{.Op = "format", .Disk = "sdb"}, "\"\" is not a disk's name"},
      {{.Op = "format", .Disk = "sdb", .Name = "Photos"}, "\"Photos\" is not a disk's name"},
      {{.Op = "mount", .Part = "sdb1", .Name = "photos"}, ""},
      {{.Op = "mount", .Part = "..", .Name = "photos"}, "which partition?"},
      {{.Op = "mount", .Part = std::string(32, 'a'), .Name = "photos"}, "which partition?"},
      {{.Op = "mount", .Part = std::string(31, 'a'), .Name = "photos"}, ""},
      {{.Op = "mirror", .Name = "photos", .Target = "sdc"}, ""},
      {{.Op = "replace", .Name = "photos", .Target = "sd c"}, "which disk?"},
      {{.Op = "unmirror", .Name = "photos", .Which = "missing"}, ""},
      {{.Op = "unmirror", .Name = "photos", .Which = "sdc1"}, ""},
      {{.Op = "unmirror", .Name = "photos"}, "which of its disks?"},
      {{.Op = "eject", .Name = "photos"}, ""},
      {{.Op = "unhold", .Name = "photos"}, ""},
      {{.Op = "tryagain", .Name = "x"}, ""},
      {{.Op = "tend"}, ""},
      {{.Op = "folder", .Path = "/srv/photos/family"}, ""},
      {{.Op = "folder", .Path = "/srv/photos/../etc"}, "\"/srv/photos/../etc\" is not a folder that can be shared"},
      {{.Op = "erase", .Name = "photos"}, "a disk is not asked to \"erase\" here"},
      {{.Op = "", .Name = "photos"}, "a disk is not asked to \"\" here"},
  };
  for (const Case& c : cases) {
    const Error err = Check(c.r);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.problem) << c.r.Op << " " << c.r.Name;
  }
}

}  // namespace
}  // namespace zevra::installer

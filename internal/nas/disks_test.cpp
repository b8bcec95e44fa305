/*
 * Checks disk discovery, the mount table readers, the name rules and the unit texts. Tests on the
 * fixture first write fake kernel files into a temporary directory and then pass its roots to the
 * function they check, so the running machine's own disks play no part. The other tests are mostly
 * tables of inputs and expected results. The device unit test alone also runs a real program,
 * systemd-escape, where it is installed, to compare its answers with the table.
 */
#include "internal/nas/disks.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/context/context.h"
#include "internal/base/exec/exec.h"
#include "internal/base/json/json.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::nas {
namespace {

// A /sys, /proc and /run of a machine's own, as far as discovery reads
// them.
class Machine : public ::testing::Test {
 protected:
  // None of the three directories is created here, so a test that writes nothing below one sees it
  // as missing.
  Roots roots() const { return {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")}; }
  std::string path(const std::string& rel) const { return tmp_.File(rel); }

  // The parent directories have to come first, since an ofstream does not create them and would
  // drop the text without an error.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(path(rel)); }

  // A block device with its size in sectors and its numbers; a name with a
  // slash is a partition below its disk.
  void dev(const std::string& rel, int64_t sectors, const std::string& numbers) {
    // dev("sda/sda1", 400, "8:1") writes 400 to sys/block/sda/sda1/size, which Disks reports as
    // 204800 bytes.
    write("sys/block/" + rel + "/size", std::to_string(sectors) + "\n");
    write("sys/block/" + rel + "/dev", numbers + "\n");
  }
  // The numbers must equal those given to dev for the same device, as they are the only link
  // between the two: 8:1 is looked up in run/udev/data/b8:1.
  void udev(const std::string& numbers, const std::string& lines) { write("run/udev/data/b" + numbers, lines); }

  testsupport::TempDir tmp_{"nas-disks"};
};

// The checks below pick disks by their position in the sorted list, so a disk added to this tree
// shifts the positions after it.
TEST_F(Machine, DisksReadsPartsFactsAndMounts) {
  // sda: two partitions and a kernel directory that is no partition.
  dev("sda", 1000, "8:0");
  // The blanks at the end must be gone in the result, and this model wins over the ID_MODEL udev
  // gives for the same disk.
  write("sys/block/sda/device/model", "Fast SSD  \n");
  dev("sda/sda2", 600, "8:2");
  dev("sda/sda1", 400, "8:1");
  mkdir("sys/block/sda/queue");
  udev("8:0", "S:disk/by-id/x\nE:ID_SERIAL_SHORT=S123\nE:ID_BUS=ata\nE:ID_MODEL=Other_Name\n");
  // The last line has no key and value; it must be passed over without costing the facts before
  // it.
  udev("8:1", "E:ID_FS_TYPE=ext4\nE:ID_FS_LABEL=Photos\nE:ID_FS_UUID=u-1\nbroken line\n");
  // Devices that are no disks.
  for (const char* name : {"loop0", "zram0", "sr0", "dm-0", "md127", "nbd3", "mmcblk0boot0", "ram1", "fd0"}) {
    // mmcblk0boot0 is turned away although mmcblk0 below is a disk, so the beginning of a name
    // alone cannot decide.
    dev(name, 8, "7:0");
  }
  dev("mmcblk0", 100, "179:0");
  dev("mmcblk0/mmcblk0p1", 90, "179:1");
  // A USB stick formatted without a partition table, model only from udev.
  dev("sdb", 2000, "8:16");
  write("sys/block/sdb/removable", "1\n");
  // A filesystem type on the disk's own numbers makes the disk list one part that bears its own
  // name, sdb.
  udev("8:16", "E:ID_BUS=usb\nE:ID_MODEL=Stick_Ultra\nE:ID_FS_TYPE=exfat\nE:ID_FS_UUID=1234-ABCD\n");
  // The second member of a mounted btrfs, no udev data, its mount shown
  // only under the other member.
  dev("sdc", 100, "8:32");
  dev("sdc/sdc1", 100, "8:33");
  // The directory's name supplies the UUID and the entry below devices names the member; this is
  // all that tells what sdc1 holds.
  mkdir("sys/fs/btrfs/0f0e-11/devices/sdc1");
  mkdir("sys/fs/btrfs/not a uuid/devices/sdd1");
  mkdir("sys/fs/btrfs/features");
  // System disks: by /boot/efi, by numbers at / (mounted through another
  // path), by the live medium, by swap; and one that is no system disk.
  dev("sdd", 100, "8:48");
  dev("sdd/sdd1", 10, "8:49");
  dev("sde", 100, "8:64");
  dev("sde/sde1", 10, "8:65");
  dev("sdf", 100, "8:80");
  dev("sdf/sdf1", 10, "8:81");
  dev("sdg", 100, "8:96");
  dev("sdg/sdg1", 10, "8:97");
  dev("sdh", 100, "8:112");
  dev("sdh/sdh1", 10, "8:113");
  write("sys/block/sdh/ro", "1\n");
  mkdir("sys/block/sdh/holders/dm-3");
  mkdir("sys/block/sdh/sdh1/holders/md0");
  // Unreadable size: 0 bytes.
  write("sys/block/sdi/size", "lots\n");
  // No mount names sdg, so this line alone makes it a system disk. The heading and the empty line
  // must not be taken for devices.
  write("proc/swaps", "Filename Type Size Used Priority\n/dev/sdg1 partition 100 0 -2\n\n");
  // The third field is the device number, the fifth the mount point. The line for / names
  // /dev/root as its source, so sde is found only through 8:65. sda1 is mounted twice and the
  // first place is the one reported. The last line has too few fields and is skipped.
  write("proc/self/mountinfo",
        "20 1 0:5 / /proc rw - proc proc rw\n"
        "21 1 8:65 / / rw shared:1 - ext4 /dev/root rw\n"
        "22 21 8:49 / /boot/efi rw - vfat /dev/sdd1 rw\n"
        "23 21 8:81 / /run/live/medium ro - iso9660 /dev/sdf1 ro\n"
        "24 21 8:113 / /srv/media2 rw - ext4 /dev/sdh1 rw\n"
        "25 21 0:40 / /srv/pool rw - btrfs /dev/sdz1 rw\n"
        "26 21 8:1 / /srv/my\\040disk rw - ext4 /dev/sda1 rw\n"
        "27 21 8:1 / /srv/second rw - ext4 /dev/sda1 rw\n"
        "28 21 8:16 / /media/stick rw - exfat /dev/sdb rw\n"
        "short line\n");

  auto disks = Disks(roots());
  ASSERT_TRUE(disks.ok()) << disks.error().message();
  std::vector<std::string> names;
  for (const Disk& d : *disks) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"mmcblk0", "sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh", "sdi"}));

  const Disk& sda = (*disks)[1];
  EXPECT_EQ(sda.Bytes, 1000 * 512);
  EXPECT_EQ(sda.Model, "Fast SSD");
  EXPECT_EQ(sda.Serial, "S123");
  EXPECT_FALSE(sda.USB);
  EXPECT_FALSE(sda.System);
  ASSERT_EQ(sda.Parts.size(), 2u);
  // The comparison covers all fields, so those left out here must be empty or false. The \040 of
  // the mount table has become a blank.
  EXPECT_EQ(sda.Parts[0], (Part{.Name = "sda1", .Bytes = 400 * 512, .FSType = "ext4", .Label = "Photos",
                                .UUID = "u-1", .Mounted = "/srv/my disk"}));
  // There is no udev record for 8:2, so only the name and the size are known.
  EXPECT_EQ(sda.Parts[1], (Part{.Name = "sda2", .Bytes = 600 * 512}));

  EXPECT_EQ((*disks)[0].Parts.size(), 1u);

  // 2000 sectors are 1024000 bytes. The underscore in Stick_Ultra has become a blank, and members
  // that are empty or false, such as the serial number, are left out of the text.
  auto sdb = base::json::Marshal((*disks)[2]);
  ASSERT_TRUE(sdb.ok());
  EXPECT_EQ(*sdb,
            R"({"name":"sdb","bytes":1024000,"model":"Stick Ultra","removable":true,"usb":true,"parts":)"
            R"([{"name":"sdb","bytes":1024000,"fstype":"exfat","uuid":"1234-ABCD","mounted":"/media/stick"}]})");

  // Mounted stays empty although InBtrfs is true, because the pool's mount line names only
  // /dev/sdz1 and the number 0:40.
  EXPECT_EQ((*disks)[3].Parts,
            (std::vector<Part>{{.Name = "sdc1", .Bytes = 51200, .FSType = "btrfs", .UUID = "0f0e-11", .InBtrfs = true}}));

  struct SystemCase {
    size_t at;
    bool system;
  };
  // Positions 4 to 8 are sdd to sdh. sdh is mounted too, but /srv/media2 is no system mount point.
  for (const SystemCase& c : {SystemCase{4, true}, {5, true}, {6, true}, {7, true}, {8, false}}) {
    EXPECT_EQ((*disks)[c.at].System, c.system) << (*disks)[c.at].Name;
  }
  const Disk& sdh = (*disks)[8];
  EXPECT_TRUE(sdh.ReadOnly);
  EXPECT_EQ(sdh.held(), (std::vector<std::string>{"dm-3", "md0"}));
  EXPECT_EQ((*disks)[9].Bytes, 0);
  // bytes and parts are written even when they are 0 and empty, unlike the members left out for
  // sdb.
  auto empty = base::json::Marshal((*disks)[9]);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"name":"sdi","bytes":0,"parts":[]})");

  auto [found, ok] = Find(*disks, "/dev/sdb");
  EXPECT_TRUE(ok);
  EXPECT_EQ(found.Name, "sdb");
  EXPECT_FALSE(Find(*disks, "sdz").second);
  FoundPart fp = FindPart(*disks, "/dev/sda2");
  EXPECT_TRUE(fp.found);
  EXPECT_EQ(fp.disk.Name, "sda");
  EXPECT_EQ(fp.part.Name, "sda2");
  // sda is a disk with partitions and not a part itself, so only Find knows it.
  EXPECT_FALSE(FindPart(*disks, "sda").found);
}

// Nothing has been written, so sys/block does not exist. The whole message is compared, including
// the path.
TEST_F(Machine, DisksWithoutBlockDirectoryFails) {
  auto disks = Disks(roots());
  ASSERT_FALSE(disks.ok());
  EXPECT_EQ(disks.error().message(), "open " + path("sys/block") + ": no such file or directory");
}

// The missing mount and swap tables cost only System and Mounted; the disk is listed all the same.
TEST_F(Machine, DisksWithoutMountTableMarksNothingSystem) {
  dev("sda", 10, "8:0");
  dev("sda/sda1", 10, "8:1");
  auto disks = Disks(roots());
  ASSERT_TRUE(disks.ok());
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_FALSE((*disks)[0].System);
  EXPECT_EQ((*disks)[0].Parts[0].Mounted, "");
}

TEST_F(Machine, MountPointsFromTheTable) {
  write("proc/self/mountinfo",
        "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "22 21 8:17 / /srv/photos rw - ext4 /dev/sdb1 rw\n"
        "23 22 8:33 / /srv/photos/backup rw - ext4 /dev/sdc1 rw\n"
        "24 21 8:49 / /srv/photos2 rw - ext4 /dev/sdd1 rw\n"
        "25 21 8:65 / /srv/my\\040disk rw - ext4 /dev/sde1 rw\n"
        "26 22 8:33 / /srv/photos/backup rw - ext4 /dev/sdc1 rw\n"
        "1 2 3 4\n");
  EXPECT_TRUE(MountedAt(path("proc"), "/srv/photos"));
  EXPECT_TRUE(MountedAt(path("proc"), "/srv/my disk"));
  // Only the form with the escape undone matches, and the path is not cleaned, so a slash at its
  // end makes it another path.
  EXPECT_FALSE(MountedAt(path("proc"), "/srv/my\\040disk"));
  EXPECT_FALSE(MountedAt(path("proc"), "/srv/photos/"));
  // 4 is the last field of the short line, which must not yield a mount point.
  EXPECT_FALSE(MountedAt(path("proc"), "4"));
  // Two mounts on one path give two entries. /srv/photos2 is missing because it merely begins with
  // the same letters.
  EXPECT_EQ(MountsUnder(path("proc"), "/srv/photos"),
            (std::vector<std::string>{"/srv/photos/backup", "/srv/photos/backup"}));
  EXPECT_EQ(MountsUnder(path("proc"), "/srv"),
            (std::vector<std::string>{"/srv/photos", "/srv/photos/backup", "/srv/photos2", "/srv/my disk",
                                      "/srv/photos/backup"}));
  // An unreadable mount table counts as one without mounts, not as an error.
  EXPECT_FALSE(MountedAt(path("nowhere"), "/"));
  EXPECT_TRUE(MountsUnder(path("nowhere"), "/").empty());
}

// /srv/photos/.. is cleaned to /srv and so falls outside. The mount point is taken as given: with
// a slash at its end not even /srv/photos lies under it, so callers must pass it without one.
TEST(Under, CleansThePathNotTheMountPoint) {
  struct Case {
    const char* path;
    const char* at;
    bool under;
  };
  const Case cases[] = {
      {"/srv/photos", "/srv/photos", true},      {"/srv/photos/", "/srv/photos", true},
      {"/srv/photos/a/../b", "/srv/photos", true}, {"/srv//photos/x", "/srv/photos", true},
      {"/srv/photos2", "/srv/photos", false},    {"/srv/photos/..", "/srv/photos", false},
      {"/srv/photos", "/srv/photos/", false},    {"/srv", "/srv/photos", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Under(c.path, c.at), c.under) << c.path << " under " << c.at;
}

// An escape needs three octal digits that fit in a byte: \377 is 255 and becomes one byte, \400
// would be 256 and stays as written. In \\040 the first backslash has no digits after it and is
// kept, while the second begins the escape for a blank.
TEST(Unescape, OctalEscapesOfAtMostOneByte) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/srv/plain", "/srv/plain"},   {"/srv/my\\040disk", "/srv/my disk"}, {"\\101\\102", "AB"},
      {"a\\999", "a\\999"},           {"\\400", "\\400"},                   {"\\377", "\xff"},
      {"end\\04", "end\\04"},         {"\\\\040", "\\ "},                   {"\\", "\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape(c.in), c.want) << c.in;
}

TEST(Names, ValidAndSuggested) {
  for (const char* ok : {"a", "photos", "disk1", "abcdefghijklmnopqrstuvwx"}) EXPECT_TRUE(ValidName(ok)) << ok;
  // The long name has 25 letters, one more than the longest good one. The line break after photos
  // fails, so the whole text has to match.
  for (const char* bad : {"", "1disk", "Photos", "my disk", "abcdefghijklmnopqrstuvwxy", "a-b", "photos\n"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  struct Case {
    const char* label;
    std::set<std::string> taken;
    const char* want;
  };
  // Labels are lowered, stripped of what a name cannot hold and cut to 24 characters; 2019 Photos
  // also loses its leading digits. If nothing is left or the name is taken, the first free diskN
  // is used. Media and sync fall back to it too, although they would be well formed and are not
  // taken.
  const Case cases[] = {
      {"My Photos 2019", {}, "myphotos2019"},
      {"2019 Photos", {}, "photos"},
      {"Media", {}, "disk1"},
      {"Media", {"disk1"}, "disk2"},
      {"photos", {"photos", "disk1", "disk2"}, "disk3"},
      {"abcdefghijklmnopqrstuvwxyzabcd", {}, "abcdefghijklmnopqrstuvwx"},
      {"Фото", {}, "disk1"},
      {"", {}, "disk1"},
      {"sync", {}, "disk1"},
  };
  for (const Case& c : cases) EXPECT_EQ(SuggestName(c.label, c.taken), c.want) << c.label;
}

TEST(MountUnit, GoldenAndReadBack) {
  // The type ntfs is written as ntfs3 and has to come back as ntfs from ZevraMounts below. Dashes
  // inside the device path become \x2d, since a plain dash stands for a slash in a unit name.
  EXPECT_EQ(MountUnit("photos", "/srv/photos", "1234-ABCD", "ntfs"),
            "# zevra-nas: photos\n"
            "# Written by the zevra's NAS module; removed when the disk is ejected there.\n"
            "[Unit]\n"
            "Description=zevra: the disk photos\n"
            "\n"
            "[Mount]\n"
            "What=/dev/disk/by-uuid/1234-ABCD\n"
            "Where=/srv/photos\n"
            "Type=ntfs3\n"
            "Options=nofail,noatime,uid=0,gid=0,fmask=0022,dmask=0022\n"
            "\n"
            "[Install]\n"
            "WantedBy=local-fs.target dev-disk-by\\x2duuid-1234\\x2dABCD.device\n");
  EXPECT_EQ(Options("btrfs"), "nofail,noatime,compress=zstd:1");
  EXPECT_EQ(Options("exfat"), "nofail,noatime,uid=0,gid=0,fmask=0022,dmask=0022");
  EXPECT_EQ(Options("ext4"), "nofail,noatime");
  // A type without options of its own gets just the common pair.
  EXPECT_EQ(Options("vfat"), "nofail,noatime");
  // systemd accepts a mount unit only if its file name matches its Where= path, so the name
  // follows from /srv/photos.
  EXPECT_EQ(UnitName("photos"), "srv-photos.mount");

  testsupport::TempDir dir("nas-units");
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(dir.File(name)) << text; };
  put("srv-photos.mount", MountUnit("photos", "/srv/photos", "1234-ABCD", "ntfs"));
  // The same text is put under srv-other.mount next and must be skipped there, because the file
  // name does not fit the disk named inside.
  put("srv-music.mount", MountUnit("music", "/srv/music", "0f0e-11", "btrfs"));
  // Foreign or broken units that must not be taken for Zevra's disks.
  put("srv-other.mount", MountUnit("music", "/srv/music", "0f0e-11", "btrfs"));
  // Bears the marker line, but without What= there is no UUID to report.
  put("srv-nouuid.mount", "# zevra-nas: nouuid\n[Mount]\nWhere=/srv/nouuid\nType=ext4\n");
  put("srv-admin.mount", "[Mount]\nWhat=/dev/sdb1\nWhere=/srv/admin\n");
  // Complete in itself, but the capital letter makes Bad an invalid disk name.
  put("srv-Bad.mount", MountUnit("Bad", "/srv/Bad", "u", "ext4"));
  // Good text under a file name that lacks the srv- in front.
  put("photos.mount", MountUnit("photos", "/srv/photos", "1234-ABCD", "ntfs"));
  put("srv-ext.mount.bak", MountUnit("ext", "/srv/ext", "u", "ext4"));
  std::filesystem::create_directory(dir.File("srv-dir.mount"));
  EXPECT_EQ(ZevraMounts(dir.Path()),
            (std::vector<Mounted>{{"music", "0f0e-11", "btrfs", "/srv/music"},
                                  {"photos", "1234-ABCD", "ntfs", "/srv/photos"}}));
  EXPECT_TRUE(ZevraMounts(dir.File("missing")).empty());
}

// Outer slashes are dropped and each inner one becomes a dash, so a doubled slash gives two. A dot
// is escaped only at the very start: /.dot gives \x2edot, while .hidden below /dev keeps its dot.
// Escapes work on bytes, so one two-byte letter gives two of them.
TEST(DeviceUnit, AsTheInitSystemEscapesPaths) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/dev/disk/by-uuid/1234-ABCD", "dev-disk-by\\x2duuid-1234\\x2dABCD.device"},
      {"/dev/sda1", "dev-sda1.device"},
      {"/dev/disk/by-label/my disk", "dev-disk-by\\x2dlabel-my\\x20disk.device"},
      {"/dev/.hidden/a.b", "dev-.hidden-a.b.device"},
      {"/.dot", "\\x2edot.device"},
      {"//dev//x_y:z//", "dev--x_y:z.device"},
      {"/dev/f\xc3\xbc", "dev-f\\xc3\\xbc.device"},
  };
  const bool tool = ::access("/usr/bin/systemd-escape", X_OK) == 0;
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceUnit(c.path), c.want) << c.path;
    // systemd-escape --path merges doubled slashes first and would give one dash where the table
    // expects two, so those paths are checked against the table alone.
    if (!tool || std::string_view(c.path).find("//") != std::string_view::npos) continue;
    base::exec::Command cmd;
    cmd.argv = {"/usr/bin/systemd-escape", "--path", "--suffix=device", c.path};
    auto out = base::exec::Run(base::context::Background(), cmd);
    ASSERT_TRUE(out.ok() && out->exit.Success()) << c.path;
    EXPECT_EQ(out->stdout_data, std::string(c.want) + "\n") << c.path;
  }
  // Stands after the loop so that the table has been checked in full before the test is reported
  // as skipped.
  if (!tool) GTEST_SKIP() << "systemd-escape is not installed: checked against the table only";
}

}  // namespace
}  // namespace zevra::nas

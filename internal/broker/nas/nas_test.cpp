#include "internal/broker/nas/nas.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/apps/apps.h"
#include "internal/apps/unit.h"
#include "internal/base/fs/file.h"
#include "internal/installer/client.h"
#include "internal/installer/stubops.h"
#include "internal/testsupport/logbuffer.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/verb_call.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::nas {
namespace {

using testsupport::CallVerb;

// The install daemon's disk operation as a recording: each request kept,
// one progress line sent, then the answer or the error a test sets.
class diskOps : public installer::testing::StubOps {
 public:
  // The lock covers only the recording of the request and is released before the callbacks, so
  // during() can take its time or change files without holding it. An error set by a test wins
  // over fail, and fail wins over answer. With fail set, the same sentence is returned both as
  // text and as error.
  std::pair<std::string, Error> Disk(const Context&, const installer::DiskRequest& req,
                                     const installer::Progress& progress) override {
    {
      std::lock_guard l(mu);
      requests.push_back(req);
    }
    if (progress) progress("Working on it");
    if (during) during();
    if (!error.ok()) return {error.message(), error};
    if (!fail.empty()) return {fail, Error::New(fail)};
    return {answer, Error()};
  }
  // What happens on the machine while the job runs; and the error the
  // operation ends with, when set.
  std::function<void()> during;
  // Starts out as no error, so a job succeeds unless a test sets this. It carries a particular
  // error value such as installer::ErrStopped, where fail only carries a sentence.
  Error error;
  std::mutex mu;
  // Tests read this without taking mu, which works because they look only after finished() has
  // seen the job end or after a direct tendOnce() has returned.
  std::vector<installer::DiskRequest> requests;
  std::string answer = "done; it is mounted at /srv/backup";
  std::string fail;
};

// sysfs counts sizes in sectors of 512 bytes, so 1 GiB is 2^21 sectors and the shift turns GiB
// into sectors. 500 << 21 is 1048576000 sectors, or 536870912000 bytes, the number the JSON in the
// tests shows.
constexpr int64_t kSectorsOf500G = int64_t{500} << 21;

class NASVerbs : public ::testing::Test {
 protected:
  // No device here carries the UUID e-1 of the media unit, and mountinfo has no line for it, so
  // media is a disk the units know but which is not mounted. Derived classes run this first and
  // then add to the tree; the looping mirror tests run it again to rebuild a tree they have wiped.
  void SetUp() override {
    // sda: the system disk. sdb: a Zevra btrfs disk "photos" mounted at
    // /srv/photos. sdc: a blank disk. sdd1: an unmounted ext4 partition.
    dev("sda", kSectorsOf500G, "8:0");
    dev("sda/sda1", kSectorsOf500G, "8:1");
    udev("8:1", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=root-1\n");
    dev("sdb", kSectorsOf500G, "8:16");
    dev("sdb/sdb1", kSectorsOf500G, "8:17");
    udev("8:17", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=p-1\nE:ID_FS_LABEL=photos\n");
    dev("sdc", kSectorsOf500G, "8:32");
    dev("sdd", kSectorsOf500G, "8:48");
    dev("sdd/sdd1", kSectorsOf500G, "8:49");
    udev("8:49", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=m-1\nE:ID_FS_LABEL=My Music\n");
    write("proc/self/mountinfo",
          "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "22 21 0:40 / /srv/photos rw - btrfs /dev/sdb1 rw\n");
    // The file x has no meaning of its own: writing it makes the directory devices/sdb1 exist, and
    // that directory name is how the kernel lists a member of a btrfs.
    write("sys/fs/btrfs/p-1/devices/sdb1/x", "");
    write("units/srv-photos.mount", zevra::nas::MountUnit("photos", "/srv/photos", "p-1", "btrfs"));
    write("units/srv-media.mount", zevra::nas::MountUnit("media", "/srv/media", "e-1", "exfat"));
    ops_ = std::make_shared<diskOps>();
  }
  // The installer was given a bare pointer to the gate, so it has to go first. Both pointers may
  // still be null here, when a test never called build() or was skipped in SetUp, and resetting
  // them is then harmless.
  void TearDown() override {
    installer_.reset();
    gate_.reset();
  }

  std::string path(const std::string& rel) const { return tmp_.File(rel); }
  // Creates missing parent directories and replaces the whole file, so a second write to the same
  // path changes the machine rather than adding to it.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }
  // A partition is named below its disk, as in "sda/sda1", which gives the nesting sysfs has. The
  // numbers are the major:minor pair that ties the device to its udev record and must match the
  // argument given to udev().
  void dev(const std::string& rel, int64_t sectors, const std::string& numbers) {
    write("sys/block/" + rel + "/size", std::to_string(sectors) + "\n");
    write("sys/block/" + rel + "/dev", numbers + "\n");
  }
  // udev names the record of a block device b followed by major:minor, so "8:17" becomes
  // run/udev/data/b8:17.
  void udev(const std::string& numbers, const std::string& lines) { write("run/udev/data/b" + numbers, lines); }

  // Settings such as nas_off_ and half_wait_ are copied into the configuration here, so they must
  // be set before this runs. The files may still change afterwards: several tests rewrite units,
  // notes or shares after build() and expect the next call to see it. The gate comes before the
  // installer, and both before the verbs, because each is passed on by bare pointer.
  void build(bool with_installer = true) {
    modgate::ModulesConfig mc;
    mc.StatePath = path("modules/state.json");
    modgate::ModuleInfo nas;
    nas.ID = "nas";
    nas.Name = "NAS";
    nas.DefaultOff = nas_off_;
    mc.Modules = {nas};
    mc.AppUnitDir = path("units");
    mc.Logger = base::log::Logger::Discard();
    gate_ = std::make_unique<modgate::ModuleGate>(std::move(mc));
    install::InstallConfig ic;
    ic.StateDir = path("jobs");
    ic.Ops = ops_;
    ic.Logger = base::log::Logger::Discard();
    installer_ = install::NewInstaller(std::move(ic), gate_.get());
    NASConfig cfg;
    cfg.Roots = {.Sys = path("sys"), .Proc = path("proc"), .Run = path("run")};
    cfg.UnitDir = path("units");
    cfg.StateDir = path("state");
    cfg.SmbConf = path("samba/smb.conf");
    // A null installer is a supported setting; NoInstallerDeclines uses it to check that a verb
    // then declines with a sentence.
    cfg.Installer = with_installer ? installer_.get() : nullptr;
    cfg.Gate = gate_.get();
    cfg.Logger = logs_.Logger();
    cfg.Clock = &clock_;
    cfg.HalfWait = half_wait_;
    cfg.UdevRulesDir = path("udev");
    // Samba's side only ever meets the recording stand-ins here.
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    const std::string bin = std::string(src == nullptr ? "/nonexistent" : src) + "/tests/fixtures/bin";
    write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    write("etc/group", "root:x:0:\n");
    write("etc/shadow", "");
    ::setenv("ZEVRA_ACCOUNT_TOOLS_LOG", path("accounts.log").c_str(), 1);
    ::setenv("ZEVRA_ACCOUNT_FILES", path("etc").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_LOG", path("standin.log").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", path("table").c_str(), 1);
    cfg.Passwd = path("etc/passwd");
    cfg.Systemctl = {bin + "/systemctl"};
    cfg.Useradd = bin + "/useradd";
    cfg.Userdel = bin + "/userdel";
    cfg.Groupadd = bin + "/groupadd";
    cfg.Smbstatus = {bin + "/smbstatus"};
    cfg.Smbcontrol = {bin + "/smbcontrol"};
    // Kept so that MirrorTending::module() can make a nasModule with the same roots, gate,
    // installer and clock. The copy holds bare pointers into this fixture and must not outlive it.
    cfg_ = cfg;
    ASSERT_TRUE(RegisterNASVerbs(reg_, cfg).ok());
  }

  // A verb that returns an error fails the test here and gives a null value back. Tests that
  // expect an error, such as EBADARGS, therefore use CallVerb directly.
  json::Value call(const std::string& verb, const std::string& args) {
    auto v = CallVerb(reg_, verb, args);
    EXPECT_TRUE(v.ok()) << verb << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : json::Value();
  }
  // A refusal is a successful call whose answer has a "problem" member, unlike bad arguments,
  // which are an error. The empty string stands for an answer without that member as well as for
  // one where it is empty.
  std::string problem(const std::string& verb, const std::string& args) {
    json::Value v = call(verb, args);
    if (!v.is_object() || !v.as_object().contains("problem")) return "";
    return std::string(v.as_object().at("problem").as_string());
  }
  // Waits until the job has ended and answers it.
  install::Job finished() {
    std::optional<install::Job> job;
    // On a timeout the expectation fails and the last job seen is returned, which may still be
    // running. If no job was seen at all, an empty Job is returned, so the caller's checks fail
    // without dereferencing an empty optional.
    EXPECT_TRUE(testsupport::WaitFor([&] {
      job = installer_->Current();
      return job && job->State != "running";
    }));
    return job.value_or(install::Job{});
  }

  testsupport::TempDir tmp_{"nas-verbs"};
  // Time stands still unless a test advances it, so the 180 second wait before a mirror is mounted
  // from one disk passes instantly and to the exact second.
  base::time::FakeClock clock_;
  // Zero means no value was chosen, and withDefaults() then supplies the wait; the tests count on
  // 180 seconds in that case.
  base::time::Duration half_wait_{};
  bool nas_off_ = false;
  testsupport::LogBuffer logs_;
  // The settings build() registered the verbs with.
  NASConfig cfg_;
  std::shared_ptr<diskOps> ops_;
  std::unique_ptr<modgate::ModuleGate> gate_;
  std::unique_ptr<install::Installer> installer_;
  server::Registry reg_;
};

// The second disk of a btrfs mounted through its first is not offered
// for mounting, whether the kernel lists it among the members or only its
// filesystem's UUID tells.
TEST_F(NASVerbs, AMemberOfAMountedBtrfsIsNotOffered) {
  // The two partitions reach the same refusal by different evidence. sdd1 is listed by the kernel
  // beside the mounted sda1, although its udev record says ext4. sde1 is not listed and is known
  // only by sharing the UUID r-1.
  write("sys/fs/btrfs/r-1/devices/sda1/x", "");
  write("sys/fs/btrfs/r-1/devices/sdd1/x", "");
  dev("sde", kSectorsOf500G, "8:64");
  dev("sde/sde1", kSectorsOf500G, "8:65");
  udev("8:65", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=r-1\n");
  build();
  json::Value state = call("nas.state", "{}");
  const json::Array& disks = state.as_object().at("disks").as_array();
  ASSERT_EQ(disks.size(), 5u);
  // The disks come in name order, so indexes 3 and 4 are sdd and sde. sdd1 does carry can_mount in
  // StateListsDisksAndMounts, where no btrfs lists it, so the missing member here comes from the
  // membership.
  for (size_t i : {size_t{3}, size_t{4}}) {
    const json::Object& part = disks[i].as_object().at("parts").as_array()[0].as_object();
    EXPECT_FALSE(part.contains("can_mount")) << part.at("name").as_string();
  }
  EXPECT_EQ(problem("nas.mount", R"({"part":"sde1","name":"films"})"), "/dev/sde1 is a disk of a btrfs in use");
  EXPECT_TRUE(ops_->requests.empty());
}

TEST_F(NASVerbs, StateListsDisksAndMounts) {
  build();
  json::Value state = call("nas.state", R"({"ignored": true})");
  ASSERT_TRUE(state.is_object());
  const json::Object& o = state.as_object();
  EXPECT_FALSE(o.contains("problem"));
  EXPECT_FALSE(o.contains("job"));
  const json::Array& disks = o.at("disks").as_array();
  ASSERT_EQ(disks.size(), 4u);
  // The whole text is compared, so the order of the members and the presence of empty ones such as
  // "model" are part of what is checked.
  EXPECT_EQ(json::Marshal(disks[0]).value(),
            R"({"name":"sda","bytes":536870912000,"model":"","serial":"","usb":false,"removable":false,)"
            R"("system":true,"read_only":false,"parts":[{"name":"sda1","bytes":536870912000,"fstype":"ext4",)"
            R"("label":"","mounted":"/","holders":[]}],"holders":[],"suggest":"disk1"})");
  const json::Object& sdb1 = disks[1].as_object().at("parts").as_array()[0].as_object();
  EXPECT_EQ(sdb1.at("zevra").as_string(), "photos");
  EXPECT_FALSE(sdb1.contains("can_mount"));
  const json::Object& sdd1 = disks[3].as_object().at("parts").as_array()[0].as_object();
  EXPECT_TRUE(sdd1.at("can_mount").as_bool());
  // The suggested name comes from the label: "My Music" loses its space and capitals and becomes
  // mymusic. A disk with no label to go by, such as sda above, gets disk1.
  EXPECT_EQ(sdd1.at("suggest").as_string(), "mymusic");

  const json::Array& mounts = o.at("mounts").as_array();
  // media comes first although its unit was written second, so later tests can rely on the index
  // of a mount.
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(json::Marshal(mounts[0]).value(),
            R"({"name":"media","at":"/srv/media","fstype":"exfat","writable":false,"apps":[],"mounted":false})");
  EXPECT_EQ(mounts[1].as_object().at("name").as_string(), "photos");
  EXPECT_TRUE(mounts[1].as_object().at("writable").as_bool());

  // With sys/block gone, the verb still answers with the usual lists, both empty, and puts the
  // failure into "problem". The mounts are empty too, even though their units are still there.
  // Empty argument text is accepted as well.
  std::filesystem::remove_all(path("sys/block"));
  EXPECT_EQ(json::Marshal(call("nas.state", "")).value(),
            R"({"disks":[],"mounts":[],"problem":"the disks could not be read: open )" + path("sys/block") +
                R"(: no such file or directory"})");
}

TEST_F(NASVerbs, RefusalsBeforeAnyJob) {
  // The first share, Near, lies on /srv/photos2, which begins with the same characters as
  // /srv/photos but is another directory. The eject below must therefore name Family, which a
  // plain prefix comparison would not do. Later shares the mount point itself and comes after
  // Family, so it is not the one named.
  write("state/shares.json",
        R"({"shares":[{"name":"Near","path":"/srv/photos2/x","access":{"anna":"read"}},)"
        R"({"name":"Family","path":"/srv/photos/family","access":{"anna":"read"}},)"
        R"({"name":"Later","path":"/srv/photos","access":{"anna":"read"}}]})");
  build();
  struct Case {
    const char *verb, *args, *want;
  };
  const Case cases[] = {
      {"nas.format", R"({"disk":"sda","typed":"sda","name":"x"})",
       "/dev/sda is the disk this machine runs from, and is never formatted here"},
      {"nas.format", R"({"disk":"sdc","typed":"sdb","name":"backup"})", "that does not match sdc, so nothing was done"},
      {"nas.format", R"({"disk":"sdc","typed":"sdc","name":"photos"})", "a disk is already called photos"},
      {"nas.mount", R"({"part":"sdb1","name":"again"})", "/dev/sdb1 is already mounted at /srv/photos"},
      {"nas.eject", R"({"name":"films"})", "the zevra does not mount a disk called films"},
      {"nas.eject", R"({"name":"photos"})", "the share Family is on photos; remove it first"},
      {"nas.mirror", R"({"name":"media","target":"sdc","typed":"sdc"})",
       "media is exfat; only a btrfs disk can be mirrored -- format one, or move what is on it"},
      {"nas.unmirror", R"({"name":"photos","which":"missing","typed":"photos"})", "photos is not a mirror"},
      {"nas.unhold", R"({"name":"photos","typed":"photos"})", "photos is not a mirror"},
      {"nas.tryagain", R"({"name":"photos"})", "photos is not a mirror"},
  };
  // Each sentence is compared in full because it is what the user gets to read. The two checks
  // after the loop show that a refusal comes before a job exists and before the daemon is asked
  // anything.
  for (const Case& c : cases) EXPECT_EQ(problem(c.verb, c.args), c.want) << c.verb << " " << c.args;
  EXPECT_TRUE(ops_->requests.empty());
  EXPECT_FALSE(installer_->Current().has_value());

  // A mirror's unit, with a note that holds nothing.
  write("units/srv-photos.mount",
        zevra::nas::WithOptions(zevra::nas::MountUnit("photos", "/srv/photos", "p-1", "btrfs"),
                                "nofail,noatime,compress=zstd:1,degraded"));
  // The same two calls answered "photos is not a mirror" a moment ago. The option degraded in the
  // rewritten unit is what makes photos count as a mirror, so the verbs now get as far as its
  // note. No second build() is needed, because the units are read again on a call.
  EXPECT_EQ(problem("nas.unhold", R"({"name":"photos","typed":"photos"})"), "photos is not held");
  EXPECT_EQ(problem("nas.tryagain", R"({"name":"photos"})"), "nothing on photos stopped");

  // Arguments that make no sense are errors, not problems: an array where an object belongs, a
  // missing name, which is read as the empty name, and a partition name that would lead out of the
  // directory it is looked up in.
  for (const auto& [verb, args, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"nas.format", "[1]", "EBADARGS: args must name a disk"},
           {"nas.format", R"({"disk":"sdc","typed":"sdc"})", "EBADARGS: \"\" is not a disk's name"},
           {"nas.mount", R"({"part":"../sda1","name":"x"})", "EBADARGS: which partition?"},
       }) {
    auto r = CallVerb(reg_, verb, args);
    ASSERT_FALSE(r.ok()) << verb << args;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST_F(NASVerbs, NoInstallerDeclines) {
  build(false);
  EXPECT_EQ(problem("nas.format", R"({"disk":"sdc","typed":"sdc","name":"backup"})"), "the installer is not available");
}

// The unit comes from apps::UnitFile, not from text written here, so the search for an app's
// folders is tested against the form the apps code really produces. If that form changes and the
// NAS side does not follow, this test fails.
TEST_F(NASVerbs, EjectRefusedForAnAppsData) {
  const zevra::apps::App a = *zevra::apps::Get("jellyfin");
  zevra::apps::UnitParams p;
  p.Podman = "/usr/bin/podman";
  p.DataRoot = "/var/lib/zevra/apps";
  for (const auto& f : a.Folders) p.Folders[f.ID] = "/srv/photos/" + f.ID;
  auto unit = zevra::apps::UnitFile(a, p);
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  write("units/zevra-jellyfin.service", *unit);
  build();
  EXPECT_EQ(problem("nas.eject", R"({"name":"photos"})"), a.Name + " keeps its data on photos; move it off first");
  const json::Value state = call("nas.state", "");
  // The app is listed once, however many of its folders lie on the disk.
  EXPECT_EQ(json::Marshal(state.as_object().at("mounts").as_array()[1].as_object().at("apps")).value(),
            "[\"" + a.Name + "\"]");
}

TEST_F(NASVerbs, FormatJobHandsTheRequestOn) {
  build();
  // The spaces and the /dev/ prefix do not stop the typed name from matching sdc. The request
  // recorded below still carries the text exactly as typed, so the trimming is for the comparison
  // alone.
  json::Value started = call("nas.format", R"({"disk":"sdc","typed":" /dev/sdc ","name":"backup"})");
  ASSERT_TRUE(started.is_object());
  EXPECT_TRUE(started.as_object().at("ok").as_bool());
  const install::Job job = finished();
  EXPECT_EQ(job.State, "done");
  EXPECT_EQ(job.Module, "nas");
  EXPECT_EQ(job.Disk, "backup");
  EXPECT_EQ(job.Name, "the disk backup");
  EXPECT_EQ(job.Action, "format");
  // Nothing in the arguments names alice; the name comes from the caller that CallVerb presents.
  EXPECT_EQ(job.By, "alice");
  ASSERT_EQ(job.Steps.size(), 2u);
  EXPECT_EQ(job.Steps[0], (install::Step{"Erasing /dev/sdc and making a btrfs filesystem on it", "done", ""}));
  // The daemon's answer becomes the detail of the last step, while the first ends with an empty
  // one. The progress line "Working on it" sent by diskOps is not left in either finished step.
  EXPECT_EQ(job.Steps[1], (install::Step{"Mounting it at /srv/backup", "done", ops_->answer}));
  ASSERT_EQ(ops_->requests.size(), 1u);
  const installer::DiskRequest& r = ops_->requests[0];
  EXPECT_EQ(json::Marshal(r).value(), R"({"op":"format","disk":"sdc","typed":" /dev/sdc ","name":"backup"})");

  // A job that has ended is still reported by nas.state, so its result can be shown after the
  // fact.
  const json::Value state = call("nas.state", "");
  EXPECT_EQ(state.as_object().at("job").as_object().at("action").as_string(), "format");
}

TEST_F(NASVerbs, OneStepJobKeepsTheAnswerAndFailuresTheirSentence) {
  build();
  // Has to be set before the verb is called, because the job runs on another thread and may read
  // it at once. The recording does not touch the units, so photos and media are both still there
  // for the second eject.
  ops_->answer = "ejected; it can be unplugged";
  ASSERT_TRUE(call("nas.eject", R"({"name":"photos"})").as_object().at("ok").as_bool());
  install::Job job = finished();
  ASSERT_EQ(job.Steps.size(), 1u);
  EXPECT_EQ(job.Steps[0], (install::Step{"Unmounting /srv/photos", "done", "ejected; it can be unplugged"}));

  // The daemon's sentence must arrive unchanged in two places, as the job's problem and as the
  // detail of the step that failed. media is not mounted, and ejecting it starts a job all the
  // same.
  ops_->fail = "unmounting /srv/media: target is busy";
  ASSERT_TRUE(call("nas.eject", R"({"name":"media"})").as_object().at("ok").as_bool());
  job = finished();
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Problem, ops_->fail);
  EXPECT_EQ(job.Steps[0].State, "failed");
  EXPECT_EQ(job.Steps[0].Detail, ops_->fail);
}

// The install daemon went away in the middle of a job (killed, say): the
// job says what it left on the machine, done when it had got to its end.
TEST_F(NASVerbs, AJobWhoseInstallerWentAwaySaysWhatItLeft) {
  build();
  ops_->error = installer::ErrStopped;
  struct Case {
    const char* name;
    bool unit_gone;
    std::string state, problem, detail;
  };
  // The order matters: the second case deletes media's unit, and nothing writes it back between
  // the two.
  const Case cases[] = {
      {"not ejected", false, "failed",
       "the installer stopped answering before the job finished: media's unit is still there; Retry finishes it", ""},
      {"ejected", true, "done", "", "media is ejected; it can be unplugged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs inside the disk operation, just before ErrStopped is returned, so the unit is already
    // gone when the job looks at what was left. Capturing the case by reference works because
    // finished() waits for the job within the same turn of the loop.
    ops_->during = [&] {
      if (c.unit_gone) std::filesystem::remove(path("units/srv-media.mount"));
    };
    ASSERT_TRUE(call("nas.eject", R"({"name":"media"})").as_object().at("ok").as_bool());
    const install::Job job = finished();
    EXPECT_EQ(job.State, c.state);
    EXPECT_EQ(job.Problem, c.problem);
    ASSERT_EQ(job.Steps.size(), 1u);
    // A failed step repeats the job's problem as its detail, so the detail column of a case is
    // used only when the job ended as done.
    EXPECT_EQ(job.Steps[0].Detail, c.state == "done" ? c.detail : c.problem);
  }
}

class ShareVerbs : public NASVerbs {
 protected:
  // Skipping returns before the base SetUp, and then neither the test body nor build() runs.
  // Otherwise build() is called here, so the tests below write their shares into a machine whose
  // verbs are already registered.
  void SetUp() override {
    if (std::getenv("ZEVRA_SOURCE_DIR") == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    NASVerbs::SetUp();
    write("state/logins.json", R"({"accounts":["anna","bob"],"logins":[]})");
    build();
  }
  // A file that cannot be read gives "", just like an empty one.
  std::string read(const std::string& rel) {
    auto t = base::fs::ReadFile(path(rel));
    return t.ok() ? *t : "";
  }
  // An unchanged number shows that the file was not replaced by a new one, which comparing the
  // content could not tell. It is 0 when the file is missing, because st starts out zeroed.
  ino_t inode(const std::string& rel) {
    struct stat st {};
    ::stat(path(rel).c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(ShareVerbs, SetChecksThenSharesThroughAJob) {
  write("state/shares.json", R"({"shares":[{"name":"Family","path":"/srv/photos/family","access":{"anna":"read"}}]})");
  struct Case {
    const char *args, *want;
  };
  // Names are compared without regard to letter case, as the first case shows with family against
  // Family. The last three cover where a folder may lie: on a disk with a unit, on one that is
  // mounted now, and below its mount point instead of at it.
  const Case cases[] = {
      {R"({"name":"family","path":"/srv/photos/other","access":{"anna":"read"}})", "a share is already called Family"},
      {R"({"name":"Other","path":"/srv/photos/family","access":{"anna":"read"}})",
       "/srv/photos/family is already shared, as Family"},
      {R"({"name":"Other","was":"Gone","path":"/srv/photos/o","access":{"anna":"read"}})", "there is no share called Gone"},
      {R"({"name":"Other","path":"/srv/photos/o","access":{"zed":"read"}})", "there is no account called zed"},
      {R"({"name":"Other","path":"/var/o","access":{"anna":"read"}})", "/var/o is not on a disk the zevra mounts"},
      {R"({"name":"Other","path":"/srv/media/o","access":{"anna":"read"}})", "the disk media is not mounted"},
      {R"({"name":"Other","path":"/srv/photos","access":{"anna":"read"}})",
       "/srv/photos is the disk photos itself; choose a folder on it"},
  };
  for (const Case& c : cases) EXPECT_EQ(problem("nas.share.set", c.args), c.want) << c.args;
  auto bad = CallVerb(reg_, "nas.share.set", R"({"name":"Homes","path":"/srv/photos/h","access":{"anna":"read"}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "EBADARGS: Homes is a name Samba keeps for itself");
  // A control character in the comment would reach smb.conf as it is: a
  // NUL ends the comment there, a new line starts a setting of its own.
  for (const char* comment : {R"(Holidays\u0000 and more)", R"(Holidays\u001b[2J)", R"(Holi\tdays)"}) {
    // The comments are raw strings, so the backslash sequences reach the JSON parser as escapes
    // and become control characters only there. A real NUL in the C string would cut it short
    // before the verb ever saw it.
    auto ctl = CallVerb(reg_, "nas.share.set",
                        std::string(R"({"name":"Other","path":"/srv/photos/o","comment":")") + comment +
                            R"(","access":{"anna":"read"}})");
    ASSERT_FALSE(ctl.ok()) << comment;
    EXPECT_EQ(ctl.error().message(), "EBADARGS: the comment is one line, up to 80 characters") << comment;
  }
  EXPECT_TRUE(ops_->requests.empty());

  // Renamed in its letter case only, with a writer now.
  ops_->answer = "anna\n";
  // The share being edited is named by "was" and must not collide with itself: neither its own
  // name in other letters nor its own path counts as taken. The spaces around FAMILY are trimmed
  // before it is stored.
  json::Value started = call("nas.share.set", R"({"name":" FAMILY ","was":"Family","path":"/srv/photos/family",)"
                                              R"("access":{"anna":"write","bob":"read"}})");
  ASSERT_TRUE(started.as_object().at("ok").as_bool()) << json::Marshal(started).value();
  const install::Job job = finished();
  EXPECT_EQ(job.State, "done") << job.Problem;
  EXPECT_EQ(job.Action, "share");
  EXPECT_EQ(job.Disk, "photos");
  EXPECT_EQ(job.Name, "the share FAMILY");
  ASSERT_EQ(ops_->requests.size(), 1u);
  // Before the share is saved, the daemon is asked to prepare the folder. write is true because
  // anna may now write. The daemon answers "anna" and a newline, and that line without its end is
  // stored as the owner.
  EXPECT_EQ(json::Marshal(ops_->requests[0]).value(),
            R"({"op":"folder","name":"","path":"/srv/photos/family","write":true})");
  EXPECT_EQ(read("state/shares.json"),
            "{\n  \"shares\": [\n    {\n      \"name\": \"FAMILY\",\n      \"path\": \"/srv/photos/family\",\n"
            "      \"access\": {\n        \"anna\": \"write\",\n        \"bob\": \"read\"\n      },\n"
            "      \"owner\": \"anna\"\n    }\n  ]\n}\n");
  const json::Value state = call("nas.state", "");
  // disk, mounted and writable are not in shares.json; the state works them out from the mount the
  // path lies on. The empty comment is left out of the file but present here.
  EXPECT_EQ(json::Marshal(state.as_object().at("shares")).value(),
            R"([{"name":"FAMILY","path":"/srv/photos/family","comment":"","access":{"anna":"write","bob":"read"},)"
            R"("owner":"anna","disk":"photos","mounted":true,"writable":true}])");
  EXPECT_EQ(json::Marshal(state.as_object().at("accounts")).value(),
            R"([{"name":"anna","share_password":false,"too_long":false,"disabled":false,"share_only":false},)"
            R"({"name":"bob","share_password":false,"too_long":false,"disabled":false,"share_only":false}])");
}

TEST_F(ShareVerbs, LoginsWriteOnceAndEndChangedSessions) {
  write("state/shares.json",
        R"({"shares":[{"name":"Family","path":"/srv/photos/family","access":{"anna":"read","bob":"write","carl":"read"}}]})");
  const std::string hash_a = "8846F7EAEE8FB117AD06BDD830B7586C", hash_b = "0CB6948805F797BF2A82807973B89537";
  const std::string args = R"({"accounts":[{"username":"bob","nt_hash":")" + hash_b +
                           R"(","share_only":true},{"username":"anna","nt_hash":")" + hash_a + R"("}]})";
  std::filesystem::remove(path("state/logins.json"));
  // bob is sent before anna, yet the saved file lists anna first. The stored order therefore does
  // not depend on the order of the request. The count returned is the number of shares, not of
  // accounts.
  json::Value first = call("nas.logins", args);
  EXPECT_EQ(json::Marshal(first).value(), R"({"shares":1})");
  struct stat st {};
  ASSERT_EQ(::stat(path("state/logins.json").c_str(), &st), 0);
  // The file holds password hashes, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read("state/logins.json"), "{\n  \"accounts\": [\n    \"anna\",\n    \"bob\"\n  ],\n  \"share_only\": [\n"
                                       "    \"bob\"\n  ],\n  \"logins\": [\n    {\n      \"username\": \"anna\",\n"
                                       "      \"nt_hash\": \"" + hash_a + "\"\n    },\n    {\n      \"username\": \"bob\",\n"
                                       "      \"nt_hash\": \"" + hash_b + "\"\n    }\n  ]\n}\n");
  // carl is no account any more.
  EXPECT_EQ(read("state/shares.json").find("carl"), std::string::npos);
  EXPECT_NE(read("accounts.log").find("-- nas-anna\n"), std::string::npos);

  const ino_t before = inode("state/logins.json");
  write("standin.log", "");
  call("nas.logins", args);
  EXPECT_EQ(inode("state/logins.json"), before);
  EXPECT_EQ(read("standin.log"), "");

  // bob's password changes: only bob's connection ends.
  write("table", "smbstatus\t-b\t0\t4242 nas-anna zevra-nas 10.0.0.2\\n4343 nas-bob zevra-nas 10.0.0.3\n");
  const std::string changed = R"({"accounts":[{"username":"bob","nt_hash":")" + hash_a +
                              R"(","share_only":true},{"username":"anna","nt_hash":")" + hash_a + R"("}]})";
  call("nas.logins", changed);
  const std::string log = read("standin.log");
  EXPECT_NE(log.find("smbcontrol 4343 shutdown\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("smbcontrol 4242"), std::string::npos) << log;

  auto bad = CallVerb(reg_, "nas.logins", "[]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "EBADARGS: args must list accounts");
  // An empty account list leaves the access lists alone.
  call("nas.logins", R"({"accounts":[]})");
  EXPECT_NE(read("state/shares.json").find("bob"), std::string::npos);
}

TEST_F(ShareVerbs, RemoveTheLastShareStopsSamba) {
  write("state/shares.json", R"({"shares":[{"name":"Family","path":"/srv/photos/family","access":{"anna":"read"}}]})");
  EXPECT_EQ(problem("nas.share.remove", R"({"name":"Films"})"), "there is no share called Films");
  write("standin.log", "");
  // Typed in small letters, the name still finds Family. Unlike setting a share, removing one is
  // finished when the call returns, so the files and the log are checked without waiting for a
  // job.
  json::Value removed = call("nas.share.remove", R"({"name":"family"})");
  EXPECT_EQ(json::Marshal(removed).value(), R"({"ok":true,"problem":""})");
  EXPECT_EQ(read("state/shares.json"), "{\n  \"shares\": []\n}\n");
  const std::string log = read("standin.log");
  // With no share left, both the file server smbd and the discovery service wsdd2 are stopped and
  // kept from starting at boot; disable alone would leave them running, and --now adds the stop.
  EXPECT_NE(log.find("systemctl disable --now smbd\n"), std::string::npos) << log;
  EXPECT_NE(log.find("systemctl disable --now wsdd2.service\n"), std::string::npos) << log;
}


// A second btrfs disk "tank": a mirror of sde1 and sdf1, mounted at
// /srv/tank, both disks present, its data on both, and every disk with its
// monthly check. Each test then breaks one thing.
class MirrorTending : public NASVerbs {
 protected:
  // The option degraded in tank's unit marks it as a mirror. Checks are enabled for the two btrfs
  // disks only: media is exFAT and has none, and the module still finds nothing to do on this
  // untouched machine.
  void SetUp() override {
    NASVerbs::SetUp();
    member("sde", "8:64", "s-e");
    member("sdf", "8:80", "s-f");
    write("units/srv-tank.mount", zevra::nas::WithOptions(zevra::nas::MountUnit("tank", "/srv/tank", "t-1", "btrfs"),
                                                          zevra::nas::Options("btrfs") + ",degraded"));
    mountinfo(true);
    poolDevices({"sde1", "sdf1"});
    write(kPool + "allocation/data/raid1/used_bytes", "300\n");
    write(kPool + "exclusive_operation", "none\n");
    timer("photos");
    timer("tank");
  }
  // Works out the numbers of the first partition from those of the disk by adding one to the minor
  // number: "8:64" is split after the colon and gives "8:65". Both members share the UUID t-1 and
  // differ only in the sub-UUID, which is what the notes use to name one of them.
  void member(const std::string& disk, const std::string& numbers, const std::string& sub) {
    dev(disk, kSectorsOf500G, numbers);
    const std::string part_numbers = numbers.substr(0, numbers.find(':') + 1) +
                                     std::to_string(std::stoi(numbers.substr(numbers.find(':') + 1)) + 1);
    dev(disk + "/" + disk + "1", kSectorsOf500G, part_numbers);
    udev(part_numbers, "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=t-1\nE:ID_FS_UUID_SUB=" + sub + "\n");
  }
  // Takes away only the block device. What btrfs lists is separate, so a test that wants the
  // filesystem to notice calls poolDevices() as well.
  void unplug(const std::string& disk) { std::filesystem::remove_all(path("sys/block/" + disk)); }
  void mountinfo(bool tank_mounted) {
    write("proc/self/mountinfo", std::string("21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                             "22 21 0:40 / /srv/photos rw - btrfs /dev/sdb1 rw\n") +
                                     (tank_mounted ? "23 21 0:41 / /srv/tank rw - btrfs /dev/sde1 rw\n" : ""));
  }
  // The members the kernel lists, and how many of the filesystem's are missing.
  void poolDevices(const std::vector<std::string>& devices, int missing = 0) {
    // The old directories are removed first, or a member listed earlier would stay listed. The
    // devinfo entries are numbered from 1, present members first: one device and one missing gives
    // 1/missing as 0 and 2/missing as 1.
    std::filesystem::remove_all(path(kPool + "devices"));
    std::filesystem::remove_all(path(kPool + "devinfo"));
    for (const std::string& d : devices) write(kPool + "devices/" + d + "/x", "");
    for (size_t i = 1; i <= devices.size() + missing; ++i) {
      write(kPool + "devinfo/" + std::to_string(i) + "/missing", i > devices.size() ? "1\n" : "0\n");
    }
  }
  // An enabled systemd timer is an entry in timers.target.wants, so an empty file of the right
  // name is enough. The part after the @ is the name of the disk.
  void timer(const std::string& name) { write("units/timers.target.wants/zevra-scrub@" + name + ".timer", ""); }
  void note(const std::string& json) { write("state/mirrors/tank.json", json); }

  // Builds the machine on first use, so files, nas_off_ and half_wait_ must be set by then. Each
  // call returns a new module that remembers nothing of earlier looks. HalfWait is copied again
  // because the looping tests change it after the first build().
  std::shared_ptr<nasModule> module() {
    if (!installer_) build();
    cfg_.HalfWait = half_wait_;
    return std::make_shared<nasModule>(withDefaults(cfg_));
  }
  // Asks a fresh module, so it suits reasons that hold at a single look. A reason that appears
  // only after a wait needs one module kept across several looks.
  std::string reason() { return module()->needTend(); }

  const std::string kPool = "sys/fs/btrfs/t-1/";
};

TEST_F(MirrorTending, MonthlyChecksComeFirst) {
  EXPECT_EQ(reason(), "");
  std::filesystem::remove(path("units/timers.target.wants/zevra-scrub@tank.timer"));
  EXPECT_EQ(reason(), "tank has no monthly check");
  timer("tank");
  // There is no unit for a disk called gone, so this timer is a leftover. tank's own timer has to
  // be put back first, since its absence would be the reason reported.
  timer("gone");
  EXPECT_EQ(reason(), "a monthly check is left of gone");
}

TEST_F(MirrorTending, AMountedDiskWithBothMembers) {
  struct Case {
    const char* what;
    std::function<void()> set;
    std::string want;
  };
  // Most cases change one thing on a healthy mirror. The pairs with "stopped" show the rule that
  // keeps the module from repeating itself: once a note says that the work gave up, the same
  // condition is no longer a reason. A balance that is running is no reason either, while a paused
  // one is.
  const Case cases[] = {
      {"healthy", [] {}, ""},
      {"udev rule left", [this] { write("udev/65-zevra-mirror-t-1.rules", ""); },
       "tank has both its disks again"},
      {"alone noted", [this] { note(R"({"alone_from":"s-e"})"); }, "tank has both its disks again"},
      {"copy paused", [this] { write(kPool + "exclusive_operation", "balance paused\n"); },
       "tank's copy is paused"},
      {"copy paused, work stopped",
       [this] {
         write(kPool + "exclusive_operation", "balance paused\n");
         note(R"({"stopped":"it broke off"})");
       },
       ""},
      {"an operation runs", [this] { write(kPool + "exclusive_operation", "balance\n"); }, ""},
      {"being taken off", [this] { note(R"({"unmirror":"sub:s-f"})"); },
       "tank is being taken off a disk"},
      {"unit of one disk",
       [this] {
         write("units/srv-tank.mount", zevra::nas::MountUnit("tank", "/srv/tank", "t-1", "btrfs"));
       },
       "tank's unit does not say what it is"},
      {"data once", [this] { write(kPool + "allocation/data/single/used_bytes", "100\n"); },
       "tank holds some data once"},
      {"data once, stopped",
       [this] {
         write(kPool + "allocation/data/single/used_bytes", "100\n");
         note(R"({"stopped":"no room"})");
       },
       ""},
      {"check owed", [this] { note(R"({"recheck":true})"); }, "tank wants every file checked"},
      {"check owed, its work stopped",
       [this] { note(R"({"recheck":true,"work":"recheck","stopped":"three tries"})"); }, ""},
      {"work left noted", [this] { note(R"({"work":"convert"})"); }, "tank's work is done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first turn repeats what the fixture has already done. Later turns depend on it, because
    // the whole tree is deleted at the end of a turn so that one case's files cannot leak into the
    // next.
    SetUp();
    c.set();
    EXPECT_EQ(reason(), c.want);
    std::filesystem::remove_all(path(""));
  }
}

TEST_F(MirrorTending, AMountedDiskWithAMemberMissing) {
  struct Case {
    const char* what;
    bool sdf_plugged;
    const char* note;
    std::string want;
  };
  // Running on one disk is accepted once the note says so: alone_from names the member in use and
  // recheck records that a check is owed. A recheck_at in the note means a check has begun since,
  // so the state must be noted anew. The "back" member does the same for a disk that was plugged
  // in again.
  const Case cases[] = {
      {"not noted", false, "{}", "tank is used with a disk missing"},
      {"noted", false, R"({"recheck":true,"alone_from":"s-e"})", ""},
      {"check started since", false, R"({"recheck":true,"recheck_at":"2026-01-01T00:00:00Z","alone_from":"s-e"})",
       "tank is used with a disk missing"},
      {"plugged in again", true, R"({"recheck":true,"alone_from":"s-e"})",
       "tank's missing disk is plugged in, or out, again"},
      {"plugged in, noted", true, R"({"recheck":true,"alone_from":"s-e","back":"sdf1"})", ""},
      {"alone, not noted", false, R"({"recheck":true})", "tank is used from one disk, not yet noted"},
      {"taking the missing one out", false, R"({"recheck":true,"alone_from":"s-e","unmirror":"missing"})",
       "tank's work in the background stopped"},
      {"taking it out, stopped", false,
       R"({"recheck":true,"alone_from":"s-e","unmirror":"missing","stopped":"three tries"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    poolDevices({"sde1"}, 1);
    // When sdf stays plugged in, its device and udev record are there while btrfs still counts one
    // member as missing. That is a disk which has come back but has not been taken up again.
    if (!c.sdf_plugged) unplug("sdf");
    note(c.note);
    EXPECT_EQ(reason(), c.want);
    std::filesystem::remove_all(path(""));
  }
}

TEST_F(MirrorTending, AnUnmountedMirrorWaitsBeforeItIsMountedFromOneDisk) {
  struct Case {
    const char* what;
    base::time::Duration half_wait;
    const char* note;
    std::string want;
  };
  // Only sde1, whose sub-UUID is s-e, is present in these cases. Mounting from it is in order when
  // the note names s-e or nobody. When the note says s-f ran alone, sde1 may hold older data, so
  // the reason is worded differently, and once the mirror is held there is none.
  const Case cases[] = {
      {"the member that ran alone", {}, R"({"alone_from":"s-e"})", "tank is a mirror not mounted, and sde1 is here"},
      {"nothing noted", {}, "{}", "tank is a mirror not mounted, and sde1 is here"},
      {"another member ran alone, held", {}, R"({"alone_from":"s-f","held":"sdf ran alone"})", ""},
      {"another member ran alone", {}, R"({"alone_from":"s-f"})",
       "tank is a mirror not mounted, and only a disk it must not be mounted from is here"},
      {"a shorter wait", 30 * base::time::kSecond, "{}", "tank is a mirror not mounted, and sde1 is here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    half_wait_ = c.half_wait;
    // Mirrors the default of the module, so the steps below can go to one second before the limit
    // and then exactly onto it. With 180 seconds that is a look at 179, which finds nothing, and
    // one at 180, which gives the reason.
    const base::time::Duration wait = c.half_wait > base::time::Duration() ? c.half_wait : 180 * base::time::kSecond;
    unplug("sdf");
    std::filesystem::remove_all(path(kPool));
    mountinfo(false);
    note(c.note);
    std::shared_ptr<nasModule> m = module();
    // The same module is used for all the looks, since it keeps the time at which the mirror was
    // first seen unmounted.
    EXPECT_EQ(m->needTend(), "") << "the first look only notes the time";
    clock_.Advance(wait - base::time::kSecond);
    EXPECT_EQ(m->needTend(), "");
    clock_.Advance(base::time::kSecond);
    EXPECT_EQ(m->needTend(), c.want);
    // Mounted again, the wait starts afresh the next time.
    mountinfo(true);
    // One look while tank is mounted lets the module forget the old time; its answer does not
    // matter here. If the time were kept, the last look would find the full wait already over and
    // give the reason at once.
    poolDevices({"sde1"}, 1);
    (void)m->needTend();
    std::filesystem::remove_all(path(kPool));
    mountinfo(false);
    EXPECT_EQ(m->needTend(), "");
    std::filesystem::remove_all(path(""));
  }
}

TEST_F(MirrorTending, ALookAsksOnlyWhenThereIsAReason) {
  std::shared_ptr<nasModule> m = module();
  // A look runs to its end before it returns, so the requests and the log can be checked straight
  // away. A healthy machine leaves no trace in either.
  m->tendOnce(base::context::Background());
  EXPECT_TRUE(ops_->requests.empty());
  EXPECT_EQ(logs_.Text(), "");

  std::filesystem::remove(path("units/timers.target.wants/zevra-scrub@tank.timer"));
  ops_->answer = "the monthly check of tank is set up";
  m->tendOnce(base::context::Background());
  ASSERT_EQ(ops_->requests.size(), 1u);
  // This refers into the vector of requests, which the next look adds to and may move, so all
  // checks on it stand before that look.
  const installer::DiskRequest& req = ops_->requests[0];
  EXPECT_EQ(req.Op, "tend");
  // Joining the other fields checks in one go that they are all empty. The daemon is told only to
  // tend, and not which disk or why.
  EXPECT_EQ(req.Name + req.Disk + req.Part + req.Target + req.Which + req.Path + req.Typed, "");
  EXPECT_TRUE(logs_.Has("nas: the monthly check of tank is set up\n")) << logs_.Text();

  // The recording sets up no timer, so the reason is unchanged and the next look asks again. A
  // failed request is logged together with its reason, which a successful one leaves to the
  // daemon's answer.
  ops_->fail = "the install daemon is not running";
  m->tendOnce(base::context::Background());
  EXPECT_TRUE(logs_.Has("nas: tending the disks (tank has no monthly check): the install daemon is not running\n"))
      << logs_.Text();
  EXPECT_EQ(ops_->requests.size(), 2u);
}

TEST_F(MirrorTending, NoLookWhileTheModuleIsOff) {
  // A reason to act is put in place first. Without it the look would stay silent anyway, and the
  // test would not show that the module being off is what stops it.
  std::filesystem::remove(path("units/timers.target.wants/zevra-scrub@tank.timer"));
  nas_off_ = true;
  module()->tendOnce(base::context::Background());
  EXPECT_TRUE(ops_->requests.empty());
  EXPECT_EQ(logs_.Text(), "");
}

TEST_F(MirrorTending, NoLookWhileAnyJobRuns) {
  std::filesystem::remove(path("units/timers.target.wants/zevra-scrub@tank.timer"));
  std::shared_ptr<nasModule> m = module();
  // A job of another module that holds until the test lets it go.
  std::mutex mu;
  // Locked before the job starts, so the job blocks on it and is certain to be running during the
  // look. The job holds mu by reference, which is why finished() must be reached before the test
  // returns.
  mu.lock();
  install::Started started =
      installer_->startJob("apps", "web", "Web", "install", "", "anna", {"Waiting"}, [&](install::runner&) {
        std::lock_guard l(mu);
        return std::string();
      });
  ASSERT_TRUE(started.refusal.empty()) << started.refusal;
  m->tendOnce(base::context::Background());
  mu.unlock();
  finished();
  EXPECT_TRUE(ops_->requests.empty());
  EXPECT_EQ(logs_.Text(), "");
  // The look that was skipped is not made up for by itself; the missing timer is still there, and
  // the next look finds it.
  m->tendOnce(base::context::Background());
  EXPECT_EQ(ops_->requests.size(), 1u) << "once the job has ended, the look asks";
}

TEST_F(MirrorTending, TheMirrorMembersOfTheState) {
  write(kPool + "allocation/data/single/used_bytes", "100\n");
  // 1 GiB is 2097152 sectors of 512 bytes. sdg has 2097151 and sdh exactly 2097152, so the pair
  // pins the smallest size accepted for a mirror's other disk.
  dev("sdg", (int64_t{1} << 30) / 512 - 1, "8:96");
  dev("sdh", (int64_t{1} << 30) / 512, "8:112");
  write("state/scrub/tank.txt", "scrub status\n");
  // sdi: a disk of a btrfs mounted through another of its disks, which
  // shows no mount point of its own.
  dev("sdi", kSectorsOf500G, "8:128");
  dev("sdi/sdi1", kSectorsOf500G, "8:129");
  udev("8:129", "E:ID_FS_TYPE=btrfs\nE:ID_FS_UUID=r-9\n");
  write("sys/fs/btrfs/r-9/devices/sdi1/x", "");
  // No member has the sub-UUID "nobody", so the state has to report the disk being taken off as
  // "missing".
  note(R"({"unmirror":"sub:nobody","work":"recheck","recheck":true})");
  build();
  json::Value state = call("nas.state", "");
  const json::Array& mounts = state.as_object().at("mounts").as_array();
  ASSERT_EQ(mounts.size(), 3u);
  const json::Object& tank = mounts[2].as_object();
  EXPECT_EQ(tank.at("name").as_string(), "tank");
  EXPECT_TRUE(tank.at("mirror").as_bool());
  // 300 bytes are stored twice and 100 once, so 300 of 400, or 75 percent, have been copied.
  EXPECT_EQ(tank.at("copied").as_int64(), 75);
  EXPECT_EQ(json::Marshal(tank.at("devices")).value(),
            R"([{"part":"sde1","disk":"sde","model":"","usb":false,"serial":"","bytes":536870912000},)"
            R"({"part":"sdf1","disk":"sdf","model":"","usb":false,"serial":"","bytes":536870912000}])");
  // sdc (blank), sdd (nothing of it in use) and sdh (exactly 1 GiB) could
  // become its other disk; sdg is a byte short, and sdi is offered to no
  // mirror, which would refuse it.
  std::vector<std::string> targets;
  for (const json::Value& t : tank.at("targets").as_array()) targets.emplace_back(t.as_object().at("disk").as_string());
  EXPECT_EQ(targets, (std::vector<std::string>{"sdc", "sdd", "sdh"}));
  EXPECT_EQ(problem("nas.mirror", R"({"name":"photos","target":"sdi","typed":"sdi"})"),
            "/dev/sdi1 is a disk of a btrfs in use");
  EXPECT_EQ(tank.at("unmirror").as_string(), "missing");
  // Present because the note owes a check, and false because it has no "stopped". Further down, a
  // note without recheck leaves the member out altogether.
  EXPECT_FALSE(tank.at("recheckStopped").as_bool());
  EXPECT_TRUE(tank.contains("scrub"));
  // An exFAT disk has no mirror members.
  EXPECT_FALSE(mounts[0].as_object().contains("mirror"));

  note(R"({"unmirror":"sub:s-f"})");
  std::filesystem::remove_all(path(kPool + "allocation"));
  // The answer is kept in a variable of its own because the object below refers into it. With a
  // real member noted, s-f is turned into the partition's name, sdf1.
  json::Value next = call("nas.state", "");
  const json::Object& again = next.as_object().at("mounts").as_array()[2].as_object();
  EXPECT_EQ(again.at("unmirror").as_string(), "sdf1");
  EXPECT_FALSE(again.contains("recheckStopped"));
  EXPECT_EQ(again.at("copied").as_int64(), 100) << "nothing stored is all copied";

  // Away from the kernel: what the unit and the note still tell.
  std::filesystem::remove_all(path(kPool));
  note(R"({"held":"sdf ran alone","alone_from":"s-f"})");
  json::Value away = call("nas.state", "");
  EXPECT_EQ(json::Marshal(away.as_object().at("mounts").as_array()[2].as_object().at("held_other")).value(), "true");
  // Only alone_from was dropped from the note, and held_other turns from true to false. The unit
  // alone still makes tank a mirror, but the list of devices is left out now that the kernel has
  // no entry for the filesystem.
  note(R"({"held":"sdf ran alone"})");
  away = call("nas.state", "");
  const json::Object& held = away.as_object().at("mounts").as_array()[2].as_object();
  EXPECT_FALSE(held.at("held_other").as_bool());
  EXPECT_TRUE(held.at("mirror").as_bool());
  EXPECT_FALSE(held.contains("devices"));
}


}  // namespace
}  // namespace zevra::broker::nas

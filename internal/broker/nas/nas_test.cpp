#include "internal/broker/nas/nas.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/apps/apps.h"
#include "internal/apps/unit.h"
#include "internal/base/fs/file.h"
#include "internal/installer/stubops.h"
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
  std::pair<std::string, Error> Disk(const Context&, const installer::DiskRequest& req,
                                     const installer::Progress& progress) override {
    {
      std::lock_guard l(mu);
      requests.push_back(req);
    }
    if (progress) progress("Working on it");
    if (!fail.empty()) return {fail, Error::New(fail)};
    return {answer, Error()};
  }
  std::mutex mu;
  std::vector<installer::DiskRequest> requests;
  std::string answer = "done; it is mounted at /srv/backup";
  std::string fail;
};

constexpr int64_t kSectorsOf500G = int64_t{500} << 21;

class NASVerbs : public ::testing::Test {
 protected:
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
    write("sys/fs/btrfs/p-1/devices/sdb1/x", "");
    write("units/srv-photos.mount", zevra::nas::MountUnit("photos", "/srv/photos", "p-1", "btrfs"));
    write("units/srv-media.mount", zevra::nas::MountUnit("media", "/srv/media", "e-1", "exfat"));
    ops_ = std::make_shared<diskOps>();
  }
  void TearDown() override {
    installer_.reset();
    gate_.reset();
  }

  std::string path(const std::string& rel) const { return tmp_.File(rel); }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }
  void dev(const std::string& rel, int64_t sectors, const std::string& numbers) {
    write("sys/block/" + rel + "/size", std::to_string(sectors) + "\n");
    write("sys/block/" + rel + "/dev", numbers + "\n");
  }
  void udev(const std::string& numbers, const std::string& lines) { write("run/udev/data/b" + numbers, lines); }

  void build(bool with_installer = true) {
    modgate::ModulesConfig mc;
    mc.StatePath = path("modules/state.json");
    modgate::ModuleInfo nas;
    nas.ID = "nas";
    nas.Name = "NAS";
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
    cfg.Installer = with_installer ? installer_.get() : nullptr;
    cfg.Gate = gate_.get();
    cfg.Logger = base::log::Logger::Discard();
    ASSERT_TRUE(RegisterNASVerbs(reg_, cfg).ok());
  }

  json::Value call(const std::string& verb, const std::string& args) {
    auto v = CallVerb(reg_, verb, args);
    EXPECT_TRUE(v.ok()) << verb << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : json::Value();
  }
  std::string problem(const std::string& verb, const std::string& args) {
    json::Value v = call(verb, args);
    if (!v.is_object() || !v.as_object().contains("problem")) return "";
    return std::string(v.as_object().at("problem").as_string());
  }
  // Waits until the job has ended and answers it.
  install::Job finished() {
    std::optional<install::Job> job;
    EXPECT_TRUE(testsupport::WaitFor([&] {
      job = installer_->Current();
      return job && job->State != "running";
    }));
    return job.value_or(install::Job{});
  }

  testsupport::TempDir tmp_{"nas-verbs"};
  std::shared_ptr<diskOps> ops_;
  std::unique_ptr<modgate::ModuleGate> gate_;
  std::unique_ptr<install::Installer> installer_;
  server::Registry reg_;
};

TEST_F(NASVerbs, StateListsDisksAndMounts) {
  build();
  json::Value state = call("nas.state", R"({"ignored": true})");
  ASSERT_TRUE(state.is_object());
  const json::Object& o = state.as_object();
  EXPECT_FALSE(o.contains("problem"));
  EXPECT_FALSE(o.contains("job"));
  const json::Array& disks = o.at("disks").as_array();
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(json::Marshal(disks[0]).value(),
            R"({"name":"sda","bytes":536870912000,"model":"","serial":"","usb":false,"removable":false,)"
            R"("system":true,"read_only":false,"parts":[{"name":"sda1","bytes":536870912000,"fstype":"ext4",)"
            R"("label":"","mounted":"/","holders":[]}],"holders":[],"suggest":"disk1"})");
  const json::Object& sdb1 = disks[1].as_object().at("parts").as_array()[0].as_object();
  EXPECT_EQ(sdb1.at("zevra").as_string(), "photos");
  EXPECT_FALSE(sdb1.contains("can_mount"));
  const json::Object& sdd1 = disks[3].as_object().at("parts").as_array()[0].as_object();
  EXPECT_TRUE(sdd1.at("can_mount").as_bool());
  EXPECT_EQ(sdd1.at("suggest").as_string(), "mymusic");

  const json::Array& mounts = o.at("mounts").as_array();
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(json::Marshal(mounts[0]).value(),
            R"({"name":"media","at":"/srv/media","fstype":"exfat","writable":false,"apps":[],"mounted":false})");
  EXPECT_EQ(mounts[1].as_object().at("name").as_string(), "photos");
  EXPECT_TRUE(mounts[1].as_object().at("writable").as_bool());

  std::filesystem::remove_all(path("sys/block"));
  EXPECT_EQ(json::Marshal(call("nas.state", "")).value(),
            R"({"disks":[],"mounts":[],"problem":"the disks could not be read: open )" + path("sys/block") +
                R"(: no such file or directory"})");
}

TEST_F(NASVerbs, RefusalsBeforeAnyJob) {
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
  for (const Case& c : cases) EXPECT_EQ(problem(c.verb, c.args), c.want) << c.verb << " " << c.args;
  EXPECT_TRUE(ops_->requests.empty());
  EXPECT_FALSE(installer_->Current().has_value());

  // A mirror's unit, with a note that holds nothing.
  write("units/srv-photos.mount",
        zevra::nas::WithOptions(zevra::nas::MountUnit("photos", "/srv/photos", "p-1", "btrfs"),
                                "nofail,noatime,compress=zstd:1,degraded"));
  EXPECT_EQ(problem("nas.unhold", R"({"name":"photos","typed":"photos"})"), "photos is not held");
  EXPECT_EQ(problem("nas.tryagain", R"({"name":"photos"})"), "nothing on photos stopped");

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
  EXPECT_EQ(json::Marshal(state.as_object().at("mounts").as_array()[1].as_object().at("apps")).value(),
            "[\"" + a.Name + "\"]");
}

TEST_F(NASVerbs, FormatJobHandsTheRequestOn) {
  build();
  json::Value started = call("nas.format", R"({"disk":"sdc","typed":" /dev/sdc ","name":"backup"})");
  ASSERT_TRUE(started.is_object());
  EXPECT_TRUE(started.as_object().at("ok").as_bool());
  const install::Job job = finished();
  EXPECT_EQ(job.State, "done");
  EXPECT_EQ(job.Module, "nas");
  EXPECT_EQ(job.Disk, "backup");
  EXPECT_EQ(job.Name, "the disk backup");
  EXPECT_EQ(job.Action, "format");
  EXPECT_EQ(job.By, "alice");
  ASSERT_EQ(job.Steps.size(), 2u);
  EXPECT_EQ(job.Steps[0], (install::Step{"Erasing /dev/sdc and making a btrfs filesystem on it", "done", ""}));
  EXPECT_EQ(job.Steps[1], (install::Step{"Mounting it at /srv/backup", "done", ops_->answer}));
  ASSERT_EQ(ops_->requests.size(), 1u);
  const installer::DiskRequest& r = ops_->requests[0];
  EXPECT_EQ(json::Marshal(r).value(), R"({"op":"format","disk":"sdc","typed":" /dev/sdc ","name":"backup"})");

  const json::Value state = call("nas.state", "");
  EXPECT_EQ(state.as_object().at("job").as_object().at("action").as_string(), "format");
}

TEST_F(NASVerbs, OneStepJobKeepsTheAnswerAndFailuresTheirSentence) {
  build();
  ops_->answer = "ejected; it can be unplugged";
  ASSERT_TRUE(call("nas.eject", R"({"name":"photos"})").as_object().at("ok").as_bool());
  install::Job job = finished();
  ASSERT_EQ(job.Steps.size(), 1u);
  EXPECT_EQ(job.Steps[0], (install::Step{"Unmounting /srv/photos", "done", "ejected; it can be unplugged"}));

  ops_->fail = "unmounting /srv/media: target is busy";
  ASSERT_TRUE(call("nas.eject", R"({"name":"media"})").as_object().at("ok").as_bool());
  job = finished();
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Problem, ops_->fail);
  EXPECT_EQ(job.Steps[0].State, "failed");
  EXPECT_EQ(job.Steps[0].Detail, ops_->fail);
}

}  // namespace
}  // namespace zevra::broker::nas

// The install daemon's work, in the process that does it: zevra-installd,
// or zevra-brokerd when it runs without the master. `Local` holds the
// settings and one job lock, so at most one job changes the machine at a
// time; everything a job leaves behind is in files.
//
// Every command a job runs gets the gentle stop: when the job's context
// ends the program receives SIGTERM, and SIGKILL if it still runs a while
// later; output that its own children still hold open is waited for a
// bounded while after it exits. apt and dpkg get it alone (killing dpkg
// half-way breaks the package database); every other tool (run) gets it
// with its whole process group, and dies with the process that runs the
// job.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/apps/apps.h"
#include "internal/apps/unit.h"
#include "internal/base/fs/line_reader.h"
#include "internal/base/log/log.h"
#include "internal/base/time/time.h"
#include "internal/conf/conf.h"
#include "internal/installer/ops.h"
#include "internal/installer/tree.h"
#include "internal/nas/disks.h"
#include "internal/nas/pool.h"
#include "internal/nas/share.h"

namespace zevra::installer {

// The release upgrade's settings.
struct UpgradeConfig {
  std::string SbinDir{};
  std::string ShareDir{};
  std::string WorkDir{};
  std::string Version{};
};

// The encrypted-DNS proxy set-up's settings.
struct DoHConfig {
  std::string Toml{};
  std::string Systemctl{};
  // The two providers' DNS-over-HTTPS host names; empty: the defaults.
  std::string CloudflareHost{};
  std::string Quad9Host{};
};

// The set-up's settings as a configuration file gives them, the same for
// the broker's own installer and for zevra-installd. The file and tool are
// named only by a development or test configuration; empty keeps the
// defaults.
DoHConfig DoHSettings(const conf::Conf& c);

// Debian's update job's views of the running system.
struct OSConfig {
  std::string Proc{};
  std::string Boot{};
};

// The machine install's tool and the configuration handed to it.
struct MachineConfig {
  std::string Zevractl{};
  std::string Conf{};
};

// The disk jobs' settings: tools, roots and folders, each a setting so a
// test runs every job against a fixture tree and stand-ins.
struct DiskConfig {
  // Where disks, mounts and pools are read; all three are set together
  // when Sys is empty.
  nas::Roots Roots{};
  std::string Dev{};
  // The mount units.
  std::string UnitDir{};
  // The mount points.
  std::string MountRoot{};
  std::string Wipefs{};
  std::string Sgdisk{};
  std::string Partprobe{};
  std::string Udevadm{};
  std::string MkfsBtrfs{};
  std::string Blkid{};
  std::string Systemctl{};
  std::string Useradd{};
  std::string Groupadd{};
  std::string Btrfs{};
  std::string SystemdRun{};
  std::string Mount{};
  std::string ScrubDir{};
  // A mirror note per disk, "<name>.json".
  std::string NoteDir{};
  // The mirrors' udev rules.
  std::string UdevRulesDir{};
  std::string ShareAccount{};
  std::string SharesFile{};
  // How long a format waits for the new partition's device.
  base::time::Duration Wait{};
  // The bytes in use of the filesystem at a path; 0 when unknown.
  std::function<int64_t(const std::string&)> UsedOf{};
  // The present time, for the mirror notes; tests hold it still.
  std::function<base::time::Time()> Now{};

  // The fields in order, the mirror settings last (mirrorDefaults).
  void defaults();
};

// Fills the mirror settings of the disk settings, each only when empty.
void mirrorDefaults(DiskConfig& c);

// Fills the disk jobs' settings from the root-owned configuration, never
// from the environment. The keys, each left out in normal use:
//   nas_units           the mount units' directory
//   nas_mount_root      where disks are mounted
//   nas_job_systemctl   the systemctl program of the disk jobs
//   nas_share_account   the shares' account
//   nas_sys, nas_proc, nas_run, nas_dev
//                       the trees disks, mounts and pools are read from
//                       (/sys, /proc, /run and /dev for those left out);
//                       the mirrors' udev rules go under nas_run's
//   nas_state_dir       the NAS family's state: its shares file, mirror
//                       notes and scrub results
// True when any was set, which the daemon then warns of. The broker's
// NAS family takes the same keys, so both sides see the same disks.
bool DisksFromSettings(DiskConfig& c, const conf::Conf& settings);

// Why no job that erases a disk may run with these settings: disks read
// from a tree of a test's or a development run's own, yet changed through
// the machine's /dev. None when the two go together.
Error DisksApart(const DiskConfig& dc);

// Sets each field whose key the settings give a value; true when any did.
bool takeSettings(const conf::Conf& settings, std::initializer_list<std::pair<std::string*, const char*>> fields);

// The name of the first share of the shares file whose folder is dir or
// lies inside it; empty when there is none or no shares file. A shares
// file that is there but cannot be read is an error: whatever deletes or
// hides a folder on its word would go blind.
base::errors::Result<std::string> shareIn(const std::string& shares_file, const std::string& dir);

// Whether path exists, looking every 200 ms for at most longest; false at
// once when the context has ended.
bool waitFor(const Context& ctx, const std::string& path, base::time::Duration longest);

// The app jobs' settings.
struct AppConfig {
  // Where app units are written and read.
  std::string UnitDir{};
  // Each app's own data by default, the data note and the old copies.
  std::string DataRoot{};
  std::string Podman{};
  std::string Systemctl{};
  std::string Useradd{};
  std::string Userdel{};
  // One existing account every app runs as; empty in normal use.
  std::string Account{};
  // The account database the app accounts are looked up and recognised in.
  std::string Passwd{};
  // Where render nodes are looked for.
  std::string DevRoot{};
  // Where an app's unit reads its first-start settings, the broker's apps
  // state directory; empty: "/var/db/zevra/apps".
  std::string FirstEnvDir{};
  // The catalogue.
  std::function<std::optional<apps::App>(const std::string&)> Lookup{};
  // The file copy of a tree copy, and the free space at a path (bytes,
  // known): tests replace them to fail a copy or to fill a disk.
  FileCopy CopyFileFn{};
  std::function<std::pair<int64_t, bool>(const std::string&)> FreeAt{};

  void defaults();
};

// Fills the app jobs' settings from the root-owned configuration, never
// from the environment: the programs root runs are chosen by root alone.
// The keys, each left out in normal use:
//   apps_unit_dir       where app units are written (the module gate
//                       reads them there too)
//   apps_data_dir       the apps' data root
//   apps_podman         the podman program
//   apps_job_systemctl  the systemctl program of the app jobs
//   apps_account        one existing account every app runs as
// True when any was set, which the daemon then warns of.
bool AppsFromSettings(AppConfig& c, const conf::Conf& settings);

// The headers of this system's app units in dir, in file name order;
// unreadable and foreign files are passed over.
std::vector<apps::Installed> appUnits(const std::string& dir);

struct Config {
  // An opened bundle is unpacked in "bundle" here, its private apt
  // configuration lives in "apt".
  std::string WorkDir{};
  // The machine's own apt lists, read to date a bundle's index.
  std::string SystemLists{};
  // Where the web tier leaves an uploaded bundle.
  std::string BundleSpool{};
  // The uid that must own an upload; 0 or below: not checked.
  int64_t UploadUID = 0;
  // The Debian archive keyring that signs a bundle's index.
  std::string Keyring{};
  // Read for the machine's Debian codename.
  std::string OSRelease{};
  // The service hold.
  std::string PolicyRcd{};
  std::string AptGet{};
  std::string Dpkg{};
  UpgradeConfig Upgrade{};
  std::string Version{};
  AppConfig Apps{};
  DiskConfig Disks{};
  DoHConfig DoH{};
  OSConfig OS{};
  MachineConfig Machine{};
  std::optional<base::log::Logger> Logger{};

  // The gentle stop's two waits: from SIGTERM to SIGKILL, and for pipes
  // that a program's children hold after it exits. Zero: 60 s each. Only
  // tests shorten them.
  base::time::Duration KillAfter{};
  base::time::Duration PipeWait{};

  // Fills every empty field with its default, in the order of the fields.
  void defaults();
};

// A package name of an apt request: a lower-case letter or digit, then 1
// to 99 of [a-z0-9+.-].
bool packageName(std::string_view s);

// At least one name and at most 64, each a package name.
Error CheckPackages(const std::vector<std::string>& names);
// Whether an apt request may run.
Error Check(const AptRequest& r);
// Whether a machine install may run: the op, the disk's name, and the
// disk named again to confirm it.
Error Check(const MachineRequest& r);
// Whether a disk request may go to the install daemon: the op, the NAS
// name, and the device the op names.
Error Check(const DiskRequest& r);
// Whether an app request may go to the install daemon: a known app, the
// op, and the paths it names.
Error Check(const AppRequest& r);

// The marker line by which the service hold is known as this system's.
inline constexpr std::string_view kHoldMarker = "# written by the zevra while installing a module's packages";

// Turns apt's status lines (APT::Status-Fd) into progress lines: downloads
// as "Downloading, 42%", package work as apt's own words. A line over 64 KiB
// ends the reading.
void readStatus(base::fs::LineReader& lines, const Progress& progress);

// The first (last) line of a failed command's trimmed output; the error's
// text when the output is only white space.
std::string firstLine(const std::string& out, const Error& err);
std::string lastLineOf(const std::string& out, const Error& err);

// The path with the symbolic links of its longest existing part resolved,
// the rest appended unchanged. Fails only when resolving fails for another
// reason than a missing path (a loop, a permission).
base::errors::Result<std::string> resolve(const std::string& path);

// The machine's Debian codename from an os-release file; "" when unknown.
std::string osCodename(const std::string& path);

class Local : public Ops {
 public:
  // cfg must have had defaults run on it.
  explicit Local(Config cfg);
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  const Config& config() const { return cfg_; }

  std::pair<std::string, Error> App(const Context& ctx, const AppRequest& req, const Progress& progress) override;
  std::pair<std::string, Error> Apt(const Context& ctx, const AptRequest& req, const Progress& progress) override;
  std::string CheckBundle() override;
  void CleanBundle() override;
  std::pair<std::string, Error> Configure(const Context& ctx) override;
  std::pair<std::string, Error> Disk(const Context& ctx, const DiskRequest& req, const Progress& progress) override;
  std::pair<std::string, Error> DoH(const Context& ctx) override;
  std::pair<std::string, Error> Machine(const Context& ctx, const MachineRequest& req,
                                        const Progress& progress) override;
  std::tuple<OSResult, std::string, Error> OS(const Context& ctx, const std::string& op,
                                              const Progress& progress) override;
  std::pair<Meta, std::string> OpenBundle(const Context& ctx, const std::string& module,
                                          const std::vector<std::string>& packages) override;
  std::pair<UpgradeResult, Error> Upgrade(const Context& ctx, const std::string& op, const std::string& by,
                                          const json::Raw& args) override;

  // Removes this system's service hold, which an interrupted install may
  // have left; true when it removed one. A policy-rc.d without the marker
  // line is someone else's and stays. Takes no lock.
  bool ReleaseServices();

  // Runs a program with the gentle stop: its output and error together,
  // trimmed, and how it ended (a run the gentle stop ended reports the
  // cancellation even when the program exits 0).
  std::pair<std::string, Error> run(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args);

  // Runs apt-get once. conf (may be empty) goes to APT_CONFIG; opts are
  // apt options placed before the arguments. With a progress function,
  // apt's status lines come on descriptor 3 and become progress. The
  // output is given as it is, not trimmed.
  std::pair<std::string, Error> apt(const Context& ctx, const std::string& conf, const std::vector<std::string>& opts,
                                    const Progress& progress, const std::vector<std::string>& args);
  // Runs dpkg once, output as it is.
  std::pair<std::string, Error> dpkg(const Context& ctx, const std::vector<std::string>& args);

  // Puts the service hold in place; the function releases it. A file
  // already there is left alone, and then no hold is taken.
  base::errors::Result<std::function<void()>> holdServices();

  // The disk jobs, each with its own copy of the disk settings.
  using Job = std::pair<std::string, Error>;
  Job formatDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req);
  Job mountPart(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req);
  Job ejectDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req);
  Job tendDisks(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req);
  Job mirrorDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req);
  Job replaceDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req);
  // The request's target disk erased, partitioned whole and added to the
  // btrfs mounted at at; part is the new member.
  Job addDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req,
              const std::vector<nas::Disk>& disks, const std::string& at, std::string* part);
  Job unmirrorDisk(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req);
  Job shareFolder(const Context& ctx, const Progress& progress, const DiskConfig& dc, const DiskRequest& req);
  // "unhold" and "tryagain".
  Job noteOp(const Context& ctx, const DiskConfig& dc, const DiskRequest& req);
  // The share account's uid and gid, made when it is missing.
  std::pair<std::pair<int64_t, int64_t>, Error> shareAccount(const Context& ctx, const DiskConfig& dc);
  // Keeps wsdd2 to Windows' discovery alone.
  Error wsddUnit(const Context& ctx, const DiskConfig& dc);
  // Erases disk and gives it one partition named label; its device path.
  base::errors::Result<std::string> partitionWhole(const Context& ctx, const DiskConfig& dc, const nas::Disk& disk,
                                                   const std::string& label, const Progress& progress);
  // Lets udev see a new btrfs member.
  void settleBtrfs(const Context& ctx, const DiskConfig& dc, const std::string& part);
  // Puts options on the unit file's Options= lines; writes and reloads
  // only a change.
  Error setOptions(const Context& ctx, const DiskConfig& dc, const std::string& unit, const std::string& options);
  // Starts command as the disk's transient copying service.
  std::pair<std::string, Error> background(const Context& ctx, const DiskConfig& dc, const std::string& name,
                                           const std::vector<std::string>& command);
  // Whether the disk's copying service runs or is starting.
  bool bgActive(const Context& ctx, const DiskConfig& dc, const std::string& name);
  // Starts a background work again, three tries at most, as the note
  // counts them.
  void retry(const Context& ctx, const DiskConfig& dc, const std::string& name, nas::MirrorNote& note,
             const std::string& work, const std::vector<std::string>& command, const Progress& say);
  // The tender's two halves: the monthly checks, and one mirror.
  Error tendChecks(const Context& ctx, const DiskConfig& dc, const std::vector<nas::Mounted>& zevra,
                   const Progress& say);
  void tendMirror(const Context& ctx, const DiskConfig& dc, const nas::Mounted& m, const std::vector<nas::Disk>& disks,
                  const Progress& say);
  // Writes and starts the mount unit of a NAS disk; undone when it does
  // not mount.
  Job mountUnit(const Context& ctx, const std::string& name, const std::string& uuid, const std::string& fstype,
                const DiskConfig& dc, const Progress& progress);
  // The name of an app that keeps data at or below the mount point; "".
  std::string appsUsing(const std::string& at);

  // The app jobs.
  // The data note: app id to where that app's data lies while the app is
  // not installed. An empty path forgets the id.
  std::map<std::string, std::string> dataAt();
  Error noteDataAt(const std::string& id, const std::string& path);
  // The header of the app's installed unit, and whether it is ours.
  std::pair<apps::Installed, bool> unitOf(const apps::App& app);
  // Finds or makes the app's account: uid, gid, made now.
  std::tuple<int, int, bool, Error> account(const Context& ctx, const apps::App& app);
  // The account "zevra-<id>" is one this system made.
  bool ownAccount(const apps::App& app);
  // The NAS disk whose mount point holds path, whether there is one, and
  // whether it is mounted now.
  std::tuple<nas::Mounted, bool, bool> diskAt(const std::string& path);
  // Refuses a path an app cannot write to because of its disk.
  Error writableAt(const std::string& path);
  // Downloads an image, its output lines passed on as they come.
  std::pair<std::string, Error> pull(const Context& ctx, const std::string& ref, const Progress& progress);
  std::pair<std::string, Error> setupApp(const Context& ctx, const apps::App& app,
                                         const std::map<std::string, std::string>& folders, const std::string& data,
                                         const Progress& progress);
  // Collects every problem and goes on past it: the output then says what
  // was done beside the error.
  std::pair<std::string, Error> removeApp(const Context& ctx, const apps::App& app, bool purge,
                                          const Progress& progress);
  std::pair<std::string, Error> moveApp(const Context& ctx, const apps::App& app, const std::string& folder,
                                        const std::string& to, const Progress& progress);
  std::pair<std::string, Error> dropOld(const Context& ctx, const apps::App& app, const std::string& path,
                                        const Progress& progress);
  // The display name of an installed app that uses path, or "".
  std::string usedBy(const std::string& path);
  void recordOld(const apps::OldCopy& entry);
  void forgetOld(const std::string& app, const std::string& path);
  void writeOld(const std::vector<apps::OldCopy>& list);

  std::string bundleDir() const;
  std::string aptDir() const;

  // The unpacked folder, a problem sentence, and the description as far as
  // it was read.
  std::tuple<std::string, std::string, Meta> openBundle(const Context& ctx, const std::string& module,
                                                       const std::vector<std::string>& packages);
  // Writes the private apt folder that sees only the unpacked bundle.
  Error bundleAptConfig(const std::string& dir, const Meta& meta);
  // The private apt configuration file and options for an apt job from the
  // opened bundle.
  base::errors::Result<std::pair<std::string, std::vector<std::string>>> bundleSource() const;

 private:
  // One program run by gentle.
  struct command {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // Set: a status pipe on the program's descriptor 3, its lines read by
    // readStatus into this.
    Progress status;
    // Set: the output is handed over line by line (each at most 64 KiB)
    // instead of collected; after a longer line the rest is read and
    // dropped, so the program never blocks on its output.
    Progress lines;
    // Set (run's tools: a disk's, an app's): the stop goes to the
    // program's whole process group, and the program is killed when the
    // process running the job dies. Unset (apt and dpkg), only the program
    // gets the stop, and it outlives a killed job: killing dpkg half-way
    // breaks the package database.
    bool group = false;
  };
  std::pair<std::string, Error> gentle(const Context& ctx, const command& cmd);
  std::pair<std::string, Error> notHere(const std::string& op) const;

  Config cfg_;
  base::log::Logger log_;
  std::mutex mu_;
};

}  // namespace zevra::installer

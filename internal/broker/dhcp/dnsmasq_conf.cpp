// The dnsmasq configuration in force: the stored model completed and kept
// in line with the installed file, the render step of the commit verbs,
// and dnsmasq kept running.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/base/fs/dir.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/net/ip.h"
#include "internal/base/net/udp.h"
#include "internal/broker/dhcp/dhcp.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/startup/facts.h"
#include "internal/conftext/conftext.h"
#include "internal/conftext/directives.h"
#include "internal/durable/durable.h"

namespace zevra::broker::dhcp {

namespace fs = base::fs;
using base::format::Errorf;
using base::format::Format;
using dnsmasqconf::Config;

namespace {

// Keeps the installed dnsmasq file in line with the stored model. The model is read, completed
// from defaults, overlaid with the fields the broker decides, saved if that changed it, then
// rendered and compared with the installed file. A difference is tested by dnsmasq before it is
// installed, and undone if the restart fails. The verbs' render step uses the same overlay, so a
// preview and a startup agree on those fields. Functions with Locked in their name expect the
// caller to hold the manager's change lock.
std::string modelPathOf(const commit::CommitManager& mgr) { return mgr.ModelPathFor("model.json"); }

// Looks at the name itself without following a link, so a dangling link counts as existing. Any
// failure of lstat, not just a missing file, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The copy sits beside a file called dnsmasq.conf, but goes to the state directory for any other
// name. Such a file may lie in a directory dnsmasq reads whole, where a copy would be loaded as
// configuration too. For example lan.conf is kept as lan.conf.before-zevra in StateDir.
std::string keptCopyPath(const DHCPConfig& cfg) {
  if (fs::Base(cfg.ConfPath) == "dnsmasq.conf") return cfg.ConfPath + ".before-zevra";
  return fs::Join(cfg.StateDir, fs::Base(cfg.ConfPath) + ".before-zevra");
}

errors::Error ensureDnsmasqConf(commit::CommitManager& mgr, const std::string& bin, const DHCPConfig& cfg) {
  // Held until the return, so it covers reading and saving the model as well as the restart.
  std::unique_lock<std::mutex> changes = mgr.LockChanges();
  return ensureDnsmasqConfLocked(mgr, bin, cfg);
}

errors::Error ensureDnsmasqConfLocked(commit::CommitManager& mgr, const std::string& bin, const DHCPConfig& cfg) {
  // While a change awaits confirmation, the installed file may be the one on trial. Rendering the
  // stored model over it would settle the question before anyone answered it.
  if (exists(fs::Join(cfg.StateDir, "pending.json"))) {
    cfg.log().Printf("a DHCP/DNS change is awaiting confirmation; %s is left as it is until that is settled",
                     cfg.ConfPath);
    return errors::Error();
  }
  ZEVRA_ASSIGN_OR_RETURN(storedModel stored, dnsmasqModel(mgr, cfg));
  // No model means the stored text did not parse, which dnsmasqModel has already logged. That
  // counts as success here, so the installed file stays in force.
  if (!stored.model) return errors::Error();
  Config& m = *stored.model;
  // Has to run before the directories are made, because it decides both DeviceScript and
  // BlocklistDir.
  const bool owned = ownBrokerFields(m, cfg);
  if (!m.DeviceScript.empty()) ensureSeenDir(cfg);
  if (!m.BlocklistDir.empty()) {
    if (errors::Error err = fs::MkdirAll(m.BlocklistDir, 0755); !err.ok()) {
      cfg.log().Printf("WARNING: could not create %s: %v", m.BlocklistDir, err);
    }
  }
  // Worked out afresh on each pass, after the flags that decide about saving, so a new network
  // address alone does not rewrite model.json. It still reaches the rendered text.
  m.LANNetwork = lanNetworkOf(cfg.lan(), cfg.lanAddr());
  if (stored.changed || owned) {
    const std::string path = modelPathOf(mgr);
    ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(path), 0700));
    ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(m));
    ZEVRA_RETURN_IF_ERROR(durable::WriteFile(path, text, 0600));
  }
  // Runs even when the model did not change: the installed file may have been edited or removed
  // since.
  return reconcileDnsmasqConf(m, bin, cfg);
}

// A dry run of ensureDnsmasqConfLocked: the same completion and overlay, but the model is not
// saved and the installed file is not touched. A stored model that does not parse is an error
// here, as there is nothing to test.
errors::Error checkDnsmasqConfLocked(commit::CommitManager& mgr, const std::string& bin, const DHCPConfig& cfg) {
  ZEVRA_ASSIGN_OR_RETURN(storedModel stored, dnsmasqModel(mgr, cfg));
  if (!stored.model) return errors::New("the stored DHCP/DNS settings could not be read");
  Config& m = *stored.model;
  ownBrokerFields(m, cfg);
  m.LANNetwork = lanNetworkOf(cfg.lan(), cfg.lanAddr());
  errors::Result<std::string> text = m.Render(cfg.now());
  if (!text.ok()) return Errorf("rendering the DHCP/DNS configuration: %w", text.error());
  return testCandidate(*text, bin, cfg);
}

// Returns the model with a flag that says whether it differs from what is on disk and so needs
// saving. An empty model stands for stored text that does not parse.
errors::Result<storedModel> dnsmasqModel(commit::CommitManager& mgr, const DHCPConfig& cfg) {
  errors::Result<std::string> text = fs::ReadFile(modelPathOf(mgr));
  if (!text.ok()) {
    // Only a missing file leads to the defaults. Taking any other read failure the same way would
    // let the defaults overwrite settings that still exist.
    if (!fs::IsNotExist(text.error())) return text.error();
    ZEVRA_ASSIGN_OR_RETURN(Config def, defaultDnsmasqModel(cfg));
    cfg.log().Printf("no DHCP/DNS settings were stored; starting from the defaults (serving %s, pool %s-%s)",
                     def.Interface, def.DHCPFrom, def.DHCPTo);
    return storedModel{std::move(def), true};
  }
  Config m;
  if (errors::Error err = json::Unmarshal(*text, m); !err.ok()) {
    cfg.log().Printf("WARNING: the stored DHCP/DNS settings could not be read (%v); %s is left as it is", err,
                     cfg.ConfPath);
    // Neither an error nor defaults: the caller then leaves both the damaged file and the
    // installed configuration alone.
    return storedModel{};
  }
  std::vector<std::string> missing;
  if (m.DHCPFrom.empty() || m.DHCPTo.empty()) missing.push_back("an address pool");
  if (m.BlocklistDir.empty()) missing.push_back("a blocklist directory");
  if (m.BlocklistFile.empty()) missing.push_back("a file for the blocked names");
  if (m.Interface.empty()) missing.push_back("an interface to serve");
  if (m.LogFacility.empty()) missing.push_back("a log file to read statistics from");
  // LeaseHours and Version are not in the list above, so a model that lacks only those is returned
  // unchanged. They are filled in below when something listed is missing.
  if (missing.empty()) return storedModel{std::move(m), false};
  // Derived only once something is missing, since this needs a LAN port with an address and can
  // fail. A complete model does not depend on either.
  errors::Result<Config> def = defaultDnsmasqModel(cfg);
  const std::string what = conftext::Join(missing, " and ");
  if (!def.ok()) return Errorf("the stored DHCP settings are missing %s, and %w", what, def.error());
  cfg.log().Printf("the stored DHCP settings are missing %s; completing them from the defaults", what);
  if (m.DHCPFrom.empty() || m.DHCPTo.empty()) {
    m.DHCPFrom = def->DHCPFrom;
    m.DHCPTo = def->DHCPTo;
  }
  if (m.BlocklistDir.empty()) m.BlocklistDir = def->BlocklistDir;
  if (m.BlocklistFile.empty()) m.BlocklistFile = def->BlocklistFile;
  if (m.Interface.empty()) m.Interface = def->Interface;
  if (m.LogFacility.empty()) m.LogFacility = def->LogFacility;
  if (m.LeaseHours == 0) m.LeaseHours = def->LeaseHours;
  if (m.Version == 0) m.Version = 1;
  return storedModel{std::move(m), true};
}

// Gives an error instead of guessing when the LAN port or its address is unknown, because the pool
// is derived from that address. A configured address wins over one looked up on the interface.
errors::Result<Config> defaultDnsmasqModel(const DHCPConfig& cfg) {
  const std::string iface = cfg.lan();
  if (iface.empty()) return errors::New("lan_iface is not set, so there is no safe default to write");
  std::string addr = cfg.lanAddr();
  if (addr.empty()) {
    // AddrOf, when set, takes the place of the system lookup.
    addr = cfg.AddrOf ? cfg.AddrOf(iface) : addrOfInterface(iface);
    if (!addr.empty()) cfg.log().Printf("lan_addr is not set; using %s from %s", addr, iface);
  }
  if (addr.empty()) return Errorf("no address on %s, so there is no pool to derive", iface);
  return dnsmasqconf::Default(iface, addr);
}

// Each path comes from the settings if given there, otherwise from the built-in defaults. Default
// is called with empty arguments because only its paths are used.
paths brokerPaths(const DHCPConfig& cfg) {
  const Config def = dnsmasqconf::Default("", "");
  return {cfg.BlocklistDir.empty() ? def.BlocklistDir : cfg.BlocklistDir,
          cfg.LogFacility.empty() ? def.LogFacility : cfg.LogFacility,
          cfg.BlocklistFile.empty() ? def.BlocklistFile : cfg.BlocklistFile};
}

// Reports whether anything had to change, which decides whether the model is saved. The names are
// compared as joined text, so their order counts: "a,b" and "b,a" are a change.
bool ownIdentityFields(Config& m, const DHCPConfig& cfg) {
  if (m.DeviceScript == cfg.DeviceScript && m.DeviceScriptUser == cfg.DeviceScriptUser &&
      conftext::Join(m.SelfNames, ",") == conftext::Join(cfg.SelfNames, ",")) {
    return false;
  }
  m.DeviceScript = cfg.DeviceScript;
  m.DeviceScriptUser = cfg.DeviceScriptUser;
  m.SelfNames = cfg.SelfNames;
  return true;
}

void namedDevices::JsonFields(json::Fields& f) { f("devices", devices); }

// Checks both the verb's arguments and the text of named.json, so what is read back obeys the same
// rules as what was accepted. One bad hardware address or unknown field refuses the whole list,
// while an unusable name is merely blanked.
errors::Result<namedDevices> namedDevicesArgs(const json::Raw& args) {
  namedDevices out;
  if (errors::Error err = json::Unmarshal(args.view(), out, {.disallow_unknown_fields = true}); !err.ok()) {
    return proto::Errorf(proto::kEBADARGS, "args must be {\"devices\":[{\"mac\":...,\"name\":...}]}");
  }
  static constexpr size_t kMost = 4096;
  // Exactly 4096 devices pass; 4097 are refused.
  if (out.devices.size() > kMost) return proto::Errorf(proto::kEBADARGS, "at most %d devices", kMost);
  for (size_t i = 0; i < out.devices.size(); i++) {
    dnsmasqconf::NamedDevice& d = out.devices[i];
    if (!conftext::IsLowerMAC(d.MAC)) {
      return proto::Errorf(proto::kEBADARGS, "devices[%d].mac: must be a hardware address in lower case", i);
    }
    // A name a device gave itself that is no DNS label is no name dnsmasq
    // serves: the device is named all the same.
    if (!dnsmasqconf::ValidName(d.Name)) d.Name.clear();
  }
  return out;
}

// Any failure gives an empty list, so trouble with the names does not hold up the configuration. A
// missing file is not logged, as it is the normal state before the first core.named.set.
std::vector<dnsmasqconf::NamedDevice> readNamedDevices(const DHCPConfig& cfg) {
  const std::string path = fs::Join(cfg.StateDir, "named.json");
  errors::Result<std::string> text = fs::ReadFile(path);
  if (!text.ok()) {
    if (!fs::IsNotExist(text.error())) cfg.log().Printf("WARNING: %s could not be read: %v", path, text.error());
    return {};
  }
  errors::Result<namedDevices> named = namedDevicesArgs(json::Raw(*text));
  if (!named.ok()) {
    cfg.log().Printf("WARNING: %s could not be read: %v", path, named.error());
    return {};
  }
  return std::move(named->devices);
}

errors::Error writeNamedDevices(const DHCPConfig& cfg, const namedDevices& named) {
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(cfg.StateDir, 0700));
  // JsonFields is not const, as the same method serves reading and writing, so marshalling needs a
  // copy that may be modified.
  namedDevices copy = named;
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::Marshal(copy));
  return durable::WriteFile(fs::Join(cfg.StateDir, "named.json"), text, 0600);
}

// Overwrites the fields that belong to the broker, whatever the model says. The result covers only
// the paths and the identity fields: names and probe results are set again on every pass, so a
// change in those alone does not cause model.json to be saved.
bool ownBrokerFields(Config& m, const DHCPConfig& cfg) {
  m.Named = readNamedDevices(cfg);
  m.CacheRR = cfg.CacheRR;
  m.FastRetry = cfg.FastRetry;
  const paths p = brokerPaths(cfg);
  if (p.blocklistDir == m.BlocklistDir && p.logFacility == m.LogFacility && p.blocklistFile == m.BlocklistFile) {
    return ownIdentityFields(m, cfg);
  }
  m.BlocklistDir = p.blocklistDir;
  m.LogFacility = p.logFacility;
  m.BlocklistFile = p.blocklistFile;
  // Its result does not matter here, because the changed paths already make the answer true.
  ownIdentityFields(m, cfg);
  return true;
}

// Lets dnsmasq judge the text before it is installed. The candidate has one fixed name in the
// state directory, so two tests at once would overwrite each other's file; the change lock keeps
// them apart.
errors::Error testCandidate(const std::string& text, const std::string& bin, const DHCPConfig& cfg) {
  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(cfg.StateDir, 0700));
  const std::string candidate = fs::Join(cfg.StateDir, "candidate.conf");
  ZEVRA_RETURN_IF_ERROR(fs::WriteFile(candidate, text, 0644));
  // The outcome is held in a variable so that the candidate is removed whether the test passes or
  // fails.
  server::StartupOutput test = cfg.runStartup({bin, "--test", "-C", candidate});
  ::unlink(candidate.c_str());
  if (!test.err.ok()) return Errorf("dnsmasq refuses the configuration the stored settings produce: %s", test.text);
  return errors::Error();
}

// Installs the rendered model if the file in place differs, in an order that keeps a way back:
// test, copy aside, write, restart, and restore on failure.
errors::Error reconcileDnsmasqConf(const Config& m, const std::string& bin, const DHCPConfig& cfg) {
  errors::Result<std::string> text = m.Render(cfg.now());
  if (!text.ok()) return Errorf("rendering the DHCP/DNS configuration: %w", text.error());
  errors::Result<std::string> old = fs::ReadFile(cfg.ConfPath);
  // A missing file is fine, but one that cannot be read stops the work: its text is needed for the
  // comparison and to put it back.
  if (!old.ok() && !fs::IsNotExist(old.error())) return old.error();
  const bool had = old.ok();
  // A difference in comments alone neither rewrites the file nor interrupts the resolver with a
  // restart.
  if (had && conftext::SameIgnoringComments(*old, *text)) return errors::Error();
  // A file without the mark was written by someone else and is copied aside before it is replaced.
  const bool foreign = had && old->find(kMark) == std::string::npos;
  const std::string reason = !had      ? "there was none"
                             : foreign ? "the one there was not written by the zevra"
                                       : "it no longer matched the stored settings";

  ZEVRA_RETURN_IF_ERROR(fs::MkdirAll(fs::Dir(cfg.ConfPath), 0755));
  if (errors::Error err = testCandidate(*text, bin, cfg); !err.ok()) {
    cfg.log().Printf("WARNING: %s was not replaced (%s): %v", cfg.ConfPath, reason, err);
    return err;
  }
  if (foreign) {
    // If the copy cannot be kept, nothing is overwritten.
    if (errors::Error err = keepAside(keptCopyPath(cfg), *old, cfg.ConfPath, cfg.log()); !err.ok()) {
      return Errorf("keeping a copy of %s: %w", cfg.ConfPath, err);
    }
  }
  ZEVRA_RETURN_IF_ERROR(durable::WriteFile(cfg.ConfPath, *text, 0644));
  // The new file stays in place and the result is success, but a running dnsmasq goes on with its
  // old configuration until someone restarts it.
  if (cfg.ServiceCmd.empty()) {
    cfg.log().Printf(
        "wrote %s because %s; dnsmasq was NOT restarted -- this zevra was not told how, so set dnsmasq_restart in "
        "zevra.conf",
        cfg.ConfPath, reason);
    return errors::Error();
  }
  server::StartupOutput restart = cfg.runStartup(cfg.ServiceCmd);
  if (!restart.err.ok()) {
    // Goes back to the earlier state: the old text, or no file if there was none, where ENOENT
    // counts as already removed. The service command then runs again even if this failed, and the
    // error returned carries the output of the first restart.
    errors::Error put =
        had ? durable::WriteFile(cfg.ConfPath, *old, 0644)
            : (::unlink(cfg.ConfPath.c_str()) == 0 || errno == ENOENT ? errors::Error()
                                                                      : fs::PathError("remove", cfg.ConfPath, errno));
    if (!put.ok()) cfg.log().Printf("WARNING: could not put back the previous %s: %v", cfg.ConfPath, put);
    (void)cfg.runStartup(cfg.ServiceCmd);
    return Errorf(
        "dnsmasq would not restart on the configuration the stored settings produce, so the previous %s was put "
        "back: %s",
        cfg.ConfPath, restart.text);
  }
  cfg.log().Printf("wrote %s because %s, and restarted dnsmasq", cfg.ConfPath, reason);
  return errors::Error();
}

void ensureDnsmasqRunning(const DHCPConfig& cfg) {
  // Running: some process named dnsmasq. Its program is not looked at: a
  // confined broker may not see that of the one the init system starts.
  auto running = [&] { return server::dnsmasqRunningIn(cfg.proc()); };
  if (running()) return;
  if (cfg.ServiceCmd.empty()) {
    cfg.log().Printf(
        "WARNING: dnsmasq is not running, and this zevra was not told how to start it (dnsmasq_restart in "
        "zevra.conf)");
    return;
  }
  // A command that succeeds is not taken as proof, since dnsmasq may exit right after starting.
  // The process list is looked at again before the log says it was started.
  server::StartupOutput out = cfg.runStartup(cfg.ServiceCmd);
  if (!out.err.ok()) {
    cfg.log().Printf("WARNING: dnsmasq was not running and would not start: %s", out.text);
  } else if (running()) {
    cfg.log().Printf("dnsmasq was not running; started it");
  } else {
    cfg.log().Printf("WARNING: dnsmasq was not running; the start command succeeded and it is still not running");
  }
}

// Gives the first IPv4 address the system lists for the interface, or an empty string if there is
// none or the list cannot be had.
std::string addrOfInterface(const std::string& iface) {
  if (iface.empty()) return "";
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface with a null ifa_addr, so that is tested before the family
    // is read. The cast below holds only for AF_INET entries.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || iface != a->ifa_name) continue;
    if (a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf)) != nullptr) {
      found = buf;
      // Leaves the loop instead of returning, so that the list is freed.
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// Finds the IPv4 network on the LAN port, and gives an empty string if the port, its addresses or
// a match cannot be found.
std::string lanNetworkOf(const std::string& iface, const std::string& addr) {
  if (iface.empty()) return "";
  errors::Result<std::vector<base::net::Interface>> all = base::net::Interfaces();
  if (!all.ok()) return "";
  const std::optional<base::net::IP> want = base::net::IP::Parse(addr);
  for (const base::net::Interface& itf : *all) {
    if (itf.Name != iface) continue;
    for (const base::net::Prefix& p : itf.Addrs) {
      if (!p.addr().Is4()) continue;
      if (!want || p.addr() == want->Unmap()) return p.String();
    }
  }
  return "";
}

// Gives the model as stored, without defaults or broker fields. Unlike dnsmasqModel it returns an
// error for text that does not parse, so a change is not measured against a baseline that could
// not be read.
errors::Result<std::optional<Config>> readStoredModel(const commit::CommitManager& mgr) {
  errors::Result<std::string> text = fs::ReadFile(mgr.ModelPathFor("model.json"));
  if (!text.ok()) {
    if (fs::IsNotExist(text.error())) return std::optional<Config>();
    return text.error();
  }
  Config m;
  ZEVRA_RETURN_IF_ERROR(json::Unmarshal(*text, m));
  return std::optional<Config>(std::move(m));
}

// Takes the model by value, so the overlay stays out of the caller's copy. The overlay is needed
// for entries to be judged against the current names and LAN network.
std::vector<std::string> passedOverProblems(Config m, const DHCPConfig& cfg) {
  ownBrokerFields(m, cfg);
  m.LANNetwork = lanNetworkOf(cfg.lan(), cfg.lanAddr());
  std::vector<std::string> out;
  for (const dnsmasqconf::Problem& p : m.PassedOver()) out.push_back(p.String());
  return out;
}

// Reasons to show the user go into Problems with an ok result. Errors are left for arguments that
// are no model and for a model that cannot be marshalled.
errors::Result<renderedModel> renderDNSModel(const json::Raw& raw, const DHCPConfig& cfg,
                                             const std::optional<Config>& stored) {
  renderedModel out;
  if (raw.empty() || raw.IsNull()) {
    out.r.Problems = {"no model was sent; the zevra renders the configuration from it"};
    return out;
  }
  Config m;
  if (!json::Unmarshal(raw.view(), m).ok()) return proto::Errorf(proto::kEBADARGS, "args must be a DHCP model");
  // Replaces whatever the sender put into these fields, so a page working from an old copy cannot
  // change them.
  ownBrokerFields(m, cfg);
  // The LAN port is the broker's fact, which the Router switch changes: a
  // change of the settings may not point the household's DHCP and DNS at
  // another port (the uplink, say).
  const std::string lan = cfg.lan();
  if (!lan.empty() && m.Interface != lan) {
    out.r.Problems = {dnsmasqconf::Problem{"interface", "DHCP and DNS are served on the LAN port, " + lan +
                                                            "; Router's settings choose which port that is"}
                          .String()};
    return out;
  }
  m.LANNetwork = lanNetworkOf(lan, cfg.lanAddr());
  // Set before the remaining checks, so a model refused further on is still returned beside its
  // problems. The earlier refusals leave it empty.
  out.model = m;
  if (m.Encrypted && cfg.EncryptedReady && !cfg.EncryptedReady()) {
    out.r.Problems = {"encrypted DNS is not installed yet: install it first, from the settings"};
    return out;
  }
  // What the household saved earlier is rendered as it can be, whatever a
  // later check says of it; only what is new must pass today's checks.
  Config kept;
  if (stored) {
    kept = *stored;
    // The stored side gets the same overlay, so the fields set by the broker do not look like
    // changes made by the user. With nothing stored, the change is measured against an empty
    // Config.
    ownBrokerFields(kept, cfg);
  }
  for (const dnsmasqconf::Problem& p : m.ValidateChange(kept)) out.r.Problems.push_back(p.String());
  if (!out.r.Problems.empty()) return out;
  if (!m.BlocklistDir.empty()) {
    // Comes after validation, so a model with problems does not leave a directory behind.
    if (errors::Error err = fs::MkdirAll(m.BlocklistDir, 0755); !err.ok()) {
      out.r.Problems = {"the blocklist directory could not be created: " + err.message()};
      return out;
    }
  }
  errors::Result<std::string> text = m.Render(cfg.now());
  if (!text.ok()) {
    out.r.Problems = {text.error().message()};
    return out;
  }
  out.r.Body = *text;
  ZEVRA_ASSIGN_OR_RETURN(std::string model, json::Marshal(m));
  out.r.Model = json::Raw(std::move(model));
  return out;
}

}  // namespace zevra::broker::dhcp

/*
 * Changes the DHCP and DNS model and the network interfaces file through two control objects that
 * begin without a commit manager. Filling them supplies the manager and callbacks, and each
 * operation then works on its own snapshot, taken under the object's mutex. On the DHCP side an
 * operation takes the manager's change lock, reads and edits the model, writes it back and, where
 * it must take effect, calls the locked ensure step. On the interfaces side the whole file is
 * rendered with one port changed and handed to the manager to commit. DHCP setters refuse to work
 * while a change waits to be confirmed.
 */
#include "internal/broker/netctl/netctl.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/format/format.h"
#include "internal/base/json/json.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"

namespace zevra::broker::netctl {

void control::SetHold(std::function<std::string()> hold) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = std::move(hold);
}

std::string control::Hold() const {
  std::function<std::string()> hold;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold = hold_;
  }
  // Asked outside the lock: the hold reads other families' state.
  return hold ? hold() : std::string();
}

// The shared pointer is copied under the lock, so the manager stays alive for the caller even if
// it is replaced meanwhile.
std::shared_ptr<commit::CommitManager> control::Manager() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mgr_;
}

void DHCPControl::SetManager(std::shared_ptr<commit::CommitManager> m) {
  std::lock_guard<std::mutex> lock(mu_);
  mgr_ = std::move(m);
}

namespace {

using base::errors::Error;
using base::errors::Result;

constexpr const char* kNoDHCP = "DHCP cannot be set up from here";
constexpr const char* kNoDNS = "DNS cannot be set up from here";
constexpr const char* kWaiting = "a DHCP or DNS change is waiting to be confirmed";

}  // namespace

void DHCPControl::Fill(DHCPFill f) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied before the move below, which empties f.
  mgr_ = f.Manager;
  fill_ = std::move(f);
}

// The manager in the snapshot comes from mgr_, because SetManager may have replaced it since Fill.
// Being a copy, the snapshot lets the callbacks run without the mutex held.
DHCPFill DHCPControl::filled() const {
  std::lock_guard<std::mutex> lock(mu_);
  DHCPFill f = fill_;
  f.Manager = mgr_;
  return f;
}

// Needs a manager: callers test for null first.
std::string DHCPControl::modelPath(const DHCPFill& f) const { return f.Manager->ModelPathFor("model.json"); }

// Only a missing file gives the defaults. One that cannot be read or parsed is an error, so that a
// setter does not write defaults over a damaged model.
Result<dnsmasqconf::Config> DHCPControl::model(const DHCPFill& f) const {
  dnsmasqconf::Config def = dnsmasqconf::Default(f.Lan ? f.Lan() : "", f.LanAddr ? f.LanAddr() : "");
  Result<std::string> text = base::fs::ReadFile(modelPath(f));
  if (!text.ok()) {
    if (base::fs::IsNotExist(text.error())) return def;
    return text.error();
  }
  dnsmasqconf::Config m;
  ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(*text, m));
  return m;
}

// Stores the model only; nothing is installed from it here.
Error DHCPControl::writeModel(const DHCPFill& f, const dnsmasqconf::Config& m) const {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, base::json::Marshal(m));
  return durable::WriteFile(modelPath(f), text, 0600);
}

// The caller holds the manager's change lock, as EnsureLocked expects. If that step fails, the new
// model is already on disk and stays there.
Error DHCPControl::putModel(const DHCPFill& f, const dnsmasqconf::Config& m) const {
  ZEVRA_RETURN_IF_ERROR(writeModel(f, m));
  return f.EnsureLocked ? f.EnsureLocked() : Error::New(kNoDHCP);
}

bool DHCPControl::Pending() const {
  std::shared_ptr<commit::CommitManager> m = Manager();
  return m != nullptr && m->Pending().has_value();
}

Error DHCPControl::Ensure() {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error::New(kNoDHCP);
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  return f.EnsureLocked ? f.EnsureLocked() : Error::New(kNoDHCP);
}

// With nothing set up there is nothing to find wrong, so unlike Ensure this succeeds without a
// manager or a callback.
Error DHCPControl::Check() {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error();
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  return f.CheckLocked ? f.CheckLocked() : Error();
}

bool DHCPControl::Present() const { return filled().Manager != nullptr; }

// Moves a stored model to the LAN's present interface and address. Without a stored model there is
// nothing to do, since model() works out the defaults from the LAN each time. The result is
// written but not installed.
Error DHCPControl::FollowLAN() {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error::New(kNoDHCP);
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  Result<std::string> text = base::fs::ReadFile(modelPath(f));
  if (!text.ok()) return base::fs::IsNotExist(text.error()) ? Error() : text.error();
  dnsmasqconf::Config m;
  ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(*text, m));
  const dnsmasqconf::Config def = dnsmasqconf::Default(f.Lan ? f.Lan() : "", f.LanAddr ? f.LanAddr() : "");
  // Only the interface and router are compared, so a range or DNS server changed by hand is kept
  // while the LAN stays put. Once either differs, the range and DNS server are reset with them, as
  // they belonged to the old network.
  if (m.Interface == def.Interface && m.Router == def.Router) return Error();
  m.Interface = def.Interface;
  m.Router = def.Router;
  m.DNSServer = def.DNSServer;
  m.DHCPFrom = def.DHCPFrom;
  m.DHCPTo = def.DHCPTo;
  return writeModel(f, m);
}

// Every failure reads as not encrypted with no fallback, so a caller cannot tell a missing model
// from a broken one.
std::pair<bool, std::vector<std::string>> DHCPControl::Upstream() const {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return {false, {}};
  Result<std::string> text = base::fs::ReadFile(modelPath(f));
  if (!text.ok()) return {false, {}};
  dnsmasqconf::Config m;
  if (!base::json::Unmarshal(*text, m).ok()) return {false, {}};
  return {m.Encrypted, m.Fallback()};
}

// The raw text and whether it could be read, in the form PutSettings takes back. The flag sets an
// empty file apart from none.
std::pair<std::string, bool> DHCPControl::Settings() const {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return {"", false};
  Result<std::string> text = base::fs::ReadFile(modelPath(f));
  if (!text.ok()) return {"", false};
  return {*text, true};
}

// Puts back what Settings returned: the text as it was, or no file if there was none. The text is
// not parsed, and nothing is installed from it here.
Error DHCPControl::PutSettings(const std::string& text, bool had) {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error::New(kNoDHCP);
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  if (f.Manager->Pending()) return Error::New(kWaiting);
  if (had) return durable::WriteFile(modelPath(f), text, 0600);
  const std::string path = modelPath(f);
  // A file already gone is the wanted result, so ENOENT is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fs::PathError("remove", path, errno);
  return Error();
}

Error DHCPControl::SetLocalName(const std::string& name, const std::string& addr) {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error::New(kNoDNS);
  // Taken before the pending check and the read, so no other holder of the lock can change the
  // model between reading it and writing it back.
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  if (f.Manager->Pending()) return Error::New(kWaiting);
  ZEVRA_ASSIGN_OR_RETURN(dnsmasqconf::Config m, model(f));
  bool found = false;
  for (dnsmasqconf::LocalName& ln : m.LocalNames) {
    if (!conftext::EqualFoldAscii(ln.Name, name)) continue;
    // Already right, so nothing is written and dnsmasq is left alone.
    if (ln.Address == addr) return Error();
    // The entry keeps the spelling it was stored with.
    ln.Address = addr;
    found = true;
    break;
  }
  if (!found) m.LocalNames.push_back({name, addr});
  return putModel(f, m);
}

Error DHCPControl::SetQueryLog(const std::string& mode) {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error::New(kNoDNS);
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  if (f.Manager->Pending()) return Error::New(kWaiting);
  // A missing callback counts as on.
  if (f.DHCPOn && !f.DHCPOn()) return Error::New("Router is off, so nothing is being looked up here");
  ZEVRA_ASSIGN_OR_RETURN(dnsmasqconf::Config m, model(f));
  // "today" differs from "on" only in the second flag, which MidnightLog looks for when it turns
  // logging off. An unknown mode returns before anything is saved.
  if (mode == "today") {
    m.LogQueries = true;
    m.LogQueriesToday = true;
  } else if (mode == "on") {
    m.LogQueries = true;
    m.LogQueriesToday = false;
  } else if (mode == "off") {
    m.LogQueries = false;
    m.LogQueriesToday = false;
  } else {
    return Error::New("logging is today, on or off");
  }
  return putModel(f, m);
}

// The flag says whether turning the log off was attempted: false with no error means there was
// nothing to do, and true with an error means the write or install failed.
std::pair<bool, Error> DHCPControl::MidnightLog() {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return {false, Error()};
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  Result<dnsmasqconf::Config> m = model(f);
  if (!m.ok()) return {false, m.error()};
  if (!m->LogQueriesToday) return {false, Error()};
  // Tested only once logging for today is known to be on, so a waiting change is no error on other
  // nights. The flag stays set, and a later midnight can try again.
  if (f.Manager->Pending()) {
    return {false,
            Error::New(std::string(kWaiting) + "; lookups are logged until it is settled and the next midnight")};
  }
  m->LogQueries = false;
  m->LogQueriesToday = false;
  // With the module off dnsmasq is not serving: the model is kept for when
  // it is back, and the installed file is left alone.
  if (!f.DHCPOn || f.DHCPOn()) return {true, putModel(f, *m)};
  return {true, writeModel(f, *m)};
}

// Fifteen characters is the longest interface name Linux takes. The allowed set has no character
// that a shell treats specially, and no slash. "eth0.10" passes; "eth0:1" and ".." do not.
bool validIfaceForShell(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  bool dots_only = true;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.' && c != '_' && c != '-') return false;
    if (c != '.') dots_only = false;
  }
  return !dots_only;
}

// Inside single quotes a shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// becomes a pair of quotes, which is still one argument.
std::string shQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

// The file's text; a missing file is empty.
base::errors::Result<std::string> readOrEmpty(const std::string& path) {
  base::errors::Result<std::string> text = base::fs::ReadFile(path);
  if (!text.ok() && base::fs::IsNotExist(text.error())) return std::string();
  return text;
}

std::string trimmed(std::string_view s) { return std::string(conftext::TrimSpace(s)); }

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

constexpr std::string_view kNotWired = "the interfaces cannot be changed from here";

}  // namespace

// Returns the whole file with one interface set and writes nothing. A missing file starts as an
// empty one.
base::errors::Result<std::string> renderInterfaces(const std::string& path, const ifupdown::Interface& want) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, readOrEmpty(path));
  ifupdown::File f = ifupdown::Parse(text);
  ZEVRA_RETURN_IF_ERROR(f.SetInterface(want));
  return f.Render();
}

void InterfacesControl::Fill(InterfacesFill f) {
  std::shared_ptr<commit::CommitManager> m = f.Manager;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fill_ = std::move(f);
  }
  // Called after the lock is released, because SetManager takes the same mutex. It also comes
  // after fill_ is set, since it runs the waiting callbacks and they may use the control.
  SetManager(std::move(m));
}

InterfacesFill InterfacesControl::filled() const {
  std::lock_guard<std::mutex> lock(mu_);
  InterfacesFill f = fill_;
  f.Manager = mgr_;
  return f;
}

// The shared entry check for the methods that change a port. The name goes on into commands and
// the commit's scope, so it is checked before anything else is done with it.
base::errors::Result<InterfacesFill> InterfacesControl::forChange(const std::string& iface) const {
  InterfacesFill f = filled();
  if (f.Manager == nullptr) return base::errors::New(std::string(kNotWired));
  if (!validIfaceForShell(iface)) return base::errors::New(base::format::Format("%q is not an interface name", iface));
  return f;
}

bool InterfacesControl::Pending() const {
  std::shared_ptr<commit::CommitManager> m = Manager();
  return m != nullptr && m->Pending().has_value();
}

// An empty answer covers not wired, not readable and no IPv4 entry alike. The first inet entry of
// the port decides.
std::string InterfacesControl::Method(const std::string& iface) const {
  InterfacesFill f = filled();
  if (f.Manager == nullptr) return "";
  base::errors::Result<std::string> text = base::fs::ReadFile(f.ConfPath);
  if (!text.ok()) return "";
  for (const ifupdown::Interface& i : ifupdown::Parse(*text).Interfaces()) {
    if (i.Name == iface && i.Family == "inet") return i.Method;
  }
  return "";
}

base::errors::Result<std::string> InterfacesControl::Body() const {
  InterfacesFill f = filled();
  if (f.Manager == nullptr) return base::errors::New(std::string(kNotWired));
  return readOrEmpty(f.ConfPath);
}

// Gives the port a fixed address in a network of 256 addresses and commits it without waiting for
// a confirmation.
base::errors::Error InterfacesControl::SetStatic(const std::string& iface, const std::string& addr,
                                                 const std::string& actor, const std::string& note) {
  ZEVRA_ASSIGN_OR_RETURN(InterfacesFill f, forChange(iface));
  ifupdown::Interface want;
  want.Name = iface;
  want.Auto = true;
  want.Family = "inet";
  want.Method = "static";
  want.Address = addr;
  want.Netmask = "255.255.255.0";
  // Rendered before the port is taken down, so that a file that cannot be read or changed leaves
  // the port as it was.
  ZEVRA_ASSIGN_OR_RETURN(std::string body, renderInterfaces(f.ConfPath, want));
  // The DHCP client lets go of the port under its old configuration;
  // the new file's ifdown would not know it was ever a DHCP port.
  if (Method(iface) == "dhcp" && f.Run) {
    IfaceRun r = f.Run({f.Ifdown, iface}, true);
    // A failed ifdown is logged and the commit goes ahead.
    if (!r.err.ok()) logf(f, "%s %s: %v: %s", f.Ifdown, iface, r.err, trimmed(r.output));
  }
  commit::CommitOpts o;
  o.Actor = actor;
  o.Note = note;
  o.NoConfirm = true;
  o.Scope = iface;
  return f.Manager->CommitWith(body, o).error();
}

// Restores one port's part of an earlier file into the present one, so changes made to other ports
// since then are kept. It refuses while another change is waiting.
base::errors::Error InterfacesControl::PutBack(const std::string& iface, const std::string& prev,
                                               const std::string& actor, const std::string& note) {
  ZEVRA_ASSIGN_OR_RETURN(InterfacesFill f, forChange(iface));
  if (f.Manager->Pending().has_value()) return base::errors::New("an interface change is waiting to be confirmed");
  ZEVRA_ASSIGN_OR_RETURN(std::string now, readOrEmpty(f.ConfPath));
  ifupdown::File file = ifupdown::Parse(now);
  // Empty when the earlier file did not have the port.
  const std::vector<ifupdown::Line> lines = ifupdown::Parse(prev).Stanza(iface);
  file.ReplaceStanza(iface, lines);
  if (f.Run) {
    // Run before the commit, while the file still describes the port as it is now. The flush then
    // clears any IPv4 address that ifdown left behind. Failures are only logged.
    for (auto [argv, outside] : {std::pair<std::vector<std::string>, bool>{{f.Ifdown, iface}, true},
                                 std::pair<std::vector<std::string>, bool>{{f.IP, "-4", "addr", "flush", "dev", iface}, false}}) {
      IfaceRun r = f.Run(argv, outside);
      if (!r.err.ok()) logf(f, "%s: %v: %s", joined(argv), r.err, trimmed(r.output));
    }
  }
  commit::CommitOpts o;
  o.Actor = actor;
  o.Note = note;
  o.NoConfirm = true;
  // Tells the commit that the port is to stay down when it had no entry before: eth1 gives
  // "down:eth1" instead of "eth1".
  o.Scope = lines.empty() ? "down:" + iface : iface;
  return f.Manager->CommitWith(file.Render(), o).error();
}

// Unlike the static change this one must be confirmed, within 60 seconds. The pending commit is
// returned so that the caller can follow it.
base::errors::Result<commit::PendingInfo> InterfacesControl::ToDHCP(const std::string& iface, const std::string& actor,
                                                                    const std::string& note) {
  ZEVRA_ASSIGN_OR_RETURN(InterfacesFill f, forChange(iface));
  ifupdown::Interface want;
  want.Name = iface;
  want.Auto = true;
  want.Family = "inet";
  want.Method = "dhcp";
  ZEVRA_ASSIGN_OR_RETURN(std::string body, renderInterfaces(f.ConfPath, want));
  commit::CommitOpts o;
  o.Window = 60 * base::time::kSecond;
  o.Actor = actor;
  o.Note = note;
  o.Scope = iface;
  return f.Manager->CommitWith(body, o);
}

// Callbacks are swapped out under the lock and run after it, so they may call back into this
// object without a deadlock. The swap empties the list, so each runs once. A null manager leaves
// them waiting.
void InterfacesControl::SetManager(std::shared_ptr<commit::CommitManager> m) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mgr_ = std::move(m);
    if (mgr_ != nullptr) run.swap(waiting_);
  }
  for (std::function<void()>& fn : run) fn();
}

// Runs the callback at once on the caller's thread if there is a manager. The test and the
// queueing share one lock with SetManager, so a callback cannot slip in just after the list was
// taken and be left behind.
void InterfacesControl::WhenReady(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (mgr_ == nullptr) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace zevra::broker::netctl

#include "internal/broker/netctl/netctl.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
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
  mgr_ = f.Manager;
  fill_ = std::move(f);
}

DHCPFill DHCPControl::filled() const {
  std::lock_guard<std::mutex> lock(mu_);
  DHCPFill f = fill_;
  f.Manager = mgr_;
  return f;
}

std::string DHCPControl::modelPath(const DHCPFill& f) const { return f.Manager->ModelPathFor("model.json"); }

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

Error DHCPControl::writeModel(const DHCPFill& f, const dnsmasqconf::Config& m) const {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, base::json::Marshal(m));
  return durable::WriteFile(modelPath(f), text, 0600);
}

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

Error DHCPControl::FollowLAN() {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error::New(kNoDHCP);
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  Result<std::string> text = base::fs::ReadFile(modelPath(f));
  if (!text.ok()) return base::fs::IsNotExist(text.error()) ? Error() : text.error();
  dnsmasqconf::Config m;
  ZEVRA_RETURN_IF_ERROR(base::json::Unmarshal(*text, m));
  const dnsmasqconf::Config def = dnsmasqconf::Default(f.Lan ? f.Lan() : "", f.LanAddr ? f.LanAddr() : "");
  if (m.Interface == def.Interface && m.Router == def.Router) return Error();
  m.Interface = def.Interface;
  m.Router = def.Router;
  m.DNSServer = def.DNSServer;
  m.DHCPFrom = def.DHCPFrom;
  m.DHCPTo = def.DHCPTo;
  return writeModel(f, m);
}

std::pair<bool, std::vector<std::string>> DHCPControl::Upstream() const {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return {false, {}};
  Result<std::string> text = base::fs::ReadFile(modelPath(f));
  if (!text.ok()) return {false, {}};
  dnsmasqconf::Config m;
  if (!base::json::Unmarshal(*text, m).ok()) return {false, {}};
  return {m.Encrypted, m.Fallback()};
}

std::pair<std::string, bool> DHCPControl::Settings() const {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return {"", false};
  Result<std::string> text = base::fs::ReadFile(modelPath(f));
  if (!text.ok()) return {"", false};
  return {*text, true};
}

Error DHCPControl::PutSettings(const std::string& text, bool had) {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error::New(kNoDHCP);
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  if (f.Manager->Pending()) return Error::New(kWaiting);
  if (had) return durable::WriteFile(modelPath(f), text, 0600);
  const std::string path = modelPath(f);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fs::PathError("remove", path, errno);
  return Error();
}

Error DHCPControl::SetLocalName(const std::string& name, const std::string& addr) {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return Error::New(kNoDNS);
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  if (f.Manager->Pending()) return Error::New(kWaiting);
  ZEVRA_ASSIGN_OR_RETURN(dnsmasqconf::Config m, model(f));
  bool found = false;
  for (dnsmasqconf::LocalName& ln : m.LocalNames) {
    if (!conftext::EqualFoldAscii(ln.Name, name)) continue;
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
  if (f.DHCPOn && !f.DHCPOn()) return Error::New("Router is off, so nothing is being looked up here");
  ZEVRA_ASSIGN_OR_RETURN(dnsmasqconf::Config m, model(f));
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

std::pair<bool, Error> DHCPControl::MidnightLog() {
  DHCPFill f = filled();
  if (f.Manager == nullptr) return {false, Error()};
  std::unique_lock<std::mutex> changes = f.Manager->LockChanges();
  Result<dnsmasqconf::Config> m = model(f);
  if (!m.ok()) return {false, m.error()};
  if (!m->LogQueriesToday) return {false, Error()};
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

void InterfacesControl::SetManager(std::shared_ptr<commit::CommitManager> m) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mgr_ = std::move(m);
    if (mgr_ != nullptr) run.swap(waiting_);
  }
  for (std::function<void()>& fn : run) fn();
}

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

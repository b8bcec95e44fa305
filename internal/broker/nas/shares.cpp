// The share verbs, the share job and the module's hooks.
#include <algorithm>
#include <set>

#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/broker/nas/nas.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"
#include "internal/nas/common.h"

namespace zevra::broker::nas {

namespace {

using install::jobResult;
using server::VerbResult;

// One allowance for the whole share job: the folder step and the later apply run under the same
// limited context, so a slow first step leaves less time for the second.
constexpr base::time::Duration kShareLimit = 2 * base::time::kHour;

// Share names are one name whatever their ASCII case, so "Media" and "media" clash, replace each
// other and are removed by either spelling.
bool sameName(const std::string& a, const std::string& b) { return conftext::EqualFoldAscii(a, b); }

// What the web side sends to set or remove a share. A filled "was" names the existing share being
// changed; empty, it asks for a new one. The access map goes from account name to level.
struct shareArgs {
  std::string name, was, path, comment;
  std::map<std::string, std::string> access;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("was", was);
    f("path", path);
    f("comment", comment);
    f("access", access);
  }
  // Name and comment are trimmed here, while the path is taken as sent. Owner stays unset, because
  // the args do not carry one: the job fills it in from the folder step's answer. Code that needs
  // the name should take it from here rather than from the raw field, so that " Films " and
  // "Films" are the same share.
  lib::Share share() const {
    return {.Name = std::string(conftext::TrimSpace(name)),
            .Path = path,
            .Comment = std::string(conftext::TrimSpace(comment)),
            .Access = access};
  }
};

// A type of its own so that the full check belongs to setting a share. Removal uses plain
// shareArgs, where a name is enough.
struct setArgs : shareArgs {
  // The library's message is kept but put under the bad-arguments code.
  Error Problem() const {
    if (Error err = lib::CheckShare(share()); !err.ok()) return proto::Errorf(proto::kEBADARGS, "%s", err.message());
    return Error();
  }
};

struct loginArg {
  std::string username, nt_hash;
  bool disabled = false, share_only = false;
  void JsonFields(json::Fields& f) {
    f("username", username);
    f("nt_hash", nt_hash);
    f("disabled", disabled);
    f("share_only", share_only);
  }
};

struct loginArgs {
  std::vector<loginArg> accounts;
  void JsonFields(json::Fields& f) { f("accounts", accounts); }
  // Splits one list of accounts into the four lists the module stores. Each is sorted so that the
  // order of sending does not matter: bob then ann gives the same text as ann then bob, and
  // nas.logins can compare that text with the stored file to see whether anything changed.
  loginsState state() const {
    loginsState st;
    for (const loginArg& a : accounts) {
      st.accounts.push_back(a.username);
      if (a.disabled) st.disabled.push_back(a.username);
      if (a.share_only) st.share_only.push_back(a.username);
      // An account without a hash is still a known account, so it may appear in a share's access,
      // but it gets no login and shows as having no share password.
      if (!a.nt_hash.empty()) st.logins.push_back({a.username, a.nt_hash});
    }
    std::sort(st.accounts.begin(), st.accounts.end());
    std::sort(st.disabled.begin(), st.disabled.end());
    std::sort(st.share_only.begin(), st.share_only.end());
    std::sort(st.logins.begin(), st.logins.end(),
              [](const lib::Login& a, const lib::Login& b) { return a.Username < b.Username; });
    return st;
  }
};

struct none {
  void JsonFields(json::Fields&) {}
};

// The directory around the Samba config is listed, not just the file, so that files can be created
// beside it.
std::vector<server::UnveilPath> writes(const NASConfig& c) {
  return {{c.StateDir, "rwc"}, {base::fs::Dir(c.SmbConf), "rwc"}};
}

}  // namespace

// Gives the reason a share cannot be saved, or an empty string when it can. The caller holds the
// share lock, since the answer is only good while the list stands still. nas.share.set asks twice:
// before starting the job, to answer at once, and inside it, just before saving.
std::string nasModule::clashLocked(const std::string& name, const std::string& was, const std::string& path,
                                   const std::map<std::string, std::string>& access) const {
  const std::vector<lib::Share> shares = load();
  if (!was.empty() && std::none_of(shares.begin(), shares.end(), [&](const lib::Share& s) { return sameName(s.Name, was); })) {
    return "there is no share called " + was;
  }
  for (const lib::Share& s : shares) {
    // The share being changed does not clash with itself. Renaming "Media" to "Films" on the same
    // folder passes, while taking the name or folder of another share is refused.
    if (!was.empty() && sameName(s.Name, was)) continue;
    if (sameName(s.Name, name)) return "a share is already called " + s.Name;
    if (s.Path == path) return path + " is already shared, as " + s.Name;
  }
  const loginsState st = logins();
  // No recorded accounts means the list is not known yet, not that nobody exists, so the access
  // names are then accepted unchecked. nas.logins treats an empty list the same way.
  if (!st.accounts.empty()) {
    const std::set<std::string> known(st.accounts.begin(), st.accounts.end());
    for (const auto& [account, level] : access) {
      if (known.count(account) == 0) return "there is no account called " + account;
    }
  }
  return "";
}

// Narrows the module's missing packages to those that sharing needs, so another absent package
// does not stop a share from being made.
std::vector<std::string> nasModule::sambaMissing() const {
  std::vector<std::string> out;
  for (const std::string& p : modgate::Missing(cfg_.Gate, "nas")) {
    if (p == "samba" || p == "samba-vfs-modules" || p == "wsdd2") out.push_back(p);
  }
  return out;
}

// Adds the shares, the accounts and the missing packages to the module's state. Each share is
// matched with the mount its path lies on, and each account with its login. The hashes stay
// behind: only whether an account has a usable one goes out.
void nasModule::shareState(json::Object& out) const {
  json::Array shares;
  for (const lib::Share& s : load()) {
    const mountFound m = mountOf(s.Path);
    json::Object o;
    o["name"] = s.Name;
    o["path"] = s.Path;
    o["comment"] = s.Comment;
    json::Object access;
    for (const auto& [a, level] : s.Access) access[a] = level;
    o["access"] = std::move(access);
    o["owner"] = s.Owner;
    // A share whose path lies on no known mount is still listed, with an empty disk name and both
    // flags false.
    o["disk"] = m.found ? m.mount.Name : "";
    o["mounted"] = m.found && m.mounted;
    // Judged by the filesystem type alone: a share on vfat shows false, and one on an ext4 disk
    // that is not mounted shows true here beside a false "mounted".
    o["writable"] = m.found && (m.mount.FSType == "btrfs" || m.mount.FSType == "ext4");
    shares.emplace_back(std::move(o));
  }
  out["shares"] = std::move(shares);
  const loginsState st = logins();
  std::set<std::string> with_password;
  for (const lib::Login& l : st.logins) {
    // A stored login that does not pass the check counts as no password at all.
    if (lib::ValidLogin(l)) with_password.insert(l.Username);
  }
  auto in = [](const std::vector<std::string>& v, const std::string& n) { return std::find(v.begin(), v.end(), n) != v.end(); };
  json::Array accounts;
  for (const std::string& a : st.accounts) {
    json::Object o;
    o["name"] = a;
    o["share_password"] = with_password.count(a) > 0;
    // The size is in bytes, so a name with accented letters reaches the limit with fewer
    // characters.
    o["too_long"] = a.size() > static_cast<size_t>(lib::kMaxLogin);
    o["disabled"] = in(st.disabled, a);
    o["share_only"] = in(st.share_only, a);
    accounts.emplace_back(std::move(o));
  }
  out["accounts"] = std::move(accounts);
  json::Array missing;
  for (const std::string& p : sambaMissing()) missing.emplace_back(p);
  out["missing"] = std::move(missing);
}

// Registers the verbs first and the gate's hooks last, and stops at the first verb that cannot be
// added. The handlers hold the shared pointer, so the module lives as long as they do; the cfg
// reference is used only while registering.
Error registerShares(server::Registry& reg, const std::shared_ptr<nasModule>& m) {
  const NASConfig& cfg = m->cfg();
  server::Verb sessions{
      .Name = "nas.sessions",
      .Module = "nas",
      .Summary = "Who is using the shares now: each account, the machine it is on and the shares it has open.",
      .HighVolume = true};
  sessions.Run = [m](const Context& ctx, const proto::Request&) -> base::errors::Result<VerbResult> {
    VerbResult::Map out;
    auto text = json::Marshal(m->sessions(ctx));
    // The typed list goes through JSON text to become a plain value for the result. If it cannot
    // be written as text, the verb answers with an empty list instead of failing.
    out["sessions"] = text.ok() ? json::Parse(*text).value() : json::Value(json::Array());
    return VerbResult::FromMap(std::move(out));
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(sessions)));

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<loginArgs>(
      {.Name = "nas.logins",
       .Module = "nas",
       .AlsoFor = {"core"},
       .CoreOnly = true,
       .Summary = "The accounts that may sign in to shares, with their share passwords: from the web tier, which keeps "
                  "them.",
       .Mutates = true,
       .Sensitive = true,
       .HighVolume = true,
       .Needs = writes(cfg)},
      {.Run = [m](const Context& ctx, const loginArgs& a, const proto::Request&) -> base::errors::Result<VerbResult> {
         const loginsState next = a.state();
         // Held to the end of the verb, so that comparing the logins, pruning the shares, writing
         // and applying are one step as seen by the other verbs.
         std::lock_guard lock(m->shareLock());
         const loginsState before = m->logins();
         std::vector<std::string> end;
         // Collects the users whose login is gone or has another hash, since a session they have
         // open was started with the old password. A user who is new in the list is not collected.
         for (const lib::Login& old : before.logins) {
           auto now = std::find_if(next.logins.begin(), next.logins.end(),
                                   [&](const lib::Login& l) { return l.Username == old.Username; });
           if (now == next.logins.end() || now->NTHash != old.NTHash) end.push_back(old.Username);
         }
         bool removed = false;
         std::vector<lib::Share> shares = m->load();
         // The sent list replaces the stored one, and access for accounts no longer in it is
         // dropped. An empty list prunes nothing, or it would strip every share of its access.
         if (!next.accounts.empty()) {
           const std::set<std::string> known(next.accounts.begin(), next.accounts.end());
           for (lib::Share& s : shares) {
             for (auto it = s.Access.begin(); it != s.Access.end();) {
               if (known.count(it->first) == 0) {
                 // erase returns the next entry, so the iterator is advanced by hand only when
                 // nothing was removed.
                 it = s.Access.erase(it);
                 removed = true;
               } else {
                 ++it;
               }
             }
           }
           // The shares are saved before logins.json. If this fails the old logins file is still
           // there, so sending the same list again finds the same work to do.
           if (removed) ZEVRA_RETURN_IF_ERROR(m->save(shares));
         }
         ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(next));
         text += "\n";
         const std::string path = base::fs::Join(m->cfg().StateDir, "logins.json");
         auto now = base::fs::ReadFile(path);
         // A file that cannot be read counts as different and is written again.
         const bool write = !now.ok() || *now != text;
         // Readable by its owner alone, because it holds the password hashes.
         if (write) ZEVRA_RETURN_IF_ERROR(durable::WriteFile(path, text, 0600));
         // A repeated list that changes nothing ends here without touching Samba, unless the
         // module still marks itself dirty.
         if (write || removed || m->dirty()) {
           auto [notes, err] = m->apply(ctx);
           // A failed apply is logged but does not fail the verb: by now the new state is already
           // on disk.
           if (!notes.empty() || !err.ok()) m->log().Printf("nas: shares: %s %v", notes, err);
           // Ended after the apply, so that a client that reconnects at once meets the new logins
           // and not the old ones.
           m->endSessions(ctx, end);
         }
         VerbResult::Map out;
         out["shares"] = static_cast<int64_t>(shares.size());
         return VerbResult::FromMap(std::move(out));
       },
       .BadArgs = "args must list accounts"})));

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<setArgs>(
      {.Name = "nas.share.set",
       .Module = "nas",
       .Summary = "Share a folder on a disk the zevra mounts, or change a share: its name, folder and who may read and "
                  "write.",
       .Mutates = true,
       .Needs = writes(cfg)},
      {.Run = [m](const Context&, const setArgs& a, const proto::Request& req) -> base::errors::Result<VerbResult> {
         // The folder has to be prepared through the installer, so without one nothing can be
         // shared. The checks that follow all answer before a job is started.
         install::Installer* in = m->cfg().Installer;
         if (in == nullptr) return VerbResult::Declined("the installer is not available");
         const lib::Share share = a.share();
         if (Error err = lib::CheckShare(share); !err.ok()) return VerbResult::Declined(err.message());
         if (std::vector<std::string> miss = m->sambaMissing(); !miss.empty()) {
           const bool one = miss.size() == 1;
           return VerbResult::Declined("shares need " + conftext::Join(miss, ", ") + ", which " + (one ? "is" : "are") +
                                       " not installed: install " + (one ? "it" : "them") +
                                       " on the Modules page, on NAS's row, first");
         }
         {
           // The lock covers only this check. The folder step may take long, and holding the lock
           // through it would block the other share verbs, so the job asks again before it saves.
           std::lock_guard lock(m->shareLock());
           if (std::string why = m->clashLocked(share.Name, a.was, share.Path, share.Access); !why.empty()) {
             return VerbResult::Declined(why);
           }
         }
         if (std::string apart = m->jobsApart(); !apart.empty()) return VerbResult::Declined(apart);
         const mountFound disk = m->mountOf(share.Path);
         if (!disk.found) return VerbResult::Declined(share.Path + " is not on a disk the zevra mounts");
         if (!disk.mounted) return VerbResult::Declined("the disk " + disk.mount.Name + " is not mounted");
         // The mount point itself is refused: with a disk at /mnt/a, /mnt/a is declined and
         // /mnt/a/films goes on.
         if (share.Path == disk.mount.At) {
           return VerbResult::Declined(share.Path + " is the disk " + disk.mount.Name + " itself; choose a folder on it");
         }
         // One account with "write" is enough for the folder to be prepared for writing: ann on
         // read and bob on write gives true.
         const bool write = std::any_of(share.Access.begin(), share.Access.end(),
                                        [](const auto& e) { return e.second == "write"; });
         install::Job desc;
         desc.Module = "nas";
         desc.Action = "share";
         desc.Disk = disk.mount.Name;
         desc.Name = "the share " + share.Name;
         desc.By = req.Actor.User;
         const std::string was = a.was;
         // The two titles are steps 0 and 1 in the body below. The body copies the share, the old
         // name and the write flag, so it does not lean on the request's args.
         return jobResult(
             in->startJobOf(desc, {"Making " + share.Path + " ready to share", "Sharing it as " + share.Name},
                            m->audited("nas.share.set", req.Actor, desc.Name,
                                       [m, in, share, was, write](install::runner& r) -> std::string {
                                         base::context::Scoped limited(base::context::WithTimeout(r.ctx(), kShareLimit));
                                         r.step(0, "running");
                                         installer::DiskRequest folder;
                                         folder.Op = "folder";
                                         folder.Path = share.Path;
                                         folder.Write = write;
                                         // On success the answer is the folder's owner. On failure
                                         // the job ends before the share list is touched.
                                         auto [owner, err] = in->ops().Disk(limited, folder, r.progressOf(0));
                                         if (!err.ok()) {
                                           r.step(0, "failed", err.message());
                                           return err.message();
                                         }
                                         r.step(0, "done", "");
                                         r.step(1, "running");
                                         lib::Share saved = share;
                                         saved.Owner = std::string(conftext::TrimSpace(owner));
                                         std::string problem, notes;
                                         {
                                           std::lock_guard lock(m->shareLock());
                                           // Asked again because the lock was free during the
                                           // folder step: another request may have taken the name
                                           // or the folder, or removed the share being changed.
                                           problem = m->clashLocked(saved.Name, was, saved.Path, saved.Access);
                                           if (problem.empty()) {
                                             std::vector<lib::Share> shares = m->load();
                                             // Takes out the old entry so that the push below
                                             // leaves one share and not two. For a new share
                                             // nothing matches, as the clash check has just ruled
                                             // its name out. A changed share moves to the end of
                                             // the list.
                                             std::erase_if(shares, [&](const lib::Share& s) {
                                               return (!was.empty() && sameName(s.Name, was)) ||
                                                      sameName(s.Name, saved.Name);
                                             });
                                             shares.push_back(saved);
                                             if (Error save = m->save(shares); !save.ok()) {
                                               problem = save.message();
                                             } else if (m->cfg().Gate == nullptr || m->cfg().Gate->Enabled("nas")) {
                                               auto [applied, apply_err] = m->apply(limited);
                                               notes = applied;
                                               // The share stays saved when the apply fails, though
                                               // the job reports the failure.
                                               if (!apply_err.ok()) problem = apply_err.message();
                                             }
                                           }
                                         }
                                         // Told even after a problem, because the list may have
                                         // been saved before the apply failed.
                                         if (m->cfg().Gate != nullptr) m->cfg().Gate->tellChanged(limited);
                                         if (!problem.empty()) {
                                           r.step(1, "failed", problem);
                                           return problem;
                                         }
                                         r.step(1, "done", notes);
                                         return "";
                                       })));
       },
       .Detail = [](const setArgs& a) { return "sharing " + a.path + " as " + a.share().Name; },
       .BadArgs = "args must describe a share"})));

  ZEVRA_RETURN_IF_ERROR(reg.Add(server::TypedVerb<shareArgs>(
      {.Name = "nas.share.remove",
       .Module = "nas",
       .Summary = "Stop sharing a folder. The folder and what is in it are left as they are.",
       .Mutates = true,
       .Needs = writes(cfg)},
      {.Run = [m](const Context& ctx, const shareArgs& a, const proto::Request&) -> base::errors::Result<VerbResult> {
         const std::string name = a.share().Name;
         std::lock_guard lock(m->shareLock());
         std::vector<lib::Share> shares = m->load();
         const size_t dropped = std::erase_if(shares, [&](const lib::Share& s) { return sameName(s.Name, name); });
         if (dropped == 0) return VerbResult::Declined("there is no share called " + name);
         // apply is handed no list of its own, so the shorter one has to be stored before it runs.
         ZEVRA_RETURN_IF_ERROR(m->save(shares));
         auto [notes, err] = m->apply(ctx);
         if (m->cfg().Gate != nullptr) m->cfg().Gate->tellChanged(ctx);
         VerbResult::Map out;
         out["ok"] = true;
         // "ok" says the share is off the saved list. Whatever the apply had to say, notes or an
         // error, goes here without failing the verb.
         out["problem"] = err.ok() ? notes : err.message();
         return VerbResult::FromMap(std::move(out));
       },
       .Detail = [](const shareArgs& a) { return "no longer sharing " + a.share().Name; },
       .BadArgs = "args must describe a share"})));

  if (cfg.Gate != nullptr) {
    modgate::ModuleHooks hooks;
    // Takes the share lock because apply is called with it held throughout this code. An empty
    // answer means there is nothing to report.
    hooks.Enable = [m](const Context& ctx) -> std::string {
      std::lock_guard lock(m->shareLock());
      auto [notes, err] = m->apply(ctx);
      return err.ok() ? notes : err.message();
    };
    hooks.Disable = [m](const Context& ctx) { return m->stop(ctx); };
    hooks.Ports = [m] { return m->ports(); };
    cfg.Gate->SetHooks("nas", std::move(hooks));
  }
  return Error();
}

}  // namespace zevra::broker::nas

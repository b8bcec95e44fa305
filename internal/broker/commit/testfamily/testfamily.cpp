/*
 * Builds a throwaway commit target on disk and reads back what was done to it. The constructor
 * writes five shell scripts with their own directory filled in, ConfigIn points a commit
 * configuration at those paths, and Verbs adds rendering and redaction. The C++ side and the
 * scripts meet only in files: Touch and Remove set markers that the scripts test, and every script
 * but check appends to ops.log, which Ops reads.
 */
#include "internal/broker/commit/testfamily/testfamily.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>


namespace zevra::broker::commit::testfamily {

using base::errors::Error;

namespace {

// The stream is a temporary, closed at the end of its statement, so the text is written out before
// chmod sets the exact mode, whatever the umask.
void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Replaces every "@DIR@" of a script with the family's directory.
std::string Fill(std::string text, const std::string& dir) {
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at + dir.size())) {
    text.replace(at, 5, dir);
  }
  return text;
}

// The scripts use shell built-ins only, so that a run costs one process.
constexpr const char* kCheck = R"sh(#!/bin/sh
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in *BAD*) echo "line 1: BAD is not allowed" >&2; exit 1;; esac
done < "$1"
echo "candidate ok"
)sh";

// Lines of the live file are joined by spaces: "a = 1" and "b = 2" log as "load:a = 1 b = 2".
// While blocked, the file is read again every 20 ms, so new text ends the wait as removing
// load.block does. load.pid is written before the blocked line, so a test that sees the line can
// read the id. Failed loads are logged too.
constexpr const char* kLoad = R"sh(#!/bin/sh
live=@DIR@/etc/test.conf
read_live() {
  text='<none>'
  [ -e "$live" ] || return 0
  text=''
  while IFS= read -r line || [ -n "$line" ]; do text="$text${text:+ }$line"; done < "$live"
}
read_live
blocked=''
while [ -e @DIR@/load.block ]; do
  case "$text" in *BLOCK*) ;; *) break;; esac
  if [ -z "$blocked" ]; then
    blocked=1
    echo $$ > @DIR@/load.pid
    echo "blocked:$text" >> @DIR@/ops.log
  fi
  sleep 0.02
  read_live
done
case "$text" in *SLOW*) sleep 1.5;; esac
mark=''
[ -e @DIR@/state/pending.json ] && mark=' [pending]'
echo "load:$text$mark" >> @DIR@/ops.log
case "$text" in *FAILLOAD*) echo "cannot load" >&2; exit 1;; esac
exit 0
)sh";

// Run n drops n-1 letters of the pattern but keeps the last: with "FFO", runs 1 and 2 fail and
// later ones answer. Runs made without a pattern are counted too and so use up letters; removing
// verify.count starts again.
constexpr const char* kVerify = R"sh(#!/bin/sh
n=0
[ -e @DIR@/verify.count ] && read n < @DIR@/verify.count
n=$((n + 1))
echo $n > @DIR@/verify.count
echo verify >> @DIR@/ops.log
[ -e @DIR@/verify.pattern ] || exit 0
read p < @DIR@/verify.pattern
i=1
while [ $i -lt $n ] && [ ${#p} -gt 1 ]; do p=${p#?}; i=$((i + 1)); done
c=${p%"${p#?}"}
[ "$c" = O ] && exit 0
echo "not answering (try $n)" >&2
exit 1
)sh";

constexpr const char* kRecover = R"sh(#!/bin/sh
echo recover >> @DIR@/ops.log
if [ -e @DIR@/recover.fail ]; then echo "recovery refused" >&2; exit 1; fi
exit 0
)sh";

constexpr const char* kRemove = R"sh(#!/bin/sh
echo remove >> @DIR@/ops.log
exit 0
)sh";

}  // namespace

base::errors::Result<Rendering> RenderModel(const json::Raw& model) {
  struct Model {
    std::vector<std::string> lines;
    void JsonFields(json::Fields& f) { f("lines", lines); }
  } m;
  if (Error err = json::Unmarshal(model.empty() ? std::string_view("null") : model.view(), m); !err.ok()) return err;
  Rendering r;
  for (const std::string& line : m.lines) {
    if (line == "BADMODEL") r.problems.push_back("line BADMODEL is not allowed");
  }
  // Returns before the heading is added, so that the body stays empty and candidate() in the
  // commit verbs reports that nothing was rendered.
  if (m.lines.empty()) return r;
  r.body = "# written by the zevra broker for the test family\n";
  for (const std::string& line : m.lines) r.body += line + "\n";
  return r;
}

std::string Redact(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.rfind("secret=", 0) == 0) {
      out += "secret=(kept on the zevra)";
    } else {
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// tmp_ must stay declared before dir_, which is initialised from its path. etc and bin are made
// first because opening a file does not create its parent directory.
Family::Family(const std::string& root) : tmp_("zevra-commit", root), dir_(tmp_.Path()) {
  ::mkdir((dir_ + "/etc").c_str(), 0755);
  ::mkdir((dir_ + "/bin").c_str(), 0755);
  WriteText(Script("check"), kCheck, 0755);
  WriteText(Script("load"), Fill(kLoad, dir_), 0755);
  WriteText(Script("verify"), Fill(kVerify, dir_), 0755);
  WriteText(Script("recover"), Fill(kRecover, dir_), 0755);
  WriteText(Script("remove"), Fill(kRemove, dir_), 0755);
}

Family::~Family() = default;

CommitConfig ConfigIn(const std::string& dir, const std::string& name) {
  CommitConfig cfg;
  cfg.Name = name;
  cfg.ConfPath = dir + "/etc/test.conf";
  cfg.StateDir = dir + "/state";
  cfg.Logger = base::log::Logger::Discard();
  cfg.CheckCmd = {dir + "/bin/check"};
  cfg.ApplyCmd = {dir + "/bin/load"};
  cfg.RemoveCmd = {dir + "/bin/remove"};
  // StateDir must be set by now, as withBrokerCore tests it. The null feed and auditor leave those
  // hooks for the caller to set.
  return commitverbs::withBrokerCore(std::move(cfg), nullptr, nullptr);
}

commitverbs::CommitVerbsConfig Family::Verbs(std::shared_ptr<CommitManager> m, commitverbs::CommentStyle style) {
  commitverbs::CommitVerbsConfig v;
  v.Module = "test";
  v.Prefix = "test.conf";
  v.Subject = "the test configuration";
  v.Manager = std::move(m);
  v.Comments = style;
  v.Redact = Redact;
  v.RenderModel = [](const base::context::Context&, const json::Raw& model) -> Result<commitverbs::rendered> {
    ZEVRA_ASSIGN_OR_RETURN(Rendering r, RenderModel(model));
    return commitverbs::rendered{r.body, model, r.problems, "test-model.json"};
  };
  return v;
}

std::vector<std::string> Family::Ops() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/ops.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An existing but empty file gives "", which tells it from a missing one.
std::string Family::LiveText() const {
  std::ifstream in(Live());
  if (!in) return "<none>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Family::Touch(const std::string& marker, const std::string& text) const {
  WriteText(Marker(marker), text, 0644);
}

void Family::Remove(const std::string& marker) const { ::unlink(Marker(marker).c_str()); }

}  // namespace zevra::broker::commit::testfamily

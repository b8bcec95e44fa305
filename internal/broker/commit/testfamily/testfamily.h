// A small provisional family for tests of the commit manager, its verbs
// and the broker that hosts them: a live file under a directory of the
// test's own, whose check, load, probe, recovery and removal commands are
// short shell scripts. Every load records what it loaded in an operations
// log, so a test reads back which file the service was given, in order.
//
// The scripts' behaviour is steered by the file contents and by marker
// files beside them:
//   - check refuses a candidate holding the word BAD, on standard error;
//   - load fails for a live file holding FAILLOAD, takes 1.5 s for one
//     holding SLOW, and blocks while the file "load.block" exists and the
//     live file holds BLOCK, so a test can kill a broker in the middle of a
//     load (it then logs "blocked:<live file>" and writes its process id
//     to "load.pid");
//   - verify follows "verify.pattern": one letter per run, O answers and F
//     does not, the last letter repeating; without the file it answers;
//   - recover and remove only record that they ran, recover failing while
//     "recover.fail" exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/broker/commit/commit.h"
#include "internal/broker/commitverbs/commitverbs.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::broker::commit::testfamily {

// The family's model: {"lines": ["a = 1", ...]}. Its file is a comment
// line naming the broker, then the lines. A line "BADMODEL" is a problem;
// no lines render to nothing.
struct Rendering {
  std::string body;
  std::vector<std::string> problems;
};
base::errors::Result<Rendering> RenderModel(const json::Raw& model);
// Hides the value of every "secret=" line.
std::string Redact(std::string_view text);

// The family's configuration over the directory of a Family (its live
// file, state directory and scripts), with the broker's own tool runs. The
// caller adds the clock, feed, auditor and logger it wants.
CommitConfig ConfigIn(const std::string& dir, const std::string& name = "test");

class Family {
 public:
  // Makes the directory (under the temporary directory unless root is
  // given) and the scripts.
  explicit Family(const std::string& root = "");
  ~Family();  // removes the directory
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Live() const { return dir_ + "/etc/test.conf"; }
  std::string EtcDir() const { return dir_ + "/etc"; }
  std::string StateDir() const { return dir_ + "/state"; }
  std::string Script(const std::string& name) const { return dir_ + "/bin/" + name; }
  // A marker file beside the scripts.
  std::string Marker(const std::string& name) const { return dir_ + "/" + name; }

  CommitConfig Config(const std::string& name = "test") const { return ConfigIn(dir_, name); }
  // The family's commit verbs "test.conf.*" of the module "test" over m,
  // with Render and Redact; no BeforeCommit or Hold.
  static commitverbs::CommitVerbsConfig Verbs(std::shared_ptr<CommitManager> m,
                                   commitverbs::CommentStyle style = commitverbs::CommentStyle::kFromHash);

  // The operations log, one line per run: "load:<live file>" (with
  // " [pending]" while "pending.json" exists), "recover", "remove",
  // "verify".
  std::vector<std::string> Ops() const;
  // The live file's text, or "<none>" when there is none.
  std::string LiveText() const;

  void Touch(const std::string& marker, const std::string& text = "") const;
  void Remove(const std::string& marker) const;

 private:
  testsupport::TempDir tmp_;
  std::string dir_;
};

}  // namespace zevra::broker::commit::testfamily

// The six verbs through which callers drive a provisional family's commit
// manager: check, commit, confirm, extend, rollback and pending.
//
// The broker installs only what it renders itself from the model in the
// arguments. A caller may send the file text it expects along with the
// model; the broker compares that text with its own rendering, ignoring
// comments and, where the family says so, secrets, and installs nothing
// when they differ. A change that touches only comments is installed at
// once, without a confirm window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/broker/commit/commit.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/audit.h"
#include "internal/broker/server/registry.h"
#include "internal/broker/server/settled.h"

namespace zevra::broker::commitverbs {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using server::Auditor;
using server::Registry;
using server::settledFeed;
using server::UnveilPath;
using server::VerbResult;

// What a family's Render answers.
struct rendered {
  // The file text the family would install.
  std::string Body;
  // The model to keep with the file (stored when the change is kept or
  // applied).
  json::Raw Model;
  // Why the model cannot be installed; not empty means refuse.
  std::vector<std::string> Problems;
  // The name under which the model is stored (CommitManager::ModelPathFor).
  std::string ModelFile;
};

// Where comments stand in a family's file format.
enum class CommentStyle {
  // "#" starts a comment wherever it stands, also inside quotes.
  kFromHash,
  // Only a line whose first character other than white space is "#" is a
  // comment; a "#" later in a line belongs to its value, as in a Wi-Fi
  // passphrase.
  kWholeLine,
};

// What a family gives RegisterCommitVerbs.
struct CommitVerbsConfig {
  // Further modules whose callers may use the six verbs.
  std::vector<std::string> AlsoFor;
  // The owning module; the first word of the prefix.
  std::string Module;
  // The verbs' common name, such as "fw.ruleset".
  std::string Prefix;
  // A noun phrase with its article, such as "the firewall ruleset".
  std::string Subject;
  // The paths the six verbs need inside the broker's confinement.
  std::vector<UnveilPath> Needs;
  std::shared_ptr<commit::CommitManager> Manager;
  // Run first by the commit verb: refuses early, and names the scope.
  std::function<errors::Result<std::string>(const json::Raw& args)> BeforeCommit;
  // The model the check and commit verbs carry holds secrets (a
  // passphrase, a private key): their audit records get no digest of it.
  bool Sensitive = false;
  // Replaces the family's secrets in a file text with a fixed marker.
  std::function<std::string(std::string_view text)> Redact;
  // A non-empty text refuses commits for now, with that text as the reason.
  std::function<std::string()> Hold;
  // Renders the arguments' model into the file text. One of the two is
  // required: Render, given the whole request, or RenderModel, given the
  // arguments' "model" as the verb has read it already.
  std::function<errors::Result<rendered>(const Context& ctx, const proto::Request& req)> Render;
  std::function<errors::Result<rendered>(const Context& ctx, const json::Raw& model)> RenderModel;
  // How comments are told from the rest when texts are compared.
  CommentStyle Comments = CommentStyle::kFromHash;
};

// Adds prefix + ".check", ".commit", ".confirm", ".extend", ".rollback" and
// ".pending". A record with neither Render is a wiring mistake that must stop
// the broker's start-up: the failure says so.
[[nodiscard]] errors::Error RegisterCommitVerbs(Registry& reg, const CommitVerbsConfig& v);

// The text with comments, blank lines, indentation and trailing white
// space taken out, so that only what the file says is compared.
std::string stripComments(std::string_view text, CommentStyle style = CommentStyle::kFromHash);

// True when the live file of m says, comments aside, what body says, and
// says something at all. An unreadable or missing live file, or one of
// comments only, never counts.
bool onlyCommentsChanged(const commit::CommitManager* m, std::string_view body,
                         CommentStyle style = CommentStyle::kFromHash);

// The note of a commit: at most 200 bytes, no control characters.
errors::Error validNote(std::string_view note);

// What the broker core lends every commit manager: its tool runs and
// outside runs, the settled feed (when given) and the audit log (when
// given). Families pass their configuration through it before
// commit::NewCommitManager.
commit::CommitConfig withBrokerCore(commit::CommitConfig cfg, settledFeed* feed, Auditor* auditor);
// The tool run withBrokerCore lends: the broker's rule for tool runs, for
// as long as the context asks (commit::ToolLimitOf) when it asks.
commit::ToolRun runCommitTool(const Context& ctx, const commit::Argv& argv);

}  // namespace zevra::broker::commitverbs

/*
 * Loads a table of counters by piping rendered text into nft, then lists those counters as JSON to
 * give bytes per address. A reconcile must have succeeded before read returns anything. The two
 * share the load time and the disabled flag under one mutex, and nothing here clears that flag
 * once it is set.
 */
#include "internal/netmod/accounting.h"

#include "internal/base/exec/exec.h"
#include "internal/nftacct/nftacct.h"

namespace zevra::netmod {

namespace exec = base::exec;

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  // For " no\n" the first kept index is 1 and the last is 2, so two characters are copied.
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

void accountant::reconcile(const base::context::Context& ctx, const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mu_);
  if (disabled_) return;
  // The same whole-second time goes into the rendered text and into since_, which read later hands
  // to the parser.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  auto text = nftacct::Render(addresses, now);
  if (!text.ok()) {
    logger_.Printf("accounting: refusing to install: %v", text.error());
    disabled_ = true;
    return;
  }
  // The text carries its render time, so it is compared without it; otherwise an unchanged set
  // would be loaded again.
  if (nftacct::stripTimestamp(*text) == nftacct::stripTimestamp(lastNFT_)) return;
  exec::Command cmd;
  cmd.argv = nft_;
  cmd.argv.insert(cmd.argv.end(), {"-f", "-"});
  cmd.stdin_data = *text;
  // Merged into stdout so that nft's own message can be logged below.
  cmd.stderr_to = exec::Stream::kToStdout;
  auto out = exec::Run(ctx, cmd);
  base::errors::Error err = out.ok() ? out->Err() : out.error();
  if (!err.ok()) {
    // The caller went away mid-load: nothing is wrong with the table or
    // the machine, so try again on the next call.
    if (ctx.Done()) return;
    logger_.Printf("accounting: nft -f failed, not retrying: %v: %s", err, out.ok() ? trimSpace(out->stdout_data) : "");
    disabled_ = true;
    return;
  }
  // Recorded only after a successful load, so an abandoned one is tried again.
  lastNFT_ = *text;
  since_ = now;
  logger_.Printf("accounting: counting %d address(es)", addresses.size());
}

bool accountant::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return !disabled_ && since_ != std::chrono::system_clock::time_point{};
}

std::optional<accountant::Counts> accountant::read(const base::context::Context& ctx,
                                                   const std::vector<std::string>& addresses) {
  std::chrono::system_clock::time_point since;
  {
    // The lock is released before nft runs, so a slow listing does not hold up reconcile.
    std::lock_guard<std::mutex> lock(mu_);
    if (disabled_) return std::nullopt;
    since = since_;
  }
  if (since == std::chrono::system_clock::time_point{}) return std::nullopt;
  exec::Command cmd;
  cmd.argv = nft_;
  cmd.argv.insert(cmd.argv.end(), {"-j", "list", "counters", "table", "inet", std::string(nftacct::kTable)});
  cmd.stderr_to = exec::Stream::kDiscard;
  auto out = exec::Run(ctx, cmd);
  // A failed listing gives no counts this time but does not disable accounting.
  if (!out.ok() || !out->Err().ok()) return std::nullopt;
  auto report = nftacct::Parse(out->stdout_data, addresses, since);
  if (!report.ok()) {
    logger_.Printf("accounting: %v", report.error());
    return std::nullopt;
  }
  Counts c;
  for (const nftacct::Device& d : report->Devices) {
    c.first[d.Address] = d.BytesIn;
    c.second[d.Address] = d.BytesOut;
  }
  return c;
}

}  // namespace zevra::netmod

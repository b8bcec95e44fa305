// Line sharing: the settings file, putting a plan in force and taking it
// away, the upkeep loop, and the operations behind the verbs.
#include "internal/broker/shaping/shaping.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/exec/exec.h"
#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/nofollow.h"
#include "internal/base/fs/path.h"
#include "internal/base/fs/syserr.h"
#include "internal/base/json/time_codec.h"
#include "internal/base/json/value.h"
#include "internal/conftext/conftext.h"
#include "internal/durable/durable.h"

namespace zevra::broker::shaping {

using base::format::Errorf;
namespace time = base::time;

namespace {

constexpr std::string_view kNotRouter = "only a router shares its line: this machine routes nobody's traffic";
// Only reported by State; the shaped speeds themselves come from qos::Shaped, so the two have to
// agree.
constexpr int kPercent = 90;

// The arguments without the program name, for error messages: nft -f - becomes "-f -". The check
// for an empty command keeps begin() + 1 from passing the end.
std::string joined(const qos::Command& argv) {
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  return conftext::Join(rest, " ");
}

std::string rfc3339(const Time& t) { return t.UTC().FormatRFC3339Nano(); }

// What is kept on disk of appliedWan_, so that a later run of the broker knows which port carries
// the queues.
struct appliedRecord {
  std::string wan;
  void JsonFields(json::Fields& f) { f("wan", wan); }
};

}  // namespace

void MeasureRecord::JsonFields(json::Fields& f) {
  f("step", step);
  f("started", started, json::kOmitEmpty);
  f("down_kbit", down_kbit, json::kOmitEmpty);
  f("up_kbit", up_kbit, json::kOmitEmpty);
  f("problem", problem, json::kOmitEmpty);
}

Shaping::Shaping(ShapingConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock != nullptr ? *cfg_.Clock : time::SystemClock()),
      log_(cfg_.Logger ? *cfg_.Logger : base::log::Logger()) {
  // Empty paths and durations of zero or less stand for the defaults.
  if (cfg_.NftPath.empty()) cfg_.NftPath = "nft";
  if (cfg_.IPPath.empty()) cfg_.IPPath = "ip";
  if (cfg_.TcPath.empty()) cfg_.TcPath = "tc";
  if (cfg_.SpeedTest.empty()) cfg_.SpeedTest = std::string(kDefaultSpeedTest);
  if (cfg_.MeasureFor <= Duration()) cfg_.MeasureFor = 10 * time::kSecond;
  if (cfg_.Every <= Duration()) cfg_.Every = 30 * time::kSecond;
  // A missing or unreadable record leaves appliedWan_ empty; remove then looks for the nft table
  // to tell whether something was left behind.
  errors::Result<std::string> text = base::fs::ReadFileNoFollow(base::fs::Join(cfg_.StateDir, kAppliedFile));
  if (text.ok()) {
    appliedRecord rec;
    if (json::Unmarshal(*text, rec).ok()) appliedWan_ = rec.wan;
  }
}

// Keeps the port in memory and in its file; an empty name deletes the file. A failure is logged
// and not returned, so sharing goes ahead without the record.
void Shaping::setAppliedWan(const std::string& wan) {
  if (wan == appliedWan_) return;
  appliedWan_ = wan;
  const std::string path = base::fs::Join(cfg_.StateDir, kAppliedFile);
  errors::Error err;
  if (wan.empty()) {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = base::fs::PathError("remove", path, errno);
    } else {
      err = durable::SyncDir(cfg_.StateDir);
    }
  } else {
    errors::Result<std::string> text = json::Marshal(appliedRecord{wan});
    err = text.ok() ? durable::WriteFile(path, *text, 0640) : text.error();
  }
  if (!err.ok()) log_.Warnf("sharing the line: the port of its queues could not be recorded: %v", err);
}

// Cancelling comes first, so that a running measurement ends early. The wait is needed because the
// task uses this object.
Shaping::~Shaping() {
  life_.Cancel();
  tasks_.Wait();
}

bool Shaping::available() const { return !cfg_.Available || cfg_.Available(); }

// Runs one command and gives its output with its error. Normally stderr is mixed into the output;
// with stdout_only it is kept apart, and on failure its trimmed text, if there is any, becomes the
// error.
cmdOutput execute(const Context& ctx, const std::vector<std::string>& argv, const std::optional<std::string>& input,
                  bool stdout_only) {
  base::exec::Command cmd;
  cmd.argv = argv;
  cmd.stdin_data = input;
  if (!stdout_only) cmd.stderr_to = base::exec::Stream::kToStdout;
  errors::Result<base::exec::Output> out = base::exec::Run(ctx, cmd);
  if (!out.ok()) return {"", out.error()};
  errors::Error err = out->Err();
  if (!err.ok() && stdout_only) {
    if (std::string said(conftext::TrimSpace(out->stderr_data)); !said.empty()) err = errors::New(said);
  }
  return {std::move(out->stdout_data), err};
}

// Puts the configured path in place of ip, tc or nft and runs the command. A failure's message is
// the arguments followed by what the command printed, or by the error itself if it printed
// nothing.
cmdOutput Shaping::run(const Context& ctx, const qos::Command& argv, const std::optional<std::string>& input,
                       bool stdout_only) {
  qos::Command cmd = argv;
  if (!cmd.empty()) {
    if (cmd[0] == "ip") cmd[0] = cfg_.IPPath;
    if (cmd[0] == "tc") cmd[0] = cfg_.TcPath;
    if (cmd[0] == "nft") cmd[0] = cfg_.NftPath;
  }
  cmdOutput out = execute(ctx, cmd, input, stdout_only);
  if (!out.err.ok()) {
    const std::string said(conftext::TrimSpace(out.output));
    out.err = Errorf("%s: %s", joined(argv), said.empty() ? out.err.message() : said);
  }
  return out;
}

// Settings that are missing, unreadable or malformed read as the default model, with no error to
// the caller. Callers hold mu_ from here until after write, so that two changes cannot overwrite
// each other.
qos::Model Shaping::read() {
  errors::Result<std::string> text = base::fs::ReadFileNoFollow(base::fs::Join(cfg_.StateDir, kShapingFile));
  if (!text.ok()) return qos::Model();
  return json::Decode<qos::Model>(*text).value_or(qos::Model());
}

errors::Error Shaping::write(const qos::Model& m) {
  ZEVRA_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(m));
  return durable::WriteFile(base::fs::Join(cfg_.StateDir, kShapingFile), text, 0640);
}

// Brings the line into the state the model asks for, with mu_ held by the caller. It takes sharing
// off, leaves a matching plan alone, or builds the plan anew: old queues away, port recorded, nft
// table, then the queue commands. If a required step fails, everything is taken off again and the
// error returned.
errors::Error Shaping::apply(const Context& ctx, const qos::Model& m) {
  const std::string wan = cfg_.Wan ? cfg_.Wan(ctx) : std::string();
  // Being switched off or in the middle of a measurement is no error: a change made meanwhile is
  // stored, and the apply at the measurement's end puts it in force.
  if (!m.Enabled || !available() || measuring_.load()) {
    remove(ctx, wan);
    return errors::Error();
  }
  const std::string lan = cfg_.Lan ? cfg_.Lan() : std::string();
  errors::Result<qos::Plan> plan = qos::On(m, wan, lan, clock_.Now());
  if (!plan.ok()) {
    remove(ctx, wan);
    return plan.error();
  }
  const std::string signature = plan->Signature();
  // The signature alone is not enough, since something else may have removed the queues or the
  // table since.
  if (signature == applied_ && inPlace(ctx, wan)) return errors::Error();
  // The uplink moved: the old port's queues and its redirect into the
  // ifb go first, or every packet arriving there is dropped once the ifb
  // is gone.
  if (!appliedWan_.empty() && appliedWan_ != wan) {
    for (const qos::Command& c : qos::Off(appliedWan_).Try) (void)run(ctx, c);
  }
  // Recorded before anything goes on it, so that a broker stopped half way
  // knows where to take it away from.
  setAppliedWan(wan);
  const std::string table(qos::kTable);
  (void)run(ctx, {"nft", "delete", "table", "inet", table});
  // A failure from here on may leave this run's or an earlier run's
  // queues on the port while the table is gone.
  if (cmdOutput r = run(ctx, {"nft", "-f", "-"}, plan->Nft); !r.err.ok()) {
    remove(ctx, wan, true);
    return r.err;
  }
  // Commands under Try may fail without harm to the plan; the first failure under Run undoes it
  // all.
  for (const qos::Command& c : plan->Try) (void)run(ctx, c);
  for (const qos::Command& c : plan->Run) {
    if (cmdOutput r = run(ctx, c); !r.err.ok()) {
      remove(ctx, wan, true);
      return r.err;
    }
  }
  // Set once everything is in place, so a plan that failed half way is tried again on the next
  // round.
  applied_ = signature;
  return errors::Error();
}

// Takes the queues off the given port and the recorded one, and deletes the table. With surely set
// it skips the check for whether there is anything to remove. Failures are ignored, as parts may
// be absent.
void Shaping::remove(const Context& ctx, const std::string& wan, bool surely) {
  const std::string table(qos::kTable);
  // Without a plan of ours in force, the record of the port and the table
  // tell whether an earlier run left sharing behind.
  if (!surely && applied_.empty() && appliedWan_.empty() && !run(ctx, {"nft", "list", "table", "inet", table}).err.ok()) {
    return;
  }
  if (!appliedWan_.empty() && appliedWan_ != wan) {
    for (const qos::Command& c : qos::Off(appliedWan_).Try) (void)run(ctx, c);
  }
  for (const qos::Command& c : qos::Off(wan).Try) (void)run(ctx, c);
  (void)run(ctx, {"nft", "delete", "table", "inet", table});
  // The port's record goes last, so that a broker stopped before this point still finds it at the
  // next start.
  applied_.clear();
  setAppliedWan("");
}

// True if both the uplink and the ifb show a cake queue and the table exists. Only stdout is
// searched, so an error text cannot pass for a queue.
bool Shaping::inPlace(const Context& ctx, const std::string& wan) {
  for (const std::string& dev : {wan, std::string(qos::kIFB)}) {
    cmdOutput r = run(ctx, {"tc", "qdisc", "show", "dev", dev}, std::nullopt, true);
    if (!r.err.ok() || r.output.find("cake") == std::string::npos) return false;
  }
  return run(ctx, {"nft", "list", "table", "inet", std::string(qos::kTable)}).err.ok();
}

errors::Error Shaping::Reconcile(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  qos::Model m = read();
  if (m.Expire(clock_.Now())) {
    // If the write fails, the ended boost is still left out of what is applied now, and the next
    // round tries to record it again.
    if (errors::Error err = write(m); !err.ok()) {
      log_.Warnf("sharing the line: an ended boost could not be recorded: %v", err);
    }
  }
  return apply(ctx, m);
}

// Reconciles at once and then on every tick until ctx ends. An error that repeats is logged once;
// a success in between clears it, so the same error is logged anew if it returns.
void Shaping::Run(const Context& ctx) {
  std::string last;
  auto once = [&] {
    errors::Error err = Reconcile(ctx);
    if (err.ok()) {
      last.clear();
    } else if (err.message() != last) {
      last = err.message();
      log_.Warnf("sharing the line: %v", err);
    }
  };
  once();
  base::sync::Ticker ticker(cfg_.Every, clock_);
  while (ticker.Wait(ctx)) once();
}

// Stores first and applies second, so a failed write leaves the line as it was. The two messages
// tell the caller whether the change was kept.
std::string Shaping::record(const Context& ctx, const qos::Model& m) {
  if (errors::Error err = write(m); !err.ok()) return "it could not be recorded: " + err.message();
  if (errors::Error err = apply(ctx, m); !err.ok()) {
    return "it was recorded and could not be put in place: " + err.message();
  }
  return "";
}

// Speeds of zero or less, and an absent enabled, leave the stored value alone. A speed given by
// hand clears the time of measurement, since the pair is no longer a measured one.
std::string Shaping::Set(const Context& ctx, std::optional<bool> enabled, int64_t down_kbit, int64_t up_kbit) {
  if (!available()) return std::string(kNotRouter);
  std::lock_guard<std::mutex> lock(mu_);
  qos::Model m = read();
  if (down_kbit > 0) {
    m.DownKbit = down_kbit;
    m.Measured = Time();
  }
  if (up_kbit > 0) {
    m.UpKbit = up_kbit;
    m.Measured = Time();
  }
  if (enabled) m.Enabled = *enabled;
  // Checked only when sharing is to be on, so it can be switched off whatever speeds are stored.
  if (m.Enabled) {
    if (std::string why = m.Check(); !why.empty()) return why;
  }
  return record(ctx, m);
}

std::string Shaping::Priority(const Context& ctx, const std::string& mac_in, const std::string& level, Duration boost,
                              const std::string& actor) {
  // Lower case before checking and storing, so one device cannot have two entries.
  const std::string mac = conftext::AsciiLower(mac_in);
  if (!qos::ValidMAC(mac)) return "that is not a device's hardware address";
  if (!available()) return std::string(kNotRouter);
  std::lock_guard<std::mutex> lock(mu_);
  qos::Model m = read();
  const Time now = clock_.Now();
  // Without a duration the level is permanent, and normal is kept as no entry at all. With one,
  // the level argument is not looked at: a boost means high.
  if (boost <= Duration()) {
    if (level == "normal") {
      m.Devices.erase(mac);
    } else if (level == "high" || level == "low") {
      m.Devices[mac] = qos::Device{level, std::nullopt, "", actor, now.UTC()};
    } else {
      return "a priority is high, normal or low";
    }
  } else {
    if (boost > 24 * time::kHour) return "a boost lasts at most a day";
    // A boost of a boost returns to the level from before the first.
    std::string was = m.LevelOf(mac, now);
    // A low device boosted twice keeps "low" from the first boost; taking its current level would
    // leave it high for good.
    if (auto it = m.Devices.find(mac); it != m.Devices.end() && it->second.Until) {
      was = it->second.Was.empty() ? "normal" : it->second.Was;
    }
    m.Devices[mac] = qos::Device{"high", now.Add(boost).UTC(), was, actor, now.UTC()};
  }
  return record(ctx, m);
}

json::Value Shaping::State(const Context&) {
  qos::Model m;
  bool applied = false;
  {
    // Held just for the settings and applied_, and released before mmu_ is taken below.
    std::lock_guard<std::mutex> lock(mu_);
    m = read();
    // Tells whether this process has a plan in force, not whether the settings ask for one.
    applied = !applied_.empty();
  }
  const Time now = clock_.Now();
  json::Object devices;
  for (const auto& [mac, d] : m.Devices) {
    const std::string level = m.LevelOf(mac, now);
    if (level == "normal") continue;
    json::Object o;
    o["level"] = level;
    o["by"] = d.By;
    // A boost that has ended but is not yet cleared from the file shows no end time.
    if (d.Until && now < *d.Until) {
      o["until"] = rfc3339(*d.Until);
      o["was"] = d.Was;
    }
    devices[mac] = std::move(o);
  }
  json::Object out;
  out["available"] = available();
  out["enabled"] = m.Enabled;
  out["applied"] = applied;
  out["down_kbit"] = m.DownKbit;
  out["up_kbit"] = m.UpKbit;
  out["shaped_down_kbit"] = qos::Shaped(m.DownKbit);
  out["shaped_up_kbit"] = qos::Shaped(m.UpKbit);
  out["percent"] = kPercent;
  out["devices"] = std::move(devices);
  if (!m.Measured.IsZero()) out["measured"] = rfc3339(m.Measured);
  std::lock_guard<std::mutex> lock(mmu_);
  if (measure_) {
    // Goes through the record's own JSON form, so that empty fields are left out here as well.
    if (errors::Result<std::string> text = json::Marshal(*measure_); text.ok()) {
      out["measure"] = json::Parse(*text).value_or(json::Value());
    }
  }
  return out;
}

// Replaces the whole record, so fields not given are gone. It has a lock of its own because
// measurement calls it with mu_ held.
void Shaping::setMeasure(MeasureRecord r) {
  std::lock_guard<std::mutex> lock(mmu_);
  measure_ = std::move(r);
}

}  // namespace zevra::broker::shaping

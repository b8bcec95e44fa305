/*
 * Builds the cards for the connection table, the internet link and the traffic chart, and keeps
 * the short histories such cards need. Spark holds the latest values for a small line, and Rates
 * turns growing counters into rates per second from one call to the next. Both change their state
 * under their own mutex and return copies.
 */
#include "internal/homecards/net.h"

#include <cctype>

namespace zevra::homecards {

cards::Card Connections(int64_t count, int64_t limit, const std::string& problem,
                        const std::vector<double>& sparkline) {
  cards::Card c;
  c.Type = "number";
  c.Level = "good";
  cards::Number n;
  n.Format = "count";
  // Value stays unset here, so no count is shown as if it were known.
  if (!problem.empty()) {
    n.Caption = problem;
    n.Bar = 0;
    c.Number = std::move(n);
    return c;
  }
  n.Value = static_cast<double>(count);
  n.Caption = "active now · of " + cards::Count(limit);
  // A limit below 1 would make the quotient meaningless, so it counts as 0% full.
  double fill = limit >= 1 ? static_cast<double>(count) / static_cast<double>(limit) * 100 : 0;
  c.Note = fill >= 1 ? cards::Pct(fill) : "under 1%";
  // A table in use but under 1% full still shows a sliver.
  double bar = fill > 0 && fill < 1 ? 1 : fill;
  // 50 of 10,000 is 0.5% and draws a bar of 1. A count above the limit is cut to 100 in the bar
  // only; the note still gets the full figure.
  n.Bar = bar > 100 ? 100 : bar;
  if (sparkline.size() >= 2) n.Spark = sparkline;
  if (fill >= 90) {
    n.Hot = true;
    c.Level = "bad";
    c.Msg = "the connection table is nearly full";
  }
  c.Number = std::move(n);
  return c;
}

cards::Card Internet(bool reachable, const std::string& target, const std::string& detail) {
  cards::Card c;
  c.Type = "status";
  c.Level = "good";
  cards::Status s;
  if (reachable) {
    s.Text = "Reaching " + target;
  } else {
    c.Level = "bad";
    c.Msg = target.empty() ? "no route out" : "cannot reach " + target;
    s.Text = c.Msg;
    // Both messages begin with fixed words, so there is a first character even when target is
    // empty.
    s.Text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s.Text[0])));
    s.Detail = detail;
  }
  c.Status = std::move(s);
  return c;
}

cards::Card Traffic(double at, const std::map<std::string, std::pair<double, double>>& rates, const std::string& wan,
                    const std::vector<std::string>& choices) {
  cards::Card c;
  c.Type = "chart";
  c.Level = "good";
  cards::Chart ch;
  ch.Unit = "bps";
  ch.Series = {"download", "upload"};
  ch.At = at;
  for (const auto& [name, r] : rates) ch.Values[name] = {r.first, r.second};
  ch.Default = wan;
  ch.Choices = choices;
  c.Chart = std::move(ch);
  return c;
}

std::vector<double> Spark::Add(double v) {
  std::lock_guard<std::mutex> lock(mu_);
  vals_.push_back(v);
  const size_t keep = Keep < 1 ? 40 : static_cast<size_t>(Keep);
  // Drops the oldest values from the front, leaving the newest keep of them.
  if (vals_.size() > keep) vals_.erase(vals_.begin(), vals_.end() - static_cast<std::ptrdiff_t>(keep));
  return vals_;
}

std::map<std::string, std::pair<double, double>> Rates::Sample(
    const std::map<std::string, std::pair<double, double>>& counters, double at) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::pair<double, double>> out;
  for (const auto& [name, v] : counters) {
    auto it = prev_.find(name);
    if (it != prev_.end()) {
      const reading& p = it->second;
      double dt = at - p.at;
      // A rate needs a reading less than 5 seconds old, and neither counter may have gone down, as
      // after a reset. From 1000 to 4000 in 2 seconds gives 1500.
      if (dt > 0 && dt < 5 && v.first >= p.rx && v.second >= p.tx) {
        out[name] = {(v.first - p.rx) / dt, (v.second - p.tx) / dt};
      }
    }
    // Stored even when no rate came out, so after a reset or a long gap the next call has a fresh
    // base.
    prev_[name] = reading{v.first, v.second, at};
  }
  // Names no longer counted are forgotten; one that comes back starts without a rate. erase
  // returns the next entry, which keeps the loop valid.
  for (auto it = prev_.begin(); it != prev_.end();) {
    it = counters.count(it->first) != 0 ? std::next(it) : prev_.erase(it);
  }
  return out;
}

}  // namespace zevra::homecards

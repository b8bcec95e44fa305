/*
 * Builds one number card from a system report: the processor load is the main value, memory and
 * the fullest disk stand beside it, and raw figures go into the facts. What the report lacks
 * becomes a dash or is left out. Only a disk can turn the level to "bad"; load and memory cannot.
 */
#include "internal/homecards/system.h"

namespace zevra::homecards {

cards::Card Status(const sysinfo::Report& r) {
  cards::Card c;
  c.Type = "number";
  c.Level = "good";
  cards::Number n;
  n.Decimals = 1;
  n.Unit = "%";
  // Without a processor reading the value stays unset and marshals as null, so an unknown load
  // does not look like 0 %.
  if (r.CPU) {
    n.Value = r.CPU->Busy;
    n.Bar = r.CPU->Busy;
    c.Facts["cpu_pct"] = r.CPU->Busy;
  }
  n.Caption = "processor load";
  if (r.Host.NCPU > 0) {
    n.Caption += " · " + cards::Count(r.Host.NCPU) + (r.Host.NCPU == 1 ? " core" : " cores");
  }
  n.Figures.push_back({"Memory", r.Memory ? cards::Pct(r.Memory->UsedPct) : "-"});
  // The first of the fullest: a later disk replaces it only when fuller.
  const sysinfo::Disk* busiest = nullptr;
  // busiest points into r.Disks, which outlives its use here.
  for (const sysinfo::Disk& d : r.Disks) {
    if (busiest == nullptr || d.UsedPct > busiest->UsedPct) busiest = &d;
  }
  if (busiest == nullptr) {
    n.Figures.push_back({"Busiest disk", "-"});
  } else {
    n.Figures.push_back({busiest->MountPoint.empty() ? "Busiest disk" : "Busiest · " + busiest->MountPoint,
                         cards::Pct(busiest->UsedPct)});
  }
  if (r.Memory) {
    c.Facts["mem_pct"] = r.Memory->UsedPct;
    c.Facts["mem_bytes"] = static_cast<double>(r.Memory->TotalBytes);
  }
  // The root facts come from the disk mounted at "/", whether or not it is the fullest.
  for (const sysinfo::Disk& d : r.Disks) {
    if (d.MountPoint == "/") {
      c.Facts["root_free"] = static_cast<double>(d.AvailBytes);
      c.Facts["root_bytes"] = static_cast<double>(d.TotalBytes);
      break;
    }
  }
  if (r.Host.UptimeSec != 0) c.Facts["uptime_sec"] = static_cast<double>(r.Host.UptimeSec);
  if (r.Host.UptimeSec > 0) {
    c.Pill = cards::Pill{cards::Duration(static_cast<double>(r.Host.UptimeSec)) + " uptime", false};
  }
  if (busiest != nullptr && busiest->UsedPct >= 90) {
    c.Level = "bad";
    c.Msg = "a disk is nearly full";
  }
  c.Number = std::move(n);
  return c;
}

}  // namespace zevra::homecards

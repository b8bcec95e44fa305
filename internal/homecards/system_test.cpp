/*
 * Checks the status card first for an empty report, then for a full one, and last for the same
 * report changed in place, so the later steps build on the values set before them.
 */
#include "internal/homecards/system.h"

#include <gtest/gtest.h>

#include "internal/base/json/json.h"

namespace zevra::homecards {
namespace {

namespace json = base::json;

TEST(Status, Card) {
  sysinfo::Report r;
  // An empty report still gives both figures, as dashes, but no pill and no facts.
  EXPECT_EQ(json::Marshal(Status(r)).value(),
            R"j({"type":"number","level":"good","number":{"value":null,"decimals":1,"unit":"%",)j"
            R"j("caption":"processor load","figures":[{"label":"Memory","value":"-"},)j"
            R"j({"label":"Busiest disk","value":"-"}]}})j");

  r.Host.NCPU = 4;
  // 273600 s is 3 days (259200) and 4 hours (14400).
  r.Host.UptimeSec = 273600;
  r.CPU = sysinfo::CPU{};
  r.CPU->Busy = 12.5;
  r.Memory = sysinfo::Memory{8000, 0, 0, 2000, 25};
  // Two disks tie at 89.9 and the first one wins, so the label names "/"; 89.9 also stays just
  // under the limit of 90.
  r.Disks = {{"/dev/sda1", "/", 1000, 899, 101, 89.9, false, 0, 0},
             {"/dev/sdb1", "/srv", 10, 5, 5, 50, false, 0, 0},
             {"/dev/sdc1", "/late", 10, 5, 5, 89.9, false, 0, 0}};
  EXPECT_EQ(json::Marshal(Status(r)).value(),
            R"j({"type":"number","level":"good","pill":{"text":"3d 4h uptime"},"facts":{"cpu_pct":12.5,)j"
            R"j("mem_bytes":8000,"mem_pct":25,"root_bytes":1000,"root_free":101,"uptime_sec":273600},)j"
            R"j("number":{"value":12.5,"decimals":1,"unit":"%","caption":"processor load · 4 cores","bar":12.5,)j"
            R"j("figures":[{"label":"Memory","value":"25.0%"},)j"
            R"j({"label":"Busiest · /","value":"89.9%"}]}})j");

  r.Host.NCPU = 1;
  // Exactly 90 is already "bad", and without a mount point the label is the plain one.
  r.Disks[1].UsedPct = 90;
  r.Disks[1].MountPoint = "";
  cards::Card c = Status(r);
  EXPECT_EQ(c.Level, "bad");
  EXPECT_EQ(c.Msg, "a disk is nearly full");
  EXPECT_EQ(c.Number->Caption, "processor load · 1 core");
  EXPECT_EQ(c.Number->Figures[1].Label, "Busiest disk");
  EXPECT_EQ(c.Number->Figures[1].Value, "90.0%");
}

}  // namespace
}  // namespace zevra::homecards

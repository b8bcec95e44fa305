/*
 * Pins the exact texts, levels and order of the machine's health checks, and the summary card
 * built from them. Readings are written by hand into a healthIn, evaluateHealth turns them into
 * checks, and each check is flattened to one string, so a changed word, level or position shows up
 * as a plain difference. The clock is a fixed moment inside the input, so rules about age give the
 * same answer on each run. The number and date wording is tested directly, and the date test
 * changes the process's time zone, which it has to put back before it ends. The last test feeds
 * evaluated checks to healthCard and compares the whole JSON.
 */
#include "internal/api/health.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/base/time/time.h"

namespace zevra::api {
namespace {

using base::time::Time;

// One check in one line: what the card and the feed show of it.
std::string line(const healthCheck& c) {
  // The level is printed only for a check that isn't OK, so a level left on a passing check would
  // not show here.
  std::string s = c.ID + " [" + (c.OK ? "ok" : c.Level) + "] known=" + (c.Known ? "1" : "0") + " figure=" + c.Figure;
  if (!c.Short.empty()) s += " short=" + c.Short;
  // Sub is printed only along with a Title; a check that filled Sub alone would look the same as
  // one without it.
  if (!c.Title.empty()) s += " | " + c.Title + " | " + c.Sub;
  // Either text is enough to print both, so a problem with a beginning but no end shows as an
  // empty "end=".
  if (!c.Start.empty() || !c.End.empty()) s += " | start=" + c.Start + " | end=" + c.End;
  return s;
}

// The loss percentage is passed on its own and not worked out from sent and lost, so a case can
// give 60 sent, 3 lost and 4.9% to sit just under a limit.
lineTarget target(std::string addr, std::string role, int64_t sent, int64_t lost, double loss, double avg) {
  return lineTarget{std::move(addr), std::move(role), sent, lost, loss, avg};
}

// Name keeps its default, kProbeName, which is why the answered case expects "deb.debian.org" in
// its figure.
healthDNS dnsReading(int fails, double ms, std::string server, std::string err) {
  healthDNS d;
  d.Known = true;
  d.Fails = fails;
  d.Ms = ms;
  d.Server = std::move(server);
  d.Err = std::move(err);
  return d;
}

// Errors and their last time default to zero; an error count with no time is how a case gets "at a
// time not recorded".
sysDisk disk(std::string mount, double used, bool ro, int64_t errors = 0, int64_t last = 0) {
  return sysDisk{std::move(mount), used, ro, errors, last};
}

// This is 2027-01-15 08:00:00 UTC. The link speed ages in the table are counted back from it.
const Time kNow = base::time::Unix(1'800'000'000, 0);

// Apart from the time nothing is filled in, so a case shows the effect of just the readings it
// adds.
healthIn quiet() {
  healthIn in;
  in.Now = kNow;
  return in;
}

// Four cores is the number the load cases are measured against. Load, sensors, memory and disks
// stay empty, and an empty one yields no check at all.
sysReport sys() {
  sysReport s;
  s.host.ncpu = 4;
  return s;
}

// Many cases come in pairs on either side of a limit. When a limit in evaluateHealth moves, both
// halves of its pair need a look.
TEST(EvaluateHealth, Table) {
  // The three internet checks are given even without readings, as ok but not known, and they come
  // before all others. Cases about cables, the system or the audit log therefore begin with these
  // three.
  const std::string empty_loss = "loss [ok] known=0 figure=";
  const std::string empty_delay = "delay [ok] known=0 figure=";
  const std::string empty_dns = "dns [ok] known=0 figure=";
  struct Case {
    std::string name;
    std::function<void(healthIn&)> set;
    std::vector<std::string> want;
  };
  // The cases don't depend on each other's order, but the strings within one "want" must follow
  // the order evaluateHealth returns.
  const Case cases[] = {
      {"no readings", [](healthIn&) {}, {empty_loss, empty_delay, empty_dns}},
      {"too few probes sent",
       [](healthIn& in) {
         // Five probes are too few to judge by, even with none lost; the cases with 60 are judged.
         in.Line = lineReport{{target("1.1.1.1", "public", 5, 0, 0, 10)}, ""};
       },
       {empty_loss, empty_delay, empty_dns}},
      {"line unavailable",
       [](healthIn& in) {
         // The numbers here look usable, but a reason in Unavailable overrides them. The loss
         // check carries the reason; the delay check just says it cannot be measured.
         in.Line = lineReport{{target("1.1.1.1", "public", 9, 0, 0, 10)}, "no uplink"};
       },
       {"loss [ok] known=0 figure=cannot be measured here: no uplink",
        "delay [ok] known=0 figure=cannot be measured here", empty_dns}},
      {"small losses and a gateway",
       [](healthIn& in) {
         in.Line = lineReport{{target("9.9.9.9", "public", 60, 0, 0.4, 20.5), target("10.0.0.1", "gateway", 60, 0, 0, 1.2),
                               target("1.1.1.1", "public", 60, 1, 2, 12.5)},
                              ""};
       },
       {"loss [ok] known=1 figure=9.9.9.9 under 1%, 1.1.1.1 2%, gateway 0% lost, over 5 minutes short=under 1% lost",
        "delay [ok] known=1 figure=12 ms (gateway 1 ms) short=12 ms", empty_dns}},
      {"everything lost beyond the provider",
       [](healthIn& in) {
         // The gateway's answers are what let the text place the fault beyond the provider. With
         // everything public lost there is no delay to report, so that check goes back to not
         // known instead of showing 0 ms.
         in.Line = lineReport{{target("1.1.1.1", "public", 60, 60, 100, 0), target("10.0.0.1", "gateway", 60, 0, 0, 1)}, ""};
       },
       {"loss [bad] known=1 figure=1.1.1.1 100%, gateway 0% lost, over 5 minutes short=100% lost | The internet isn't "
        "working | Your provider's equipment answers, but nothing beyond it does. | start=The internet stopped "
        "answering beyond the provider | end=The internet answers again",
        empty_delay, empty_dns}},
      {"nothing answers",
       [](healthIn& in) {
         // Without a gateway reading the text cannot say where the fault lies, so it speaks only
         // of nothing outside answering.
         in.Line = lineReport{{target("1.1.1.1", "public", 60, 60, 100, 0)}, ""};
       },
       {"loss [bad] known=1 figure=1.1.1.1 100% lost, over 5 minutes short=100% lost | The internet isn't working | "
        "Nothing outside answers. | start=The internet stopped answering | end=The internet answers again",
        empty_delay, empty_dns}},
      {"5% loss, also at the gateway; 150 ms",
       [](healthIn& in) {
         // Both limits include their own value: exactly 5% and exactly 150 ms already warn. The
         // gateway losing 5% too adds the sentence about the way to the provider.
         in.Line = lineReport{{target("1.1.1.1", "public", 60, 3, 5, 150), target("10.0.0.1", "gateway", 60, 3, 5, 2.5)}, ""};
       },
       {"loss [warn] known=1 figure=1.1.1.1 5%, gateway 5% lost, over 5 minutes short=5% lost | The internet is "
        "unstable | Some of what is sent is lost (5%). Video calls and games may stutter. It is lost on the way to "
        "your provider already. | start=The internet is losing packets (5%) | end=The internet is steady again",
        "delay [warn] known=1 figure=150 ms (gateway 2 ms) short=150 ms | The internet is slow to answer | Answers "
        "take 150 ms; pages and calls may lag. | start=The internet is slow to answer (150 ms) | end=The internet "
        "answers quickly again",
        empty_dns}},
      {"4.9% loss, 149.9 ms",
       [](healthIn& in) {
         // The raw value is judged, not the rounded one: 4.9% and 149.9 ms are written as 5% and
         // 150 ms, the same words as in the case before, yet both pass.
         in.Line = lineReport{{target("1.1.1.1", "public", 60, 3, 4.9, 149.9)}, ""};
       },
       {"loss [ok] known=1 figure=1.1.1.1 5% lost, over 5 minutes short=5% lost",
        "delay [ok] known=1 figure=150 ms short=150 ms", empty_dns}},
      {"one failed look-up",
       [](healthIn& in) { in.DNS = dnsReading(1, 3000, "127.0.0.1", "no answer"); },
       {empty_loss, empty_delay, "dns [ok] known=1 figure=no answer, once, asking 127.0.0.1"}},
      {"two failed look-ups",
       [](healthIn& in) {
         // The second failure in a row turns the check bad; the single one before it stays ok with
         // the failure in its figure. Machine is capitalised where it starts a sentence.
         in.Machine = "the router";
         in.DNS = dnsReading(2, 3000, "127.0.0.1", "no answer");
       },
       {empty_loss, empty_delay,
        "dns [bad] known=1 figure=no answer, 2 times in a row, asking 127.0.0.1 | Websites may not open | The router "
        "cannot look names up right now. | start=DNS isn't answering | end=DNS answers again"}},
      {"a look-up that answered",
       [](healthIn& in) { in.DNS = dnsReading(0, 12.5, "this machine's resolver", ""); },
       {empty_loss, empty_delay, "dns [ok] known=1 figure=deb.debian.org answered in 12 ms (this machine's resolver)"}},
      {"cables: slow six days after the best, fine eight days after, out, no speed",
       [](healthIn& in) {
         in.LinkKnow = true;
         // A missing carrier is bad on a "wan" link but a warning on a "lan" one. wlan0 is up with
         // speed 0, so no speed is written, and eth4 has no earlier best to be compared with.
         in.Links = {{"eth0", "wan", true, 100}, {"eth1", "lan", true, 100}, {"eth2", "lan", false, 0},
                     {"eth3", "wan", false, 0}, {"wlan0", "lan", true, 0}, {"eth4", "lan", true, 2500}};
         // Both links dropped from 1000 to 100, so only the age of the best speed differs: six
         // days old still counts against the cable, eight days old is forgotten and the link
         // passes.
         in.Speeds = {{"eth0", {1000, kNow.Unix() - 6 * 86400}}, {"eth1", {1000, kNow.Unix() - 8 * 86400}}};
       },
       {empty_loss, empty_delay, empty_dns,
        "link:eth0 [warn] known=1 figure=connected at 100 Mb/s, 1 Gb/s before | A cable is running slowly | The "
        "uplink connected at 100 Mb/s, slower than its 1 Gb/s before. Try another cable. | start=eth0 connected at 100 "
        "Mb/s, slower than its 1 Gb/s before | end=eth0 is back at 1 Gb/s",
        "link:eth1 [ok] known=1 figure=connected at 100 Mb/s",
        "link:eth2 [warn] known=1 figure=no carrier | A cable at the machine is out | The home network's cable (eth2) "
        "isn't connected.",
        "link:eth3 [bad] known=1 figure=no carrier | The internet cable is out | The cable between the machine and the "
        "modem isn't connected.",
        "link:wlan0 [ok] known=1 figure=connected", "link:eth4 [ok] known=1 figure=connected at 2.5 Gb/s"}},
      {"load equal to the cores, throttling record with nothing set, memory, disks",
       [](healthIn& in) {
         sysReport s = sys();
         // Only the third value, the 15 minute load, is judged; the two nines would fail
         // otherwise. A load of 4 on 4 cores is still fine, while 4.01 in the next case warns.
         s.load = {9, 9, 4};
         // A record with no flag set still proves that the sensor was read, so it yields a passing
         // heat check with an empty figure and a "steady" power check.
         s.sensors.throttled = sysThrottle{};
         // 95% used leaves exactly 5% free, which still passes.
         s.memory = sysMemory{1024, 95};
         // The disks are given out of order and come back sorted by mount point. 90% warns and
         // 89.5% doesn't, though both read "90% full". A read-only mount here is just a warning,
         // unlike /var in the next case.
         s.disks = {disk("/var/db/zevra2", 10, true), disk("/srv", 90, false), disk("/", 89.5, false)};
         in.Sys = s;
       },
       {empty_loss, empty_delay, empty_dns, "load [ok] known=1 figure=4.00 over 15 minutes, 4 cores",
        "heat [ok] known=1 figure=", "power [ok] known=1 figure=steady", "memory [ok] known=1 figure=5% free",
        "disk:/ [ok] known=1 figure=90% full",
        "disk:/srv [warn] known=1 figure=90% full | The machine's storage is almost full | /srv is 90% full. | "
        "start=/srv is 90% full | end=/srv has room again",
        "disk:/var/db/zevra2 [warn] known=1 figure=10% full, read-only | /var/db/zevra2 is read-only | Nothing can be "
        "saved on it. | start=/var/db/zevra2 went read-only | end=/var/db/zevra2 can be written to again"}},
      {"overloaded, hot, throttled, under-voltage, out of memory, read-only /var, disk errors",
       [](healthIn& in) {
         in.Machine = "the router";
         sysReport s = sys();
         s.load = {1, 2, 4.01};
         s.sensors.celsius = 80;
         // The values are positional: under-voltage and throttled are set, capped and the soft
         // limit aren't. One record feeds two checks, heat and power, and the raw text appears in
         // the power figure.
         s.sensors.throttled = sysThrottle{true, false, true, false, "0x50005"};
         s.memory = sysMemory{1024, 95.5};  // 4.5 % free: under 5, written as 5%
         // /var is both read-only and has errors, but gives one check: read-only supplies the text
         // and the level, and the errors stay in the figure. /mnt, still writable, gets the text
         // about errors.
         s.disks = {disk("/var", 50, true, 2), disk("/mnt", 12, false, 1)};
         in.Sys = s;
       },
       {empty_loss, empty_delay, empty_dns,
        "load [warn] known=1 figure=4.01 over 15 minutes, 4 cores | The router is very busy | It has had more work "
        "than it can do for a while; things may be slow. | start=The router is overloaded (load 4.0 on 4 cores) | "
        "end=The router's load is normal again",
        "heat [warn] known=1 figure=80 °C, slowed down by its firmware short=80 °C | The router is running hot | It "
        "is at 80 °C; give it some air. | start=The router is running hot (80 °C, slowed down by its firmware) | "
        "end=The router has cooled down",
        "power [warn] known=1 figure=under-voltage (0x50005) | The router's power supply is too weak | It is getting "
        "too little power; use the supply made for it. | start=Under-voltage: the router's power supply is too weak "
        "| end=The power is steady again",
        "memory [warn] known=1 figure=5% free | The router is almost out of memory | Only 5% is free; things may stop "
        "working. | start=The router is almost out of memory (5% free) | end=The router has memory to spare again",
        "disk:/mnt [warn] known=1 figure=12% full, 1 error | The router's storage has had errors | The file system on "
        "/mnt has counted 1 error, the last at a time not recorded. A failing SD card or disk does this: take a "
        "backup, and replace it before it goes read-only. | start=Errors on /mnt (1) | end=/mnt has no errors now",
        "disk:/var [bad] known=1 figure=50% full, read-only, 2 errors | The router's storage has gone read-only | "
        "Nothing can be saved and no upgrade can be put in. This is usually a failing SD card or disk: restart the "
        "router, and if it happens again, replace the card and restore a backup. | start=The router's storage went "
        "read-only (/var) | end=/var can be written to again"}},
      {"firmware slowing it without a temperature",
       [](healthIn& in) {
         sysReport s = sys();
         // The capped flag alone is enough to call the machine hot. With no temperature there is
         // no short figure, and the advice names the firmware instead of the degrees.
         s.sensors.throttled = sysThrottle{false, true, false, false, "0x4"};
         in.Sys = s;
       },
       {empty_loss, empty_delay, empty_dns,
        "heat [warn] known=1 figure=slowed down by its firmware | The machine is running hot | Its firmware is slowing "
        "it down to keep it cool; give it some air. | start=The machine is running hot (slowed down by its firmware) "
        "| end=The machine has cooled down",
        "power [ok] known=1 figure=steady"}},
      {"audit log kept",
       [](healthIn& in) {
         in.Audit = brokerAudit{true, 0, "", ""};
       },
       {empty_loss, empty_delay, empty_dns, "audit [ok] known=1 figure=every change recorded"}},
      {"audit log kept again",
       [](healthIn& in) {
         // Past failures don't fail the check while the log is being kept now; they are only
         // mentioned in the figure.
         in.Audit = brokerAudit{true, 3, "", ""};
       },
       {empty_loss, empty_delay, empty_dns,
        "audit [ok] known=1 figure=recorded; it could not be written 3 times before"}},
      {"audit log failing",
       [](healthIn& in) {
         // The error is quoted in the explanation. The failure count and the "since" time are not
         // part of the expected text.
         in.Audit = brokerAudit{false, 1, "write /var/log/zevra/broker-audit.log: no space left on device",
                                "2027-01-15T08:00:00Z"};
       },
       {empty_loss, empty_delay, empty_dns,
        "audit [bad] known=1 figure=not being recorded | The machine cannot record its changes | Its record of every "
        "change could not be written (write /var/log/zevra/broker-audit.log: no space left on device), so changes "
        "made now are answered as failed although they were made. The storage is full or failing: make room on it, "
        "or restart the machine. | start=The machine cannot record its changes | end=The machine records its "
        "changes again"}},
  };
  // Each case starts from a fresh input, so nothing leaks into the next. Comparing whole vectors
  // also catches a check that is extra, missing or out of place, and a failed case is named while
  // the rest still run.
  for (const Case& c : cases) {
    healthIn in = quiet();
    c.set(in);
    std::vector<std::string> got;
    for (const healthCheck& h : evaluateHealth(in)) got.push_back(line(h));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(EvaluateHealth, AreasNamesAndTheTextsThatNeverLeave) {
  healthIn in = quiet();
  in.LinkKnow = true;
  in.Links = {{"eth0", "wan", true, 1000}};
  std::vector<healthCheck> got = evaluateHealth(in);
  // This has to stop the test on failure, as the lines below index up to got[3].
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Area + "/" + got[0].Name, "internet/Packet loss");
  EXPECT_EQ(got[1].Area + "/" + got[1].Name, "internet/Delay");
  EXPECT_EQ(got[2].Area + "/" + got[2].Name, "internet/DNS");
  EXPECT_EQ(got[3].Area + "/" + got[3].Name, "cables/Uplink cable (eth0)");
  // A passing check's start text is filled in by hand to prove that the JSON leaves it out. The
  // level, title, sub and short are missing from the result because they are empty.
  got[3].Start = "never sent";
  EXPECT_EQ(base::json::Marshal(got[3]).value(),
            "{\"id\":\"link:eth0\",\"area\":\"cables\",\"name\":\"Uplink cable (eth0)\",\"ok\":true,"
            "\"known\":true,\"figure\":\"connected at 1 Gb/s\"}");
}

TEST(HealthWords, Speed) {
  struct {
    int64_t in;
    // Gigabits begin at 1000, with at most one decimal and none when it would be zero: 2500 gives
    // 2.5, 10000 gives 10, and 1250 is cut from 1.25 to 1.2.
    std::string want;
  } cases[] = {{0, "0 Mb/s"}, {999, "999 Mb/s"}, {1000, "1 Gb/s"}, {2500, "2.5 Gb/s"}, {10000, "10 Gb/s"}, {1250, "1.2 Gb/s"}};
  for (const auto& c : cases) EXPECT_EQ(speedWords(c.in), c.want) << c.in;
}

TEST(HealthWords, Percent) {
  struct {
    double in;
    // Anything above zero but below 1 reads "under 1%", so a small loss never looks like none.
    // Halves go up, 2.5 to 3%, unlike the delay texts, where 12.5 ms is written as 12 ms.
    std::string want;
  } cases[] = {{0, "0%"}, {0.5, "under 1%"}, {0.99, "under 1%"}, {1, "1%"}, {4.5, "5%"}, {2.5, "3%"}, {99.5, "100%"}, {42.4, "42%"}};
  for (const auto& c : cases) EXPECT_EQ(pctWords(c.in), c.want) << c.in;
}

TEST(HealthWords, When) {
  // The local zone is the one the words are in.
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the text getenv pointed to. Afterwards the
  // old pointer only tells whether the variable was set.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  // The zone has to be loaded again after each change of TZ, before any time is put into words.
  zevra::base::time::ReloadLocalZone();
  // 2027-01-15 12:00:00 UTC is 13:00 in Berlin.
  const Time now = base::time::Unix(1'800'014'400, 0);
  // Midnight in Berlin is 13 hours before now: one second after it is still "today", one second
  // before it is the 14th. The last time is 23:33 on 31 March in UTC but already 1 April in
  // Berlin, so it fails if the date is taken in UTC.
  struct {
    int64_t at;
    std::string want;
  } cases[] = {
      {0, "at a time not recorded"},
      {-5, "at a time not recorded"},
      {1'800'014'400 - 3600 * 4 - 60 * 7, "today at 08:53"},
      {1'800'014'400 - 13 * 3600 + 1, "today at 00:00"},
      {1'800'014'400 - 13 * 3600 - 1, "on 14 Jan 2027"},
      {1'775'000'000, "on 1 Apr 2026"},
  };
  // A mismatch doesn't end the test here, so the zone is still restored below.
  for (const auto& c : cases) EXPECT_EQ(whenWords(now, c.at), c.want) << c.at;
  // A variable that was unset is removed again and not left empty, since the C library treats the
  // two differently.
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  // Without this, later tests in the same process would keep Berlin's time.
  zevra::base::time::ReloadLocalZone();
}

}  // namespace
}  // namespace zevra::api

namespace zevra::api {
namespace {

// The warning cable is given before the bad one, so the expected order can only come from sorting
// by level.
TEST(HealthCard, ProblemsFirstBadBeforeWarnThenTheRest) {
  healthIn in;
  in.Now = base::time::Unix(1'800'000'000, 0);
  in.Line = lineReport{{lineTarget{"1.1.1.1", "public", 60, 0, 0, 20}}, ""};
  in.LinkKnow = true;
  in.Links = {{"eth1", "lan", false, 0}, {"eth0", "wan", false, 0}};
  std::vector<healthCheck> checks = evaluateHealth(in);
  cards::Card c = healthCard(checks);
  // The message is the title of the worst problem. The rows hold just the problems, while "more"
  // holds all five checks, problems first. The figures are the short texts, which the cables and
  // the unmeasured DNS check don't have.
  EXPECT_EQ(base::json::Marshal(c).value(),
            "{\"type\":\"list\",\"level\":\"bad\",\"msg\":\"The internet cable is out\",\"note\":\"2 problems\","
            "\"list\":{\"rows\":["
            "{\"name\":\"Uplink cable (eth0)\",\"detail\":\"The internet cable is out · no carrier\",\"level\":\"bad\","
            "\"link\":\"household\"},"
            "{\"name\":\"Home network cable (eth1)\",\"detail\":\"A cable at the machine is out · no carrier\","
            "\"level\":\"warn\",\"link\":\"household\"}],"
            "\"figures\":[\"0% lost\",\"20 ms\"],"
            "\"more\":["
            "{\"name\":\"Uplink cable (eth0)\",\"detail\":\"The internet cable is out · no carrier\",\"level\":\"bad\","
            "\"link\":\"household\"},"
            "{\"name\":\"Home network cable (eth1)\",\"detail\":\"A cable at the machine is out · no carrier\","
            "\"level\":\"warn\",\"link\":\"household\"},"
            "{\"name\":\"Packet loss\",\"detail\":\"1.1.1.1 0% lost, over 5 minutes\",\"link\":\"household\"},"
            "{\"name\":\"Delay\",\"detail\":\"20 ms\",\"link\":\"household\"},"
            "{\"name\":\"DNS\",\"detail\":\"not measured yet\",\"link\":\"household\"}]}}");

  // With no readings at all the three internet checks are ok but not known, and the card counts
  // them as fine.
  healthIn calm;
  calm.Now = in.Now;
  cards::Card fine = healthCard(evaluateHealth(calm));
  EXPECT_EQ(fine.Level, "good");
  EXPECT_EQ(fine.Note, "all 3 fine");
  EXPECT_EQ(fine.List->Empty, "All 3 checks are fine.");
  EXPECT_TRUE(fine.List->Rows.empty());
}

}  // namespace
}  // namespace zevra::api

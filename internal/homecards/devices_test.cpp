/*
 * Runs the device card builders on hand-made clients and sightings, then compares single fields or
 * the card's whole JSON text. Times are passed in as arguments, so no test depends on the clock.
 * The rate test reuses one Busy object, which carries the counters from call to call, so its calls
 * must stay in their order. Rows from Busy are handed on to Busiest together with the clients they
 * came from, because the card's empty text depends on both.
 */
#include "internal/homecards/devices.h"

#include <gtest/gtest.h>

namespace zevra::homecards {
namespace {

// Comparing the whole text also pins which fields are left out and in what order the rest are
// written.
std::string encode(const cards::Card& c) { return base::json::Marshal(c).value(); }

// Passing std::nullopt for a counter makes the client one that is not counted, which differs from
// a counter of 0.
Client client(std::string mac, std::string name, std::vector<Address> addrs, std::optional<double> in,
              std::optional<double> out, std::optional<Device> dev = std::nullopt) {
  Client c;
  c.MAC = std::move(mac);
  c.Name = std::move(name);
  c.Addresses = std::move(addrs);
  c.BytesIn = in;
  c.BytesOut = out;
  c.Device = std::move(dev);
  return c;
}

Device device(std::string kind, std::string basis, std::string maker, bool priv = false) {
  return Device{std::move(kind), std::move(basis), std::move(maker), priv};
}

// The maker is dropped from the label when its first word is already in the kind, upper and lower
// case being the same: "Acme Corp" adds nothing to "ACME speaker". The explanation still says
// where the maker came from. A private address takes the maker's place in the label when no maker
// is known.
TEST(DeviceLabel, Table) {
  struct {
    std::optional<Device> dev;
    std::string label;
    std::string why;
  } cases[] = {
      {std::nullopt, "", ""},
      {device("", "", ""), "", ""},
      {device("Phone", "its name", "Acme Corp"), "Phone · Acme Corp",
       "Guessed from its name. Maker from its hardware address."},
      {device("ACME speaker", "its services", "Acme Corp"), "ACME speaker",
       "Guessed from its services. Maker from its hardware address."},
      // The first word ends at a blank only: "acme," is not in the kind.
      {device("Acme speaker", "mDNS", "Acme, Inc."), "Acme speaker · Acme, Inc.",
       "Guessed from mDNS. Maker from its hardware address."},
      {device("", "", "", true), "private address", "It uses a random hardware address, which names no maker."},
      {device("Laptop", "DHCP", "", true), "Laptop · private address",
       "Guessed from DHCP. It uses a random hardware address, which names no maker."},
  };
  for (const auto& c : cases) {
    auto [label, why] = DeviceLabel(c.dev);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(why, c.why);
  }
}

TEST(Busy, RatesFromTheCallBeforeAndTheBusiestCard) {
  Busy busy;
  // The link-local address comes first on purpose: the row must pass over it and show
  // 192.168.1.20.
  const std::vector<Address> lan = {{"169.254.1.1", "inet"}, {"192.168.1.20", "inet"}};
  // With nothing but link-local addresses, the IPv4 one is shown, though the IPv6 one is listed
  // before it.
  const std::vector<Address> only_ll = {{"fe80::1", "inet6"}, {"169.254.9.9", "inet"}};
  // The tv has only one of its two counters, so it gets no row and three clients give two rows.
  // The phone's MAC is in capitals here and in small letters in the second list; its rate there
  // shows that both spellings find the same counters.
  std::vector<Client> first = {
      client("AA:01", "", only_ll, 100, 100, device("Phone", "its name", "Acme Corp")),
      client("aa:02", "nas", lan, 5000, 5000),
      client("aa:03", "tv", {}, std::nullopt, 10),  // not counted
  };
  // First call: no rates, busiest by total.
  std::vector<BusyRow> rows = busy.Rows(first, 100);
  // The rows are indexed below, so a wrong size has to end the test here.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "nas");
  EXPECT_EQ(rows[0].IP, "192.168.1.20");
  EXPECT_EQ(rows[1].IP, "169.254.9.9");
  EXPECT_FALSE(rows[0].Down.has_value());
  // Totals are scaled by 1024: 5000 + 5000 bytes is 9.77K, shown as 9.8K, while 200 stays in
  // bytes. A missing rate becomes an idle dash, and a device without a name goes by its label,
  // with the label's explanation as the hint.
  EXPECT_EQ(encode(Busiest(first, rows)),
            "{\"type\":\"list\",\"level\":\"good\",\"list\":{\"columns\":[\"Device\",\"Down\",\"Up\",\"Total\"],"
            "\"rows\":[{\"name\":\"nas\",\"detail\":\"192.168.1.20\",\"cols\":[{\"text\":\"–\",\"class\":\"down\","
            "\"idle\":true},{\"text\":\"–\",\"class\":\"up\",\"idle\":true},{\"text\":\"9.8K\",\"class\":\"total\"}]},"
            "{\"name\":\"Phone · Acme Corp\",\"hint\":\"Guessed from its name. Maker from its hardware address.\","
            "\"detail\":\"169.254.9.9\",\"cols\":[{\"text\":\"–\",\"class\":\"down\",\"idle\":true},{\"text\":\"–\","
            "\"class\":\"up\",\"idle\":true},{\"text\":\"200B\",\"class\":\"total\"}]}]}}");
  // The phone moved 1000 bytes a second down; the NAS's counter was reset.
  std::vector<Client> second = {client("aa:01", "", only_ll, 2100, 100), client("aa:02", "nas", lan, 10, 10)};
  // Two seconds after the first call the phone's rate is (2100 - 100) / 2 = 1000 down. Its
  // unchanged upload counter gives a rate of 0, not an absent one. The NAS fell from 5000 to 10,
  // so no rate can be told for it.
  rows = busy.Rows(second, 102);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].IP, "169.254.9.9");
  EXPECT_EQ(rows[0].Down, 1000);
  EXPECT_EQ(rows[0].Up, 0);
  EXPECT_FALSE(rows[1].Down.has_value());
  // The same time again gives no rates; the reset counter has its rate back
  // the call after.
  EXPECT_FALSE(busy.Rows(second, 102)[0].Down.has_value());
  // The NAS's rate is counted from its value after the reset: (410 - 10) / 2 = 200. That puts it
  // first although the phone has the larger total, 2200 against 420, so rates rank before totals.
  second[1].BytesIn = 410;
  rows = busy.Rows(second, 104);
  EXPECT_EQ(rows[0].Name, "nas");
  EXPECT_EQ(rows[0].Down, 200);
}

TEST(Busy, FiveRowsAtMostAndTheEmptyTexts) {
  std::vector<Client> seven;
  // Device i has i bytes in total, so on a first call, without rates, d6 must lead and the two
  // smallest must fall off.
  for (int i = 0; i < 7; ++i) seven.push_back(client("aa:0" + std::to_string(i), "d" + std::to_string(i), {}, i, 0));
  Busy busy;
  cards::Card c = Busiest(seven, busy.Rows(seven, 1));
  ASSERT_EQ(c.List->Rows.size(), 5u);
  EXPECT_EQ(c.List->Rows[0].Name, "d6");
  struct {
    std::vector<Client> clients;
    std::string empty;
  } cases[] = {{{}, "no devices seen yet"},
               {{client("aa:01", "x", {}, std::nullopt, std::nullopt)}, "per-device accounting is not running"}};
  // The two texts tell an empty network from one whose clients have no counters. Each case gets a
  // fresh Busy, so none sees another's counters.
  for (const auto& e : cases) {
    EXPECT_EQ(Busiest(e.clients, Busy().Rows(e.clients, 1)).List->Empty, e.empty);
  }
}

TEST(Clients, KnownOnlineWeekAndJoined) {
  const base::time::Time now = base::time::Unix(1'800'000'000, 0);
  // No sightings are passed with these three, so the card must count present clients as known and
  // as seen this week on its own.
  std::vector<Client> three = {client("AA:01", "", {}, std::nullopt, std::nullopt),
                               client("aa:02", "", {}, std::nullopt, std::nullopt),
                               client("aa:03", "", {}, std::nullopt, std::nullopt)};
  EXPECT_EQ(encode(Clients(three, {}, now)),
            "{\"type\":\"gauge\",\"level\":\"good\",\"note\":\"3 known\",\"gauge\":{\"ring\":{\"pct\":100,"
            "\"center\":\"3\",\"label\":\"online\",\"keys\":[{\"swatch\":\"on\",\"label\":\"Online\",\"value\":\"3\"},"
            "{\"swatch\":\"off\",\"label\":\"Offline\",\"value\":\"0\"},{\"swatch\":\"none\",\"label\":\"Seen in "
            "the last 7 days\",\"value\":\"3\"}]},\"figures\":[{\"label\":\"Joined in the last hour\",\"value\":\"0\"},"
            "{\"label\":\"Known devices\",\"value\":\"3\"}]}}");
  // Sightings and present clients are matched whatever the case of the MAC, so aa:01 and "AA:01"
  // are one device and 3 are known, not 4. A last sighting exactly 7 days old still counts for the
  // week.
  std::vector<Seen> seen = {
      {"aa:01", now.Add(-30 * base::time::kMinute), now},                          // online, joined
      {"aa:09", now.Add(-30 * 24 * base::time::kHour), now.Add(-8 * 24 * base::time::kHour)},  // gone a while
      {"aa:08", now.Add(-2 * base::time::kHour), now.Add(-7 * 24 * base::time::kHour)},        // just in the week
  };
  cards::Card c = Clients({three[0]}, seen, now);
  EXPECT_EQ(c.Note, "3 known");
  EXPECT_EQ(c.Gauge->Ring->Center, "1");
  // Offline is the 3 known less the 1 online. The week's 2 are aa:01 and aa:08; only aa:01 was
  // first seen within the hour.
  EXPECT_EQ(c.Gauge->Ring->Keys[1].Value, "2");
  EXPECT_EQ(c.Gauge->Ring->Keys[2].Value, "2");
  EXPECT_EQ(c.Gauge->Figures[0].Value, "1");
}

TEST(NotReporting, PerType) {
  // One failure keeps the last card's level and message and adds just the note; the second turns
  // the level to bad and replaces the message. The value 4 stays in both cases.
  cards::Card last;
  last.Type = "number";
  last.Level = "warn";
  last.Msg = "old";
  last.Number = cards::Number{};
  last.Number->Value = 4;
  struct {
    std::string type;
    std::optional<cards::Card> last;
    int fails;
    bool shown;
    std::string want;
  } cases[] = {
      {"list", std::nullopt, 1, true,
       "{\"type\":\"list\",\"level\":\"good\",\"note\":\"not reporting\",\"list\":{\"rows\":[],\"empty\":\"not "
       "reporting\"}}"},
      {"gauge", std::nullopt, 2, true, "{\"type\":\"gauge\",\"level\":\"bad\",\"msg\":\"Net is not reporting\","
                                        "\"note\":\"not reporting\",\"gauge\":{}}"},
      {"number", std::nullopt, 1, true,
       "{\"type\":\"number\",\"level\":\"good\",\"note\":\"not reporting\",\"number\":{\"value\":null,"
       "\"caption\":\"not reporting\"}}"},
      {"status", std::nullopt, 1, true,
       "{\"type\":\"status\",\"level\":\"good\",\"note\":\"not reporting\",\"status\":{\"text\":\"not reporting\"}}"},
      {"number", last, 1, true,
       "{\"type\":\"number\",\"level\":\"warn\",\"msg\":\"old\",\"note\":\"not reporting\",\"number\":{\"value\":4}}"},
      {"number", last, 2, true,
       "{\"type\":\"number\",\"level\":\"bad\",\"msg\":\"Net is not reporting\",\"note\":\"not reporting\","
       "\"number\":{\"value\":4}}"},
      {"chart", std::nullopt, 1, false, ""},
      {"chart", last, 1, false, ""},  // a last card of another type does not count
  };
  for (const auto& c : cases) {
    auto [card, shown] = NotReporting(c.type, "Net is not reporting", c.last, c.fails);
    EXPECT_EQ(shown, c.shown) << c.type;
    // When nothing is to be shown, the returned card is not looked at, so those cases leave the
    // wanted text empty.
    if (shown) {
      EXPECT_EQ(encode(card), c.want) << c.type << " " << c.fails;
    }
  }
}

}  // namespace
}  // namespace zevra::homecards

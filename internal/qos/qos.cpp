/*
 * Turns a model of line speeds and device priorities into an nftables table and lists of ip and tc
 * commands. On validates its input, resolves the devices' levels at a given time, and links the
 * two halves through the connection mark: the table writes the mark, and a tc filter turns it back
 * into DSCP on downloads. Off builds the teardown as commands that may fail. The JSON codec
 * converts through mirror structs holding times as text, so a bad time is reported with its field
 * path.
 */
#include "internal/qos/qos.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/format/format.h"
#include "internal/conftext/conftext.h"

namespace zevra::qos {
namespace {

using base::format::Format;

// One letter plus up to 14 more characters keeps within Linux's 15-character limit for interface
// names. The pattern is compiled once, on first use.
const RE2& portRE() {
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9_.-]{0,14}$");
  return re;
}

bool ValidPort(const std::string& name) { return RE2::FullMatch(name, portRE()); }

// Low byte of the connection mark: the flag 0x80 and the DSCP code point.
constexpr int kMarkAll = 0x80;
constexpr int kMarkHigh = 0x80 + 0x22;  // af41, cake's video class
constexpr int kMarkLow = 0x80 + 0x08;   // cs1, cake's bulk class

// An empty set is still declared, just without its elements line, so the rules naming @high and
// @low always resolve.
void WriteSet(std::string& out, const char* name, const std::vector<std::string>& macs) {
  out += Format("\tset %s {\n", name);
  out += "\t\ttype ether_addr\n";
  if (!macs.empty()) out += Format("\t\telements = { %s }\n", conftext::Join(macs, ", "));
  out += "\t}\n";
}

}  // namespace

// A boost is over at exactly Until, whether or not Expire has run, so a plan made late still gets
// the right level.
std::string Model::LevelOf(const std::string& mac, Time now) const {
  auto it = Devices.find(mac);
  if (it == Devices.end()) return "normal";
  const Device& d = it->second;
  if (!d.Until || now < *d.Until) return d.Level;
  return d.Was.empty() ? "normal" : d.Was;
}

// The iterator advances by hand because erase already returns the next entry.
bool Model::Expire(Time now) {
  bool changed = false;
  for (auto it = Devices.begin(); it != Devices.end();) {
    Device& d = it->second;
    if (!d.Until || now < *d.Until) {
      ++it;
      continue;
    }
    changed = true;
    // No entry means "normal", so a boost that falls back to normal needs no entry at all.
    if (d.Was.empty() || d.Was == "normal") {
      it = Devices.erase(it);
      continue;
    }
    // The new Device is built completely before it replaces d, so reading d's own fields here is
    // fine. By and At still describe the original change.
    d = Device{d.Was, std::nullopt, "", d.By, d.At};
    ++it;
  }
  return changed;
}

// Both limits are inclusive. The lower ones also keep the shaped rate above zero: 100 kbit becomes
// 90.
std::string Model::Check() const {
  if (DownKbit < 1000 || UpKbit < 100) return "the line's speeds are needed first: measure them, or type them in";
  if (DownKbit > 100000000 || UpKbit > 100000000) return "those speeds are more than a hundred gigabits";
  return "";
}

bool ValidMAC(std::string_view mac) { return conftext::IsLowerMAC(mac); }

// For example, 1001 gives 10 * 90 + 1 * 90 / 100 = 900 + 0.
int64_t Shaped(int64_t kbit) {
  // Split so that kbit * 90 cannot overflow; truncates towards zero.
  return kbit / 100 * 90 + kbit % 100 * 90 / 100;
}

// The port names go straight into the table text and the command words, so they are checked before
// anything is built.
base::errors::Result<Plan> On(const Model& m, const std::string& wan, const std::string& lan, Time now) {
  if (!ValidPort(wan) || !ValidPort(lan)) {
    return base::errors::New(Format("the ports are not known: internet %q, home network %q", wan, lan));
  }
  if (std::string why = m.Check(); !why.empty()) return base::errors::New(why);

  std::vector<std::string> high, low;
  for (const auto& [mac, device] : m.Devices) {
    // One key that nft cannot parse would make the whole load fail.
    if (!ValidMAC(mac)) continue;
    std::string level = m.LevelOf(mac, now);
    if (level == "high") high.push_back(mac);
    if (level == "low") low.push_back(mac);
  }
  // A fixed order gives equal device sets equal text, which Signature relies on.
  std::sort(high.begin(), high.end());
  std::sort(low.begin(), low.end());

  Plan p;
  std::string& t = p.Nft;
  t += Format("table inet %s {\n", kTable);
  WriteSet(t, "high", high);
  WriteSet(t, "low", low);
  t += "\tchain forward {\n";
  t += "\t\ttype filter hook forward priority mangle; policy accept;\n";
  // The default mark first, so a device in a set overrides it.
  t += Format("\t\tiifname %q ct mark set ct mark & 0xffffff00 | 0x%x\n", lan, kMarkAll);
  // A device's hardware address is matched on frames entering from the home network, so the level
  // is stored in the connection mark, which replies share. The mask keeps the upper 24 bits:
  // 0x12345680 becomes 0x123456a2.
  t += Format("\t\tiifname %q ether saddr @high ct mark set ct mark & 0xffffff00 | 0x%x\n", lan, kMarkHigh);
  t += Format("\t\tiifname %q ether saddr @low ct mark set ct mark & 0xffffff00 | 0x%x\n", lan, kMarkLow);
  // IPv4 and IPv6 carry DSCP in different headers, hence the paired rules. Connections with the
  // default mark match none of them and leave with the DSCP they had.
  t += Format("\t\tct mark & 0xff == 0x%x ip dscp set %s\n", kMarkHigh, "af41");
  t += Format("\t\tct mark & 0xff == 0x%x ip6 dscp set %s\n", kMarkHigh, "af41");
  t += Format("\t\tct mark & 0xff == 0x%x ip dscp set %s\n", kMarkLow, "cs1");
  t += Format("\t\tct mark & 0xff == 0x%x ip6 dscp set %s\n", kMarkLow, "cs1");
  t += "\t}\n";
  t += "}\n";

  const std::string up = Format("%dkbit", Shaped(m.UpKbit));
  const std::string down = Format("%dkbit", Shaped(m.DownKbit));
  const std::string ifb(kIFB);
  // The add fails if the device already exists, and the delete fails on a first run. The delete
  // stops a repeated run from stacking a second redirect filter.
  p.Try = {
      {"ip", "link", "add", ifb, "type", "ifb"},
      {"tc", "filter", "del", "dev", wan, "parent", "ffff:"},
  };
  // Order matters: the filter needs the ffff: qdisc as parent and the ifb device as target. A root
  // qdisc shapes only what leaves a device, so downloads are redirected to leave through the ifb.
  // There ctinfo runs before mirred, so cake sees the restored DSCP: 0xa2 & 0x3f = 0x22, applied
  // because the 0x80 bit is set.
  p.Run = {
      {"ip", "link", "set", ifb, "up"},
      {"tc", "qdisc", "replace", "dev", wan, "root", "cake", "bandwidth", up, "diffserv4", "dual-srchost", "nat"},
      {"tc", "qdisc", "replace", "dev", wan, "handle", "ffff:", "ingress"},
      {"tc", "filter", "add", "dev", wan, "parent", "ffff:", "protocol", "all", "matchall", "action", "ctinfo",
       "dscp", "0x3f", "0x80", "action", "mirred", "egress", "redirect", "dev", ifb},
      {"tc", "qdisc", "replace", "dev", ifb, "root", "cake", "bandwidth", down, "diffserv4", "dual-dsthost", "nat",
       "ingress"},
  };
  return p;
}

// With an unusable port name the ifb is still removed. The nft table is not covered: Nft stays
// empty.
Plan Off(const std::string& wan) {
  Plan p;
  const std::string ifb(kIFB);
  if (ValidPort(wan)) {
    p.Try.push_back({"tc", "qdisc", "del", "dev", wan, "root"});
    p.Try.push_back({"tc", "qdisc", "del", "dev", wan, "ingress"});
  }
  p.Try.push_back({"ip", "link", "del", ifb});
  return p;
}

// Levels are already resolved in Nft, so the signature can change when a boost runs out although
// the model did not.
std::string Plan::Signature() const {
  std::vector<std::string> cmds;
  for (const auto& c : Run) cmds.push_back(conftext::Join(c, " "));
  return Nft + "\n" + conftext::Join(cmds, "\n");
}

}  // namespace zevra::qos

namespace zevra::qos {
namespace {

using base::json::kOmitEmpty;

// The stored form, with the times as their text.
struct StoredDevice {
  std::string level;
  std::optional<std::string> until;
  std::string was;
  std::string by;
  std::string at;

  // "at" has no kOmitEmpty and is written every time, while Decode also accepts it empty.
  void JsonFields(base::json::Fields& f) {
    f("level", level);
    f("until", until, kOmitEmpty);
    f("was", was, kOmitEmpty);
    f("by", by, kOmitEmpty);
    f("at", at);
  }
};

struct StoredModel {
  bool enabled = false;
  int64_t down_kbit = 0;
  int64_t up_kbit = 0;
  std::string measured;
  std::map<std::string, StoredDevice> devices;

  void JsonFields(base::json::Fields& f) {
    f("enabled", enabled);
    f("down_kbit", down_kbit);
    f("up_kbit", up_kbit);
    f("measured", measured, kOmitEmpty);
    f("devices", devices, kOmitEmpty);
  }
};

// On failure *out is untouched and the error starts with the field's path.
base::errors::Error ReadTime(const std::string& text, const std::string& field, Time* out) {
  auto t = base::time::ParseRFC3339(text);
  if (!t.ok()) return base::format::Errorf("%s: %w", field, t.error());
  *out = *t;
  return base::errors::Error();
}

}  // namespace
}  // namespace zevra::qos

namespace zevra::base::json {

void Codec<qos::Model>::Encode(Encoder& e, const qos::Model& m) {
  qos::StoredModel s;
  s.enabled = m.Enabled;
  s.down_kbit = m.DownKbit;
  s.up_kbit = m.UpKbit;
  // The zero time stays an empty string, which is then omitted. Decode skips an empty value, so
  // the zero time survives the round trip.
  if (!m.Measured.IsZero()) s.measured = m.Measured.FormatRFC3339Nano();
  for (const auto& [mac, d] : m.Devices) {
    qos::StoredDevice& sd = s.devices[mac];
    sd.level = d.Level;
    if (d.Until) sd.until = d.Until->FormatRFC3339Nano();
    sd.was = d.Was;
    sd.by = d.By;
    sd.at = d.At.FormatRFC3339Nano();
  }
  Codec<qos::StoredModel>::Encode(e, s);
}

Error Codec<qos::Model>::Decode(Decoder& d, qos::Model& m) {
  if (d.Peek() == Decoder::Kind::kNull) {  // null leaves a struct as it is
    d.Skip();
    return Error();
  }
  // Everything is read into fresh objects and m is assigned last, so a failed decode leaves m
  // unchanged and absent fields take their defaults.
  qos::StoredModel s;
  ZEVRA_RETURN_IF_ERROR(Codec<qos::StoredModel>::Decode(d, s));
  qos::Model out;
  out.Enabled = s.enabled;
  out.DownKbit = s.down_kbit;
  out.UpKbit = s.up_kbit;
  if (!s.measured.empty()) ZEVRA_RETURN_IF_ERROR(qos::ReadTime(s.measured, "measured", &out.Measured));
  for (const auto& [mac, sd] : s.devices) {
    qos::Device& dev = out.Devices[mac];
    dev.Level = sd.level;
    dev.Was = sd.was;
    dev.By = sd.by;
    const std::string where = "devices." + mac;
    if (sd.until) {
      // The optional must hold a value before its address can be passed to ReadTime.
      dev.Until.emplace();
      ZEVRA_RETURN_IF_ERROR(qos::ReadTime(*sd.until, where + ".until", &*dev.Until));
    }
    if (!sd.at.empty()) ZEVRA_RETURN_IF_ERROR(qos::ReadTime(sd.at, where + ".at", &dev.At));
  }
  m = std::move(out);
  return Error();
}

}  // namespace zevra::base::json

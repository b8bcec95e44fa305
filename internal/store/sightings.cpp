// When each device was first and last seen. The kernel's neighbour table
// forgets a device soon after it stops answering; this keeps one row per
// hardware address for good, updated in place, so a page can still say
// when a sleeping laptop was last here.
#include <set>

#include "internal/store/internal.h"
#include "internal/store/records_bits.h"
#include "internal/store/store.h"

namespace zevra::store {

namespace sql = base::sqlite;

namespace {

std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

Result<Sighted> Store::RecordDevicesSeen(const Context& ctx, const std::vector<std::string>& macs,
                                         const std::map<std::string, std::string>& addrs,
                                         const std::map<std::string, std::string>& ifaces,
                                         const std::map<std::string, std::string>& names) {
  Sighted out;
  if (macs.empty()) return out;
  int64_t now = nowSec();
  // One transaction, so that exactly one batch reports a device as new.
  ZEVRA_ASSIGN_OR_RETURN(Tx tx, begin(ctx));
  {
    ZEVRA_ASSIGN_OR_RETURN(std::vector<std::string> count,
                           column(tx.conn(), "SELECT COUNT(*) FROM net_device_seen", {}));
    out.wasEmpty = !count.empty() && count.front() == "0";
  }
  {
    ZEVRA_ASSIGN_OR_RETURN(sql::Stmt known, tx.conn().Prepare("SELECT 1 FROM net_device_seen WHERE mac = ?"));
    // A sighting without a name, address or interface keeps the stored
    // one: the neighbour table reports a device whether or not DHCP named
    // it, and would otherwise erase the name at every other sighting.
    ZEVRA_ASSIGN_OR_RETURN(
        sql::Stmt write,
        tx.conn().Prepare("INSERT INTO net_device_seen (mac, first_ts, last_ts, last_addr, last_iface, name) "
                          "VALUES (?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT(mac) DO UPDATE SET last_ts = excluded.last_ts, "
                          "last_addr = COALESCE(NULLIF(excluded.last_addr, ''), last_addr), "
                          "last_iface = COALESCE(NULLIF(excluded.last_iface, ''), last_iface), "
                          "name = COALESCE(NULLIF(excluded.name, ''), name)"));
    std::set<std::string> done;
    for (const std::string& raw : macs) {
      std::string mac = trimWhite(raw);
      for (char& c : mac) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (mac.empty() || !done.insert(mac).second) continue;
      known.Reset();
      ZEVRA_RETURN_IF_ERROR(known.BindAll(sql::Values(mac)));
      ZEVRA_ASSIGN_OR_RETURN(bool seen, known.Step());
      known.Reset();
      if (!seen) out.added.push_back(mac);
      write.Reset();
      ZEVRA_RETURN_IF_ERROR(write.BindAll(
          sql::Values(mac, now, now, lookup(addrs, mac), lookup(ifaces, mac), lookup(names, mac))));
      ZEVRA_RETURN_IF_ERROR(write.Run());
    }
  }
  ZEVRA_RETURN_IF_ERROR(tx.Commit());
  return out;
}

Result<std::vector<store::DeviceSeen>> Store::DevicesSeen(const Context& ctx) {
  ZEVRA_ASSIGN_OR_RETURN(sql::Lease c, pool_->Acquire(ctx));
  ZEVRA_ASSIGN_OR_RETURN(sql::Stmt st, c->Query("SELECT mac, first_ts, last_ts, last_addr, last_iface, "
                                                "COALESCE(name, '') FROM net_device_seen "
                                                "ORDER BY last_ts DESC, mac ASC"));
  std::vector<store::DeviceSeen> out;
  for (;;) {
    ZEVRA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(store::DeviceSeen{st.Text(0), base::time::Unix(st.Int64(1)).UTC(),
                                    base::time::Unix(st.Int64(2)).UTC(), st.Text(3), st.Text(4), st.Text(5)});
  }
  return out;
}

}  // namespace zevra::store

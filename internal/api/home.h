// The Home page's card catalogue and the state of the publisher that
// fetches the cards while somebody looks and pushes the ones that changed.
// The machine-to-machine side serves the same catalogue and cards to paired
// machines, through the server's methods declared in server.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/cards/cards.h"
#include "internal/homecards/devices.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::api {

// One card of the catalogue, sent to browsers and paired machines with the
// declaration's members at the same level as its own.
struct homeEntry {
  std::string Key;     // module id "/" card id; "core/" card id for zevra-api's own
  std::string Module;  // the module id, or "core"
  std::string Zevra;   // the paired machine's name for its cards; never set here
  cards::Decl Decl;

  void JsonFields(base::json::Fields& f);
};

// The catalogue worked out from the module registry's records, kept until
// the registry changes, with every entry's JSON ready for the Home.
struct homeCatalogue {
  std::vector<homeEntry> entries;
  std::vector<std::string> json;  // entries[i] as JSON
  std::vector<size_t> byKey;      // the indices of entries in the order of their keys
  std::vector<std::string> keyJSON;  // entries[i]'s key as a JSON member name, with its colon
  base::errors::Error bad;        // why an entry could not be encoded
  // The permissions the entries need, each once, in the order they first
  // appear; the one of entries[i] is perms[permOf[i]].
  std::vector<std::string> perms;
  std::vector<size_t> permOf;
  std::vector<std::string> channels;     // perms[j]'s card channel
  std::vector<std::string> channelJSON;  // the same as JSON text
  std::vector<size_t> byChannel;         // the indices of perms in the order of their channels' names
  // Set once perms[j]'s channel is in the hub, where it stays: the Homes
  // after that need not look.
  std::unique_ptr<std::atomic<bool>[]> registered;
};

// The publisher's state, one per server, made on first use.
struct homeState {
  std::mutex mu;  // guards last, lastChanges, kept, at, fails, inflight and took
  // card key -> the JSON last cached, shared with the answers that carry it
  std::map<std::string, std::shared_ptr<const std::string>> last;
  uint64_t lastChanges = 0;  // counts the changes to last
  // The last whole answer given without a paired machine's cards, with
  // what it was made from: the catalogue, the permissions of its entries
  // the account held, and last as it stood after lastChanges changes.
  struct keptAnswer {
    std::shared_ptr<const homeCatalogue> catalogue;
    std::vector<char> can;
    uint64_t changes = 0;
    std::shared_ptr<const std::string> text;
  } kept;
  // card key -> when it was last handed to a fetch; absent or the zero
  // time: due at once.
  std::map<std::string, base::time::SteadyTime> at;
  std::map<std::string, int> fails;  // card key -> failed fetches in a row
  // fetch group -> ends once the group's running task has finished
  std::map<std::string, base::context::Context> inflight;
  // fetch group -> how long its last fetch took; the groups that take
  // longest are started first
  std::map<std::string, base::time::Duration> took;
  homecards::Busy busy;

  std::mutex chmu;  // guards chans; held across the hub's registration
  std::set<std::string> chans;  // card channels already in the hub

  std::mutex catmu;  // guards catalogue and catalogueOf
  // The catalogue as last worked out, and the registry's generation it
  // was worked out from.
  std::shared_ptr<const homeCatalogue> catalogue;
  uint64_t catalogueOf = 0;
};

// The order in which fetch groups are started: the slowest first, by how
// long each took the last time (one never fetched counts as the slowest),
// so that the fetches end together sooner; groups alike keep their order.
std::vector<std::string> slowestFirst(std::vector<std::string> groups,
                                      const std::map<std::string, base::time::Duration>& took);

// The five cards zevra-api answers itself, in catalogue order.
const std::vector<cards::Decl>& coreDecls();
// The Home's preferred order of keys; others rank after these.
const std::vector<std::string>& homeOrder();

}  // namespace zevra::api

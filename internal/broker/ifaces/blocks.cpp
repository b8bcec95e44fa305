/*
 * Keeps a stored list of devices barred from a far end, and offers it through verbs to read, set,
 * clear and extend it. A record pairs a hardware address with a key, "addr:" or "name:" plus text,
 * and the addresses known for that far end. Arguments are lowered and checked when a verb is
 * called, and the store's changing methods lower and check their input again. Those methods then
 * share one path: lock mu_, load a copy, edit it, save the whole list, unlock, and report the
 * change. The firewall's view of the same records comes from Rules().
 */
#include "internal/broker/ifaces/blocks.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/base/format/format.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/tables.h"

namespace zevra::broker::ifaces {

namespace {

namespace errors = base::errors;
namespace json = base::json;
using base::context::Context;
using base::format::Format;
using base::net::IP;
using server::Verb;
using server::VerbResult;

// Changes ASCII letters only, whatever the locale. Records are matched with plain ==, so hardware
// addresses and keys must be lowered before they are stored or looked up.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The whole string has to match, not a part of it. kept() tests records as they were stored,
// without lowering them first.
bool isMAC(const std::string& mac) { return re2::RE2::FullMatch(mac, server::pauseMACRE()); }

bool farEnd(std::string_view key) {
  auto [addr, name] = blockKey(key);
  return addr.has_value() || name;
}

// An address as the store keeps it: without a zone, a mapped IPv4 address
// as its IPv4 one.
std::optional<IP> plainAddr(std::string_view text) {
  std::optional<IP> ip = IP::Parse(text);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

}  // namespace

// Cuts at the first colon only, so "addr:2001:db8::1" gives "2001:db8::1" with its own colons
// intact. A key without a colon comes back whole.
std::string Block::What() const {
  size_t colon = Key.find(':');
  return colon == std::string::npos ? Key : Key.substr(colon + 1);
}

void Block::JsonFields(json::Fields& f) {
  f("mac", MAC);
  f("key", Key);
  f("addrs", Addrs);
  f("at", At);
  f("by", By);
}

// One final dot is dropped before the length is measured, and at least two labels are needed.
// "example.com." is read as "example" and "com" and passes; "localhost" has one label and does
// not.
bool farEndName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  int labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!re2::RE2::FullMatch(label, server::blockLabelRE())) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// Three outcomes share the pair: an address for a valid "addr:" key, true for a valid "name:" key,
// and neither for anything else. Callers must look at both halves before they call a key bad.
std::pair<std::optional<IP>, bool> blockKey(std::string_view key) {
  if (key.rfind("addr:", 0) == 0) {
    std::string_view text = key.substr(5);
    std::optional<IP> ip = IP::Parse(text);
    // Only the spelling that String() prints is accepted, so one address cannot be stored under
    // two keys: "addr:2001:db8:0::1" is refused where "addr:2001:db8::1" passes. Mapped IPv4 is
    // refused because plainAddr unmaps the addresses these keys are compared with.
    if (!ip || ip->String() != text || ip->Is4In6()) return {std::nullopt, false};
    return {ip, false};
  }
  if (key.rfind("name:", 0) == 0) return {std::nullopt, farEndName(key.substr(5))};
  return {std::nullopt, false};
}

// The list runs from least to most recently seen. A known address moves to the end without being
// counted, and text that is no address is skipped: {A, B} with candidates {A, C} becomes {B, A, C}
// with 1 added.
std::pair<std::vector<std::string>, int> addAddrs(std::vector<std::string> known,
                                                  const std::vector<std::string>& candidates) {
  int added = 0;
  for (const std::string& c : candidates) {
    std::optional<IP> ip = plainAddr(c);
    if (!ip) continue;
    const std::string text = ip->String();
    auto it = std::find(known.begin(), known.end(), text);
    if (it != known.end()) {
      known.erase(it);
    } else {
      ++added;
    }
    known.push_back(text);
  }
  // The cut comes off the front, so the addresses unseen for longest go first: two over the limit
  // drops the first two. The count of added addresses is not lowered by this.
  if (known.size() > kMaxBlockAddrs) known.erase(known.begin(), known.end() - kMaxBlockAddrs);
  return {std::move(known), added};
}

Blocks::Blocks(BlocksConfig cfg) : cfg_(std::move(cfg)) {
  // The changing methods dereference the logger when the store cannot be read, so one must be
  // there from the start.
  if (!cfg_.Logger) cfg_.Logger = base::log::Logger();
}

// Call with mu_ held. Records with a bad hardware address or key are filtered out on reading, so
// they are also gone from the file once a changed list is saved.
errors::Result<std::shared_ptr<const std::vector<Block>>> Blocks::kept() {
  return kept_.Read(cfg_.Path, [](std::vector<Block> all) {
    std::vector<Block> valid;
    for (Block& b : all) {
      if (isMAC(b.MAC) && farEnd(b.Key)) valid.push_back(std::move(b));
    }
    return valid;
  });
}

// The list from kept() is shared and const; this copy is what callers may edit. mu_ must be held
// here as well.
errors::Result<std::vector<Block>> Blocks::load() {
  ZEVRA_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Block>> all, kept());
  return *all;
}

// Takes the complete list, not a change to it, and must run under the same lock as the load it
// follows, or another writer's record could be lost. Sorting by device and then key makes the
// stored order independent of the order of adding.
errors::Error Blocks::save(std::vector<Block> blocks) {
  std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    return a.MAC != b.MAC ? a.MAC < b.MAC : a.Key < b.Key;
  });
  return writeStateFile(cfg_.Path, blocks);
}

// A store that cannot be read gives an empty list here, as it does in Rules(), so callers cannot
// tell that from having no blocks.
std::vector<Block> Blocks::List() {
  std::lock_guard<std::mutex> lock(mu_);
  errors::Result<std::vector<Block>> all = load();
  return all.ok() ? std::move(*all) : std::vector<Block>();
}

// Reads the shared list directly and so spares the full copy that load() makes. The key's prefix
// is stripped by What().
std::vector<nftconf::Blocked> Blocks::Rules() {
  std::lock_guard<std::mutex> lock(mu_);
  errors::Result<std::shared_ptr<const std::vector<Block>>> all = kept();
  std::vector<nftconf::Blocked> out;
  if (!all.ok()) return out;
  out.reserve((*all)->size());
  for (const Block& b : **all) out.push_back({b.MAC, b.What(), b.Addrs});
  return out;
}

// The log gets one wording and the caller another. Set, Clear and Learn return this text before
// they reach save, which is what keeps an unreadable file from being overwritten.
std::string unreadableStore(const base::log::Logger& logger, const std::string& what, const std::string& path,
                            const errors::Error& err) {
  logger.Printf("%s: %s cannot be read (%v); it is left as it is", what, path, err);
  return Format("the %s on record cannot be read (%s), so nothing was changed", what, path);
}

// Success is an empty string beside the stored block; otherwise the block is empty and the string
// says why. The input checks come before the lock, so a refused request never touches the store.
std::pair<Block, std::string> Blocks::Set(const Context& ctx, std::string mac, std::string key,
                                          const std::string& addr, const std::string& by) {
  mac = lower(std::move(mac));
  key = lower(std::move(key));
  if (!isMAC(mac)) return {Block(), "that is not a device's hardware address"};
  auto [keyAddr, isName] = blockKey(key);
  if (!keyAddr && !isName) return {Block(), "that is not a far end: a name or an address"};
  std::optional<IP> ip = plainAddr(addr);
  if (!ip) return {Block(), "that is not an address"};
  if (keyAddr && ip->String() != keyAddr->String()) return {Block(), "the address is not the far end's"};
  if (!Available()) {
    return {Block(), "only a router can block a device's connections: this machine routes nobody's traffic"};
  }
  if (std::string held = Held(); !held.empty()) return {Block(), held};
  Block stored;
  {
    std::lock_guard<std::mutex> lock(mu_);
    errors::Result<std::vector<Block>> all = load();
    if (!all.ok()) return {Block(), unreadableStore(*cfg_.Logger, "blocks", cfg_.Path, all.error())};
    auto it = std::find_if(all->begin(), all->end(), [&](const Block& b) { return b.MAC == mac && b.Key == key; });
    if (it != all->end()) {
      // Blocking the same pair again makes no second record: it adds the address and leaves the
      // original time and user alone.
      it->Addrs = addAddrs(std::move(it->Addrs), {addr}).first;
      stored = *it;
    } else {
      // The limit applies to new records only; an existing one can still take an address when the
      // list is full.
      if (all->size() >= kMaxBlocks) return {Block(), "there are as many blocks as there may be: let one through first"};
      stored = Block{mac, key, {ip->String()}, (cfg_.Now ? cfg_.Now() : base::time::SystemClock().Now()).UTC(), by};
      all->push_back(stored);
    }
    if (errors::Error err = save(std::move(*all)); !err.ok()) {
      return {Block(), "the block could not be recorded: " + err.message()};
    }
  }
  // The inner scope has released mu_ by now. It is not a recursive mutex, so anything called from
  // here that came back through List() or Rules() would otherwise lock it twice on one thread.
  changed(ctx);
  return {stored, ""};
}

// Unlike Set, this does not ask whether the machine is a router, so old blocks can be removed on
// one that no longer is. A key that matches nothing is no error: the result is false with an empty
// string.
std::pair<bool, std::string> Blocks::Clear(const Context& ctx, std::string mac, std::string key) {
  mac = lower(std::move(mac));
  key = lower(std::move(key));
  if (!isMAC(mac)) return {false, "that is not a device's hardware address"};
  if (std::string held = Held(); !held.empty()) return {false, held};
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    errors::Result<std::vector<Block>> all = load();
    if (!all.ok()) return {false, unreadableStore(*cfg_.Logger, "blocks", cfg_.Path, all.error())};
    std::vector<Block> kept;
    for (Block& b : *all) {
      if (b.MAC == mac && b.Key == key) {
        removed = true;
      } else {
        kept.push_back(std::move(b));
      }
    }
    if (errors::Error err = save(std::move(kept)); !err.ok()) {
      // The bool may already be true when saving fails, so callers have to look at the text first.
      return {removed, "the block could not be taken off: " + err.message()};
    }
  }
  if (removed) changed(ctx);
  return {removed, ""};
}

// Several devices can be blocked from the same name, and each such record gets the addresses. The
// total is summed over records: one new address for two devices counts as 2.
std::pair<int, std::string> Blocks::Learn(const Context& ctx, std::string key, const std::vector<std::string>& addrs) {
  key = lower(std::move(key));
  if (key.rfind("name:", 0) != 0) return {0, "only a far end known by name is given new addresses"};
  if (!farEnd(key)) return {0, "that is not a far end: a name or an address"};
  int total = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    errors::Result<std::vector<Block>> all = load();
    if (!all.ok()) return {0, unreadableStore(*cfg_.Logger, "blocks", cfg_.Path, all.error())};
    for (Block& b : *all) {
      if (b.Key != key) continue;
      auto [merged, n] = addAddrs(std::move(b.Addrs), addrs);
      b.Addrs = std::move(merged);
      total += n;
    }
    // Addresses already known only change places in the list, and that alone is neither saved nor
    // reported as a change.
    if (total > 0) {
      if (errors::Error err = save(std::move(*all)); !err.ok()) {
        return {0, "the addresses could not be recorded: " + err.message()};
      }
    }
  }
  if (total > 0) changed(ctx);
  return {total, ""};
}

namespace {

struct blockArgsT {
  std::string mac, key, addr;
  void JsonFields(json::Fields& f) {
    f("mac", mac);
    f("key", key);
    f("addr", addr);
  }
};

// Serves both set and clear; want_addr decides whether addr must parse or must be empty. Validate,
// Run and Detail each start from the raw arguments, so they all see the same lowered values and
// the same refusals.
errors::Result<blockArgsT> blockArgs(const json::Raw& args, bool want_addr) {
  blockArgsT a;
  if (errors::Error err = json::Unmarshal(args.view(), a, {.disallow_unknown_fields = true}); !err.ok()) {
    return proto::Errorf(proto::kEBADARGS, "%s", err.message());
  }
  a.mac = lower(a.mac);
  a.key = lower(a.key);
  if (!isMAC(a.mac)) return proto::Errorf(proto::kEBADARGS, "mac: not a hardware address");
  if (!farEnd(a.key)) return proto::Errorf(proto::kEBADARGS, "key: not a far end");
  if (want_addr && !IP::Parse(a.addr)) return proto::Errorf(proto::kEBADARGS, "addr: not an address");
  if (!want_addr && !a.addr.empty()) return proto::Errorf(proto::kEBADARGS, "addr: not wanted");
  return a;
}

struct learnArgsT {
  std::string key;
  std::vector<std::string> addrs;
  void JsonFields(json::Fields& f) {
    f("key", key);
    f("addrs", addrs);
  }
};

errors::Result<learnArgsT> learnArgs(const json::Raw& args) {
  learnArgsT a;
  if (errors::Error err = json::Unmarshal(args.view(), a, {.disallow_unknown_fields = true}); !err.ok()) {
    return proto::Errorf(proto::kEBADARGS, "%s", err.message());
  }
  a.key = lower(a.key);
  // farEnd also accepts "addr:" keys, so the prefix is tested separately.
  if (!farEnd(a.key) || a.key.rfind("name:", 0) != 0) {
    return proto::Errorf(proto::kEBADARGS, "key: not a far end known by name");
  }
  if (a.addrs.empty() || a.addrs.size() > kMaxBlockAddrs) {
    return proto::Errorf(proto::kEBADARGS, "addrs: 1 to %d addresses", static_cast<int64_t>(kMaxBlockAddrs));
  }
  for (const std::string& addr : a.addrs) {
    if (!IP::Parse(addr)) return proto::Errorf(proto::kEBADARGS, "addrs: not an address: %q", addr);
  }
  return a;
}


}  // namespace

// Each lambda holds its own shared_ptr, so the store lives as long as a registered verb does. The
// first Add that fails ends the function, and the verbs after it are not added.
errors::Error RegisterBlockVerbs(server::Registry& reg, std::shared_ptr<Blocks> store) {
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "core.block.state",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "The devices kept from a far end, and whether this machine can keep one.",
      .HighVolume = true,
      .Validate = server::osNoArgs,
      .Run = [store](const Context&, const proto::Request&) -> errors::Result<VerbResult> {
        struct answer {
          bool available;
          std::vector<Block> blocked;
          void JsonFields(json::Fields& f) {
            f("available", available);
            f("blocked", blocked);
          }
        };
        return VerbResult::Of(answer{store->Available(), store->List()});
      },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "core.block.set",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Keep a device from a far end, until it is let through.",
      .Mutates = true,
      .Validate = [](const json::Raw& args) { return blockArgs(args, true).error(); },
      .Run = [store](const Context& ctx, const proto::Request& req) -> errors::Result<VerbResult> {
        ZEVRA_ASSIGN_OR_RETURN(blockArgsT a, blockArgs(req.Args, true));
        auto [block, problem] = store->Set(ctx, a.mac, a.key, a.addr, req.Actor.User);
        // Malformed arguments have already come back as an error by this point; a refusal by the
        // store itself is sent as a declined result with its reason.
        if (!problem.empty()) return VerbResult::Declined(problem);
        struct answer {
          bool ok = true;
          Block block;
          void JsonFields(json::Fields& f) {
            f("ok", ok);
            f("block", block);
          }
        };
        return VerbResult::Of(answer{true, block});
      },
      .Detail =
          [](const json::Raw& args) {
            errors::Result<blockArgsT> a = blockArgs(args, true);
            return a.ok() ? "blocked " + a->key + " for " + a->mac : std::string();
          },
  }));
  ZEVRA_RETURN_IF_ERROR(reg.Add(Verb{
      .Name = "core.block.clear",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Let a device through to a far end again.",
      .Mutates = true,
      .Validate = [](const json::Raw& args) { return blockArgs(args, false).error(); },
      .Run = [store](const Context& ctx, const proto::Request& req) -> errors::Result<VerbResult> {
        ZEVRA_ASSIGN_OR_RETURN(blockArgsT a, blockArgs(req.Args, false));
        auto [was, problem] = store->Clear(ctx, a.mac, a.key);
        if (!problem.empty()) return VerbResult::Declined(problem);
        // Clearing a block that does not exist still answers ok, with was_blocked false.
        return VerbResult::FromMap({{"ok", true}, {"was_blocked", was}});
      },
      .Detail =
          [](const json::Raw& args) {
            errors::Result<blockArgsT> a = blockArgs(args, false);
            return a.ok() ? "let " + a->mac + " through to " + a->key : std::string();
          },
  }));
  return reg.Add(Verb{
      .Name = "core.block.learn",
      .Module = "core",
      .CoreOnly = true,
      .Summary = "Add the addresses a blocked name was given.",
      .Mutates = true,
      .HighVolume = true,
      .Validate = [](const json::Raw& args) { return learnArgs(args).error(); },
      .Run = [store](const Context& ctx, const proto::Request& req) -> errors::Result<VerbResult> {
        ZEVRA_ASSIGN_OR_RETURN(learnArgsT a, learnArgs(req.Args));
        auto [added, problem] = store->Learn(ctx, a.key, a.addrs);
        if (!problem.empty()) return VerbResult::Declined(problem);
        return VerbResult::FromMap({{"ok", true}, {"added", added}});
      },
  });
}

}  // namespace zevra::broker::ifaces

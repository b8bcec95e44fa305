// Held keys: the models the VPN module sends back carry no keys, since it
// never receives them. They come back from the stored model when the model
// is the installed tunnel, or from keys held in memory for ten minutes
// after they were made; a key a caller sends is never used.
#include "internal/base/format/format.h"
#include "internal/broker/vpn/vpn.h"

namespace zevra::broker::vpn {

namespace {
constexpr Duration kHeldFor = 10 * base::time::kMinute;
}  // namespace

wgKeys::wgKeys(std::shared_ptr<commit::CommitManager> mgr, std::function<Time()> now)
    : mgr_(std::move(mgr)), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::time::SystemClock().Now(); };
}

void wgKeys::prune() {
  const Time now = now_();
  for (auto it = held_.begin(); it != held_.end();) {
    if (now.Sub(it->second.at) > kHeldFor) {
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void wgKeys::hold(const wgconf::Config& model) {
  if (model.PublicKey.empty() || model.PrivateKey.empty()) return;
  wgHeld h;
  h.priv = model.PrivateKey;
  for (const wgconf::Peer& p : model.Peers) {
    if (!p.PresharedKey.empty()) h.psk[p.PublicKey] = p.PresharedKey;
  }
  h.at = now_();
  std::lock_guard<std::mutex> lock(mu_);
  prune();
  held_[model.PublicKey] = std::move(h);
}

bool wgKeys::fill(wgconf::Config& model) {
  std::optional<wgconf::Config> stored;
  if (mgr_ != nullptr) {
    errors::Result<wgconf::Config> s = loadWGModel(mgr_.get());
    if (s.ok()) stored = std::move(*s);
  }
  const bool installed = stored && !stored->PublicKey.empty() && stored->PublicKey == model.PublicKey &&
                         !stored->PrivateKey.empty();
  std::optional<wgHeld> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prune();
    auto it = held_.find(model.PublicKey);
    if (it != held_.end()) entry = it->second;
  }
  model.PrivateKey.clear();
  std::map<std::string, std::string> psk;
  if (installed) {
    model.PrivateKey = stored->PrivateKey;
    for (const wgconf::Peer& p : stored->Peers) {
      if (!p.PresharedKey.empty()) psk[p.PublicKey] = p.PresharedKey;
    }
  } else if (entry && !model.PublicKey.empty()) {
    model.PrivateKey = entry->priv;
    psk = entry->psk;
  }
  for (wgconf::Peer& p : model.Peers) {
    auto it = psk.find(p.PublicKey);
    p.PresharedKey = it != psk.end() ? it->second : std::string();
  }
  return !model.PrivateKey.empty();
}

errors::Result<renderedModel> renderWGRequest(std::string_view raw, wgKeys& keys) {
  std::string_view text = base::format::TrimSpace(raw);
  wgconf::Config model;
  if (text.empty() || text == "null" || !json::Unmarshal(text, model).ok()) return renderWGModel(raw);
  if (!keys.fill(model)) {
    renderedModel r;
    r.out.Problems.push_back(
        "this tunnel's key is not on the zevra: set the tunnel up, or import its configuration, again");
    r.model = std::move(model);
    return r;
  }
  ZEVRA_ASSIGN_OR_RETURN(std::string filled, json::Marshal(model));
  return renderWGModel(filled);
}

}  // namespace zevra::broker::vpn

// The fixture of the network-side tests: the household fixture with a
// stand-in network module whose answers the test sets path by path, and a
// reader of the moments stored.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/household/fixture_test.h"
#include "internal/api/household/netwatch.h"
#include "internal/testsupport/logbuffer.h"

namespace zevra::api {

class NetTest : public HouseholdTest {
 protected:
  // Starts the server with the network module "net" on and answering.
  void beginNet(const std::function<void(Config&)>& more = {}) {
    moduleManifest("net", R"(,"permissions":[{"name":"net.access","summary":"See the network."},)"
                          R"({"name":"net.write","summary":"Change the network."}])" + netManifest_);
    net_ = std::make_unique<standin::Module>(dir_.File("net.sock"), [this](http::ResponseWriter& w, http::Request& r) {
      if (netHook_ && netHook_(w, r)) return;
      std::string body;
      int status = 404;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = answers_.find(r.url.path);
        if (it != answers_.end()) {
          status = it->second.first;
          body = it->second.second;
        }
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    });
    begin([this, more](Config& c) {
      c.Logger = log_.Logger();
      if (more) more(c);
    });
    registry_->Recheck();
    modreg::State on;
    on.ID = "net";
    on.Enabled = true;
    registry_->SetStates({on});
  }

  void answer(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = {status, body};
  }

  // The paths and queries the module was asked, in order.
  std::vector<std::string> asked(const std::string& path) {
    std::vector<std::string> out;
    for (const http::Header& h : net_->seen()) {
      std::string uri = h.Get("X-Test-Path");
      if (uri.rfind(path, 0) == 0) out.push_back(uri);
    }
    return out;
  }

  // The moments stored, newest first, leaving out the sign-ins of the
  // fixture's accounts.
  std::vector<store::Moment> moments() {
    std::vector<store::Moment> out;
    for (store::Moment& m : store_->ListMomentsBefore(ctx(), 0, 100).value_or(std::vector<store::Moment>{})) {
      if (m.Kind != "signin") out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<std::string> momentTexts() {
    std::vector<std::string> out;
    for (const store::Moment& m : moments()) out.push_back(m.Text);
    return out;
  }

  // More members of the network module's manifest.
  std::string netManifest_;
  // Answers a request to the network module before the fixture's table;
  // true when it did.
  std::function<bool(http::ResponseWriter&, http::Request&)> netHook_;
  testsupport::LogBuffer log_;
  std::unique_ptr<standin::Module> net_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
};

}  // namespace zevra::api

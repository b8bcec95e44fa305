// What the unit tests of a module program's routes share: the routes over
// a stand-in broker of the test's own, called as zevra-api's module proxy
// calls them.
#pragma once

#include <memory>
#include <string>

#include "internal/broker/client.h"
#include "internal/httpx/router.h"
#include "internal/moduleframe/moduleframe.h"
#include "internal/testsupport/recorder.h"
#include "internal/testsupport/standin_broker.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::moduleframe {

class RoutesFixture {
 public:
  RoutesFixture() {
    env.logger = base::log::Logger("", [this](std::string_view line) { logged.append(line); });
    env.broker = client.get();
  }
  // Without a broker client, as a module started without -broker.
  void noBroker() { env.broker = nullptr; }

  testsupport::Recorder get(const std::string& target, const std::string& grants) {
    return testsupport::Serve(router, "GET", target, grants);
  }
  testsupport::Recorder post(const std::string& target, const std::string& grants, const std::string& body) {
    return testsupport::Serve(router, "POST", target, grants, &body);
  }

  testsupport::TempDir dir{"modroutes"};
  testsupport::StandinBroker broker{dir.File("broker.sock")};
  std::unique_ptr<broker::Client> client = broker::NewClient(dir.File("broker.sock"), 5 * base::time::kSecond);
  Env env;
  httpx::Router router;
  std::string logged;
};

}  // namespace zevra::moduleframe

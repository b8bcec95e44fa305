// Arbitrary answers of an ACME server, one for each request the client
// makes (see fuzz/scripted.h for the script's form), through the account's
// registration and an order for a name: nothing may crash or hang; every
// record the client asks the DNS solver to publish is taken down again,
// whatever the server answered; and a chain it gives back begins with a
// certificate.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz/scripted.h"
#include "internal/acme/acme.h"
#include "internal/base/context/context.h"

namespace {

namespace acme = zevra::acme;
using zevra::base::errors::Error;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Keeps the records published and not yet taken down.
struct Records : acme::Solver {
  std::map<std::string, int> up;
  bool refuse = false;
  Error Present(const acme::Context&, const std::string& name, const std::string& value) override {
    if (refuse) return Error::New("the provider refused");
    up[name + " " + value]++;
    return Error();
  }
  Error CleanUp(const acme::Context&, const std::string& name, const std::string& value) override {
    auto it = up.find(name + " " + value);
    if (it != up.end() && --it->second == 0) up.erase(it);
    return Error();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zevra::fuzz::Scripted& peer = *new zevra::fuzz::Scripted;
  static const zevra::base::crypto::PrivateKey account = *acme::NewKey();
  static const zevra::base::crypto::PrivateKey cert_key = *acme::NewKey();
  const std::string script(reinterpret_cast<const char*>(data), size);
  peer.Play(script);

  acme::Client client;
  client.Directory = "http://acme.test/directory";
  client.Key = account;
  client.HTTP = &peer.client;
  client.Poll = zevra::base::time::kMicrosecond;
  Records records;
  records.refuse = size > 0 && data[size - 1] == '!';
  const auto ctx = zevra::base::context::Background();
  if (!client.Register(ctx, "ann@example.net").ok()) return 0;
  if (client.AccountURL().empty()) Fail("an account without its address", script);
  auto chain = client.Obtain(ctx, "home.example.net", cert_key, records);
  if (!records.up.empty()) Fail("a challenge record left published", records.up.begin()->first);
  if (chain.ok() && chain->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    Fail("a chain without a certificate", *chain);
  }
  return 0;
}

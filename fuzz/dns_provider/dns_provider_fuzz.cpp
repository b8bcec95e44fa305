// Arbitrary answers of the DNS provider's API, one for each request (see
// fuzz/scripted.h for the script's form), while a challenge record is
// published, seen or not, and taken down: nothing may crash or hang; the
// API token goes only to the API's own host, in the Authorization header,
// and into no error; a record is taken down at most once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/scripted.h"
#include "internal/acme/cloudflare.h"
#include "internal/base/context/context.h"

namespace {

namespace acme = zevra::acme;
using zevra::base::errors::Error;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

const std::string kToken = "cf-token-Zq8x2Lw9";

// The peer's own words may hold the token (it was sent it): only text of
// a script without it shows where this side puts the token.
bool echoed = false;

void CheckError(const Error& err) {
  if (!echoed && !err.ok() && err.message().find(kToken) != std::string::npos) Fail("the token in an error", err.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zevra::fuzz::Scripted& peer = *new zevra::fuzz::Scripted;
  const std::string script(reinterpret_cast<const char*>(data), size);
  peer.Play(script);
  echoed = script.find(kToken) != std::string::npos;

  acme::Cloudflare cf;
  cf.Token = kToken;
  cf.API = "http://api.test/client/v4";
  cf.HTTP = &peer.client;
  // Whether the resolvers show the record: the script's last byte says.
  const bool visible = size == 0 || data[size - 1] != '!';
  cf.Visible = [visible](const acme::Context&, const std::string&, const std::string&) {
    return visible ? Error() : Error::New("not seen");
  };
  const auto ctx = zevra::base::context::Background();
  const std::string name = "_acme-challenge.home.example.net";
  const std::string value = "dGhlIGNoYWxsZW5nZSB2YWx1ZQ";
  CheckError(cf.Present(ctx, name, value));
  CheckError(cf.CleanUp(ctx, name, value));
  CheckError(cf.CleanUp(ctx, name, value));

  int deletes = 0;
  for (const auto& r : peer.Requests()) {
    if (r.authorization.find(kToken) != std::string::npos && r.dialed != "api.test:80") {
      Fail("the token sent to another host", r.dialed);
    }
    if (!echoed && (r.target.find(kToken) != std::string::npos || r.body.find(kToken) != std::string::npos)) {
      Fail("the token outside the Authorization header", r.target);
    }
    if (r.method == "DELETE") deletes++;
  }
  if (deletes > 1) Fail("a record taken down twice", script);
  return 0;
}

// The four verbs through which zevra-api names the machine and asks for
// its certificate. All are core-only: the token they carry opens the
// administrator's DNS zone.
#include <re2/re2.h>

#include "internal/broker/certs/certs.h"
#include "internal/broker/proto/proto.h"

namespace zevra::broker::certs {

namespace {

using server::TypedVerb;
using server::VerbResult;
namespace json = base::json;

// The arguments of "core.cert.set", checked when they are bound and again
// when the verb runs.
struct certSet {
  // The name is not checked here: Set judges it and declines it with a problem, while a bad e-mail
  // or token is an EBADARGS failure.
  std::string name, email, token;
  void JsonFields(json::Fields& f) {
    f("name", name);
    f("email", email);
    f("token", token);
  }
  Error Problem() const { return certSetArgs(*this); }
  static Error certSetArgs(const certSet& a) {
    static const RE2 kEmail(R"([^@\s]+@[^@\s]+\.[^@\s]+)");
    if (!a.email.empty() && !RE2::FullMatch(a.email, kEmail)) {
      return proto::Errorf(proto::kEBADARGS, "email: not an address");
    }
    // An empty token passes, because Set then falls back on the one kept from before. Line breaks
    // must be refused, as the token is stored as a single line in its file.
    if (a.token.size() > 200 || a.token.find_first_of(" \t\r\n") != std::string::npos) {
      return proto::Errorf(proto::kEBADARGS, "token: not a Cloudflare API token");
    }
    return Error();
  }
};

struct none {
  void JsonFields(json::Fields&) {}
};

// Set, Renew and Remove return an empty string for success and otherwise a sentence for the
// administrator. That sentence becomes a declined reply, {"ok":false,"problem":...}, and not an
// error of the call.
VerbResult answer(const std::string& problem) {
  if (!problem.empty()) return VerbResult::Declined(problem);
  VerbResult::Map m;
  m["ok"] = true;
  return VerbResult::FromMap(std::move(m));
}

}  // namespace

// The verbs keep a reference to certs, so it must outlive any call made through the registry. The
// first Add that fails ends the registration, and the verbs added before it stay.
Error RegisterCertVerbs(server::Registry& reg, Certs& certs, const std::string& state_dir,
                        const std::string& cert_dir) {
  const std::vector<server::UnveilPath> needs = {{state_dir, "rwc"}, {cert_dir, "rwc"}};
  server::Verb state{.Name = "core.cert.state",
                     .Module = "core",
                     .CoreOnly = true,
                     .Summary = "The zevra's own name, and its certificate from Let's Encrypt.",
                     .Needs = needs};
  state.Run = [&certs](const Context&, const proto::Request&) -> Result<VerbResult> {
    return VerbResult::FromMap(certs.State());
  };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(state)));

  ZEVRA_RETURN_IF_ERROR(reg.Add(TypedVerb<certSet>(
      {.Name = "core.cert.set",
       .Module = "core",
       .CoreOnly = true,
       .Summary = "Give the zevra a name, and ask Let's Encrypt for its certificate.",
       .Mutates = true,
       .Sensitive = true,
       .Needs = needs},
      {.Run = [&certs](const Context& ctx, const certSet& a, const proto::Request&) -> Result<VerbResult> {
         // Set returns once the issuance is started, so the caller does not wait for the
         // authority; its outcome is read later through core.cert.state.
         ZEVRA_RETURN_IF_ERROR(certSet::certSetArgs(a));
         return answer(certs.Set(ctx, a.name, a.email, a.token));
       },
       .Detail = [](const certSet& a) { return "named the zevra " + a.name + " and asked for its certificate"; },
       .Strict = true})));

  server::Verb renew{.Name = "core.cert.renew",
                     .Module = "core",
                     .CoreOnly = true,
                     .Summary = "Ask Let's Encrypt for the zevra's certificate again now.",
                     .Mutates = true,
                     .Needs = needs};
  // Arguments such as {"x": 1} are refused before Run; none at all, or an empty object, is
  // accepted.
  renew.Validate = server::osNoArgs;
  // The name is looked for in the public state first, so that a machine without one gets a plain
  // answer. A missing entry, one that is not a string and an empty one all count as no name.
  renew.Run = [&certs](const Context&, const proto::Request&) -> Result<VerbResult> {
    const VerbResult::Map st = certs.State();
    const auto it = st.find("name");
    if (it == st.end() || !it->second.is_string() || it->second.as_string().empty()) {
      return VerbResult::Declined("the zevra has no name to renew");
    }
    // The text given to Renew is the reason for the attempt, not a name.
    return answer(certs.Renew("asked for again"));
  };
  renew.Detail = [](const json::Raw&) { return std::string("asked for the zevra's certificate again"); };
  ZEVRA_RETURN_IF_ERROR(reg.Add(std::move(renew)));

  server::Verb remove{.Name = "core.cert.remove",
                      .Module = "core",
                      .CoreOnly = true,
                      .Summary = "Take the zevra's name and its certificate away.",
                      .Mutates = true,
                      .Needs = needs};
  remove.Validate = server::osNoArgs;
  // Needs no name, unlike renew: with nothing to remove it still answers ok. It is declined while
  // an issuance is under way.
  remove.Run = [&certs](const Context&, const proto::Request&) -> Result<VerbResult> {
    return answer(certs.Remove());
  };
  remove.Detail = [](const json::Raw&) { return std::string("took the zevra's name and certificate away"); };
  return reg.Add(std::move(remove));
}

}  // namespace zevra::broker::certs

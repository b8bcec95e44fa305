// Runs one verb of a registry as the verb server would, for the tests of a
// verb family: the arguments bound (a bad argument is the failure), the run
// under a background context, the result as the caller reads it.
#pragma once

#include <string>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/json.h"
#include "internal/base/json/value.h"
#include "internal/broker/proto/proto.h"
#include "internal/broker/server/registry.h"

namespace zevra::testsupport {

inline base::errors::Result<base::json::Value> CallVerb(const broker::server::Registry& reg,
                                                        const std::string& verb_name, const std::string& args,
                                                        const std::string& user = "alice") {
  const broker::server::Verb* verb = reg.Lookup(verb_name);
  if (verb == nullptr) return base::errors::New("no verb " + verb_name);
  base::json::Raw raw(args);
  base::errors::Result<broker::server::BoundCall> bound = verb->Bind(raw);
  if (!bound.ok()) return bound.error();
  broker::proto::Request req;
  req.Verb = verb->Name;
  req.Args = raw;
  req.Actor.User = user;
  ZEVRA_ASSIGN_OR_RETURN(broker::server::VerbResult r, bound->Run(base::context::Background(), req));
  ZEVRA_ASSIGN_OR_RETURN(base::json::Raw text, r.Encode());
  return base::json::Decode<base::json::Value>(text.view());
}

}  // namespace zevra::testsupport

// The household area's handlers, defined across the files of the area and
// mounted together by householdRoutes (household.cpp).
#pragma once

#include <string>

#include "internal/api/server.h"

namespace zevra::api {

// The activity feed (activity.cpp).
void handleActivity(Server& s, http::ResponseWriter& w, http::Request& r);
// The page a moment opens: its stored link, else one worked out from its
// kind and source.
std::string momentLink(const store::Moment& m);

// The DNS blocklists (blocklists.cpp).
void handleBlocklists(Server& s, http::ResponseWriter& w, http::Request& r);
void handleAddBlocklist(Server& s, http::ResponseWriter& w, http::Request& r);
void handleRefreshBlocklists(Server& s, http::ResponseWriter& w, http::Request& r);
void handleBlocklistAction(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace zevra::api

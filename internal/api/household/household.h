// The household area's handlers, defined across the files of the area and
// mounted together by householdRoutes (household.cpp).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server.h"
#include "internal/httpx/router.h"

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
// The list id a display name gives, or "" when it has no letter or digit.
std::string slugFor(std::string_view name);
// slug, or the first of slug-2, slug-3, ... that is not taken, cut so that
// it stays a list id; never "refresh".
std::string uniqueListID(const std::string& slug, const std::set<std::string>& taken);
// The sentence recorded when a downloaded list could not be saved in dir.
std::string storeErr(const std::string& dir, const Error& err);
// The ids of the lists that are on and untried or last tried a day ago.
std::vector<std::string> blocklistsDue(const std::vector<store::Blocklist>& lists, Time now);

// The household page, its actions, the pauses and the people
// (page.cpp and the files beside it).
void householdPageRoutes(httpx::Router& mux, Server& s);

}  // namespace zevra::api

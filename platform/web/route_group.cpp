/*
 * Collects routes for later mounting. `get` and `post` pass through `route`, which merges the
 * group's name, guards and cross-site rule into each entry, so a stored route needs nothing more
 * from its group. `limit_body` then changes an entry that is already stored.
 */
#include "platform/web/route_group.h"

#include <algorithm>
#include <stdexcept>

namespace tavrinox::web {

RouteGroup::RouteGroup(std::string name, std::vector<Guard> guards, CrossSite cross_site)
    : name_(std::move(name))
    , guards_(std::move(guards))
    , cross_site_(cross_site)
{
}

void RouteGroup::get(std::string pattern, const std::string& name, Handler handler, const std::vector<Guard>& guards,
                     std::optional<CrossSite> cross_site)
{
    route({"GET"}, std::move(pattern), name, std::move(handler), guards, cross_site);
}

void RouteGroup::post(std::string pattern, const std::string& name, Handler handler, const std::vector<Guard>& guards,
                      std::optional<CrossSite> cross_site)
{
    route({"POST"}, std::move(pattern), name, std::move(handler), guards, cross_site);
}

void RouteGroup::route(std::vector<std::string> methods, std::string pattern, const std::string& name, Handler handler,
                       const std::vector<Guard>& guards, std::optional<CrossSite> cross_site)
{
    // Starts from a copy, so the route's own guards run after the group's and do not leak into
    // other routes.
    std::vector<Guard> all_guards = guards_;
    all_guards.insert(all_guards.end(), guards.begin(), guards.end());
    routes_.push_back({std::move(methods), std::move(pattern), name_ + '.' + name, std::move(all_guards),
                       std::move(handler), cross_site.value_or(cross_site_)});
}

void RouteGroup::limit_body(const std::string& name, std::uint64_t max_size)
{
    // Routes are stored under their full endpoint: "list" in the group "users" is found as
    // "users.list". If several routes share a name, the limit goes to the one added first.
    const std::string endpoint = name_ + '.' + name;
    const auto route = std::ranges::find(routes_, endpoint, &Route::endpoint);
    if (route == routes_.end())
        throw std::logic_error("limit_body needs a route of that name: " + endpoint);
    route->max_body_size = max_size;
}

} // namespace tavrinox::web

#include "platform/web/route_group.h"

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
    std::vector<Guard> all_guards = guards_;
    all_guards.insert(all_guards.end(), guards.begin(), guards.end());
    routes_.push_back({std::move(methods), std::move(pattern), name_ + '.' + name, std::move(all_guards),
                       std::move(handler), cross_site.value_or(cross_site_)});
}

} // namespace tavrinox::web

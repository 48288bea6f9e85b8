#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/cross_site.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace tavrinox::web {

// A plain blocking function. Many run at once, on different threads.
using Handler = std::function<Response(Request&)>;
// Runs before the handler. Returns nothing to let the request pass, or the answer that refuses it.
using Guard = std::function<std::optional<Response>(Request&)>;

struct Route {
    std::vector<std::string> methods;
    std::string pattern;
    std::string endpoint;
    std::vector<Guard> guards;
    Handler handler;
    // The router refuses what this does not accept from other sites before any guard runs.
    CrossSite cross_site = CrossSite::refuse_changes;
    // The largest body the route takes. Without one the router's default applies.
    std::optional<std::uint64_t> max_body_size{};
};

// Routes that are mounted together. The endpoint of a route is "<group name>.<route name>".
//
// A pattern is made of whole segments: literal text, `<name>` (one segment), `<int:name>` (digits) and,
// at the end, `<path:name>` (the rest). One that ends in "/" is also reached, by redirect, without it.
// The group's guards run first, then the route's, each in their order. GET includes HEAD.
// A route takes the group's rule for other sites unless it names its own. A body is limited to the router's default
// unless the route names a limit of its own.
class RouteGroup {
public:
    explicit RouteGroup(std::string name, std::vector<Guard> guards = {},
                        CrossSite cross_site = CrossSite::refuse_changes);

    void get(std::string pattern, const std::string& name, Handler handler, const std::vector<Guard>& guards = {},
             std::optional<CrossSite> cross_site = std::nullopt);
    void post(std::string pattern, const std::string& name, Handler handler, const std::vector<Guard>& guards = {},
              std::optional<CrossSite> cross_site = std::nullopt);
    void route(std::vector<std::string> methods, std::string pattern, const std::string& name, Handler handler,
               const std::vector<Guard>& guards = {}, std::optional<CrossSite> cross_site = std::nullopt);
    // Sets the largest body that the route `name`, added before, takes. It holds only for a caller who passes
    // the route's guards and whom they name; a stranger may send only Router::stranger_max_body_size.
    void limit_body(const std::string& name, std::uint64_t max_size);

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::string name_;
    std::vector<Guard> guards_;
    CrossSite cross_site_;
    std::vector<Route> routes_;
};

} // namespace tavrinox::web

// What a route accepts from other sites. A browser sends its cookies with a request that another site's page makes,
// so a request that carries cookies and can change something must come from this server's own pages.
#pragma once

#include <optional>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace tavrinox::web {

enum class CrossSite {
    // Every method but GET and HEAD is refused from another site.
    refuse_changes,
    // GET and HEAD as well, for a GET that changes something, such as a link that deletes.
    refuse_all,
    // Like refuse_changes, but also for a request without cookies: a login form that another site's page posts
    // would log the browser in under an account of that site's choosing.
    refuse_changes_without_cookies_too,
    // For what the practice software sends or opens, which proves itself otherwise.
    allow,
};

// 403 for a request with cookies (or, under refuse_changes_without_cookies_too, any request) that `rule` refuses: one
// whose Origin is another origin than this server's ("null" included) or, lacking an Origin, whose Referer names
// another origin; for a GET this holds under refuse_all alone, which also refuses one whose Sec-Fetch-Site is
// "cross-site". A request without any of
// these headers passes, as curl and the practice software send it. Nothing for a request that passes.
std::optional<Response> refuse_cross_site(const Request& request, CrossSite rule);

} // namespace tavrinox::web

/*
 * Decides whether a request that a browser may have sent for another site's page is refused. The
 * rule and the cookies settle first whether the request needs a look; then Origin, Sec-Fetch-Site
 * and Referer are weighed in that order, and a foreign one yields a 403.
 */
#include "platform/web/cross_site.h"

#include "platform/text/strings.h"
#include "platform/web/http_error.h"

namespace tavrinox::web {
namespace {

// "scheme://host[:port]" of an absolute URL, lower-cased; empty for anything else.
std::string origin_of(std::string_view url)
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return {};
    // The search starts behind "://", so that its slashes do not end the authority; without a path
    // the whole URL is taken.
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    return text::ascii_lower(url.substr(0, authority_end));
}

bool is_another_origin(const Request& request, std::string_view url)
{
    const std::string origin = origin_of(url);
    // An origin that cannot be read, such as "null", counts as foreign.
    return origin.empty() || origin != text::ascii_lower(request.origin());
}

bool comes_from_another_site(const Request& request, CrossSite rule)
{
    const bool changes = request.method() != "GET" && request.method() != "HEAD";
    if (!changes && rule != CrossSite::refuse_all)
        return false;
    // A page of another site may make its GET carry "Origin: null", and nothing else that tells its site.
    if (const auto origin = request.header("Origin"))
        return is_another_origin(request, *origin);
    if (!changes && request.header("Sec-Fetch-Site") == "cross-site")
        return true;
    const auto referer = request.header("Referer");
    return referer && !referer->empty() && is_another_origin(request, *referer);
}

} // namespace

std::optional<Response> refuse_cross_site(const Request& request, CrossSite rule)
{
    if (rule == CrossSite::allow)
        return std::nullopt;
    if (!request.header("Cookie") && rule != CrossSite::refuse_changes_without_cookies_too)
        return std::nullopt;
    if (comes_from_another_site(request, rule))
        return error_response(403);
    return std::nullopt;
}

} // namespace tavrinox::web

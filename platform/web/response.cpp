/*
 * Builds the usual kinds of response and manages their cookies. The JSON, HTML and text helpers
 * differ only in content type and share `make_response`; `error_response` composes a small page
 * and passes it through `html_response`. A redirect has a Location header and no body.
 */
#include "platform/web/response.h"

#include <fmt/format.h>

#include "platform/text/strings.h"

namespace tavrinox::web {

namespace {

Response make_response(int status, std::string content_type, std::string body)
{
    return {status, {{"Content-Type", std::move(content_type)}}, {}, os::Blob(std::move(body))};
}

} // namespace

void Response::set_cookie(std::string name, std::string value, std::optional<std::chrono::seconds> max_age)
{
    // Replaces an earlier cookie of the same name, so each name is set at most once. This has to
    // happen before `name` is moved from.
    std::erase_if(cookies, [&](const Cookie& cookie) { return cookie.name == name; });
    cookies.push_back({std::move(name), std::move(value), max_age});
}

void Response::delete_cookie(std::string name)
{
    // A maximum age of zero makes the browser discard its cookie at once.
    set_cookie(std::move(name), "", std::chrono::seconds(0));
}

std::string Response::mime_type() const
{
    return parse_parameterized(headers.get("Content-Type").value_or("")).value;
}

Response json_response(const Json& value, int status)
{
    return make_response(status, "application/json", text::dump_json(value));
}

Response html_response(std::string html, int status)
{
    return make_response(status, "text/html; charset=utf-8", std::move(html));
}

Response text_response(std::string text, int status)
{
    return make_response(status, "text/plain; charset=utf-8", std::move(text));
}

Response redirect(std::string location, int status)
{
    return {status, {{"Location", std::move(location)}}, {}, {}};
}

Response error_response(int status, std::string_view description)
{
    const std::string_view reason = reason_phrase(status);
    std::string page = fmt::format("<!doctype html>\n<title>{0} {1}</title>\n<h1>{1}</h1>\n", status, reason);
    // A description that merely repeats the reason would print the heading twice. Other text is
    // escaped, since it may contain markup.
    if (!description.empty() && description != reason)
        page += fmt::format("<p>{}</p>\n", text::escape_html(description));
    return html_response(std::move(page), status);
}

} // namespace tavrinox::web

/*
 * Breaks a request target into path and query when the request is built, and answers questions
 * about headers, cookies, body and route parameters afterwards. The form is parsed only when first
 * asked for and then kept, while JSON is parsed anew on each call. `router()` and `url_for` work
 * only once a router has been set, and `subrequest` derives a new request from this one.
 */
#include "platform/web/request.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "platform/web/router.h"

namespace tavrinox::web {

namespace {

std::string path_and_query_of(std::string_view url)
{
    url = url.substr(0, url.find('#'));
    const auto authority = url.find("://");
    if (authority != std::string_view::npos && authority < url.find_first_of("/?"))
        url.remove_prefix(std::min(url.size(), url.find_first_of("/?", authority + 3)));
    return url.starts_with('/') ? std::string(url) : '/' + std::string(url);
}

} // namespace

Request::Request(std::string method, std::string_view target, const Headers& headers, os::Blob body, Peer peer)
    : method_(std::move(method))
    , target_(text::to_valid_utf8(path_and_query_of(target)))
    , path_(text::to_valid_utf8(text::percent_decode(std::string_view(target_).substr(0, target_.find('?')))))
    , args_(parse_query(query_string()))
    , body_(std::move(body))
    , peer_(std::move(peer))
{
    for (const auto& [name, value] : headers)
        headers_.add(name, text::to_valid_utf8(value));
}

std::string_view Request::query_string() const
{
    const auto mark = target_.find('?');
    return mark == std::string::npos ? std::string_view() : std::string_view(target_).substr(mark + 1);
}

std::string Request::host() const
{
    return header("Host").value_or("localhost");
}

std::optional<std::string> Request::cookie(std::string_view name) const
{
    for (const std::string& line : headers_.get_all("Cookie")) {
        if (auto value = parse_cookies(line).get(name))
            return value;
    }
    return std::nullopt;
}

const Form& Request::parsed_form() const
{
    // If `parse_form` throws, `form_` stays empty and the next call parses again.
    if (!form_)
        form_ = parse_form(header("Content-Type").value_or(""), body_);
    return *form_;
}

const UploadedFile* Request::file(std::string_view field) const
{
    // The pointer returned leads into the kept form, so it is valid only as long as this request.
    const auto found = std::ranges::find(files(), field, &UploadedFile::field);
    return found == files().end() ? nullptr : &*found;
}

bool Request::is_json() const
{
    const std::string type = parse_parameterized(header("Content-Type").value_or("")).value;
    return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

Json Request::json() const
{
    if (!is_json())
        throw HttpError(415, "The content type of the request is not application/json.");
    // Checked before `read()` brings the whole body into memory.
    if (body_.size() > max_parsed_body_size)
        throw HttpError(413);
    if (auto value = text::try_parse_json(body_.read()))
        return *std::move(value);
    throw HttpError(400, "The body of the request is not valid JSON.");
}

Json Request::json_or_null() const
{
    try {
        return json();
    } catch (const HttpError&) {
        return nullptr;
    }
}

std::string Request::param(std::string_view name) const
{
    if (auto value = params_.get(name))
        return *std::move(value);
    throw ValueError(fmt::format("The route {} has no parameter '{}'", endpoint_, name));
}

std::int64_t Request::int_param(std::string_view name) const
{
    // Meant for `<int:name>`: matching has already refused whatever is not a number or does not
    // fit in 64 bits, so `stoll` does not throw for those.
    return std::stoll(param(name));
}

const Router& Request::router() const
{
    if (!router_)
        throw RuntimeError("The request has not been dispatched");
    return *router_;
}

std::string Request::url_for(std::string_view endpoint, const Fields& values) const
{
    return router().url_for(endpoint, values);
}

Request Request::subrequest(std::string_view url) const
{
    // Only Host and the cookies are carried over, not headers that describe this request's body.
    // The answer promise is not copied either, so `promise_answer()` is true in the subrequest.
    Headers headers{{"Host", host()}};
    for (std::string& line : headers_.get_all("Cookie"))
        headers.add("Cookie", std::move(line));
    Request request("GET", url, headers, {}, peer_);
    request.session_ = session_;
    request.is_subrequest_ = true;
    return request;
}

} // namespace tavrinox::web

/*
 * Maps status codes to their reason phrases and gives an HttpError a text when it is thrown
 * without one. HttpError(404) carries "Not Found"; a status that the table lacks, such as 418,
 * carries "Unknown".
 */
#include "platform/web/http_error.h"

#include <map>

namespace tavrinox::web {

std::string_view reason_phrase(int status)
{
    // Built at the first call and kept; the views point at literals, so a returned phrase stays
    // valid.
    static const std::map<int, std::string_view> phrases{
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {302, "Found"},
        {304, "Not Modified"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {422, "Unprocessable Content"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    const auto found = phrases.find(status);
    return found == phrases.end() ? "Unknown" : found->second;
}

// The base is initialized first, so the phrase is looked up from the parameter, not from
// `status_`.
HttpError::HttpError(int status, const std::string& description)
    : std::runtime_error(description.empty() ? std::string(reason_phrase(status)) : description)
    , status_(status)
{
}

} // namespace tavrinox::web

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/blob.h"
#include "platform/text/json.h"
#include "platform/web/fields.h"
#include "platform/web/http_error.h"

namespace tavrinox::web {

// Every cookie is for the whole site, HttpOnly and SameSite=Lax; the server adds Secure under TLS.
struct Cookie {
    std::string name;
    std::string value; // Cookie-safe text, as `sign` makes it.
    std::optional<std::chrono::seconds> max_age; // Without one it lasts until the browser closes.
};

// The server adds Content-Length and Date, and leaves the body out when answering HEAD.
struct Response {
    int status = 200;
    Headers headers;
    std::vector<Cookie> cookies;
    os::Blob body;

    void set_cookie(std::string name, std::string value, std::optional<std::chrono::seconds> max_age = {});
    void delete_cookie(std::string name);
    // The media type without its parameters, in lower case.
    std::string mime_type() const;
};

Response json_response(const Json& value, int status = 200);
Response html_response(std::string html, int status = 200);
Response text_response(std::string text, int status = 200);
Response redirect(std::string location, int status = 302);
// The standard error page, as throwing HttpError gives it.
Response error_response(int status, std::string_view description = {});

} // namespace tavrinox::web

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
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

// Takes a body that is made while it is sent. Each write returns once the client has taken the bytes, so the body
// is never held whole. A write throws ClientGone when the connection has ended.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual void write(std::string_view bytes) = 0;
};

// Thrown by BodyStream::write.
struct ClientGone : std::runtime_error {
    ClientGone()
        : std::runtime_error("the client has gone")
    {
    }
};

// Writes a whole body to the stream. It runs on the handler's thread once the handler has returned, while the
// request still lives. Whatever it throws after its first write ends the connection without the body's end, so
// that the client sees a failed transfer, never a complete-looking one; before that, the client gets an error.
using StreamedBody = std::function<void(BodyStream&)>;

// The server adds Content-Length and Date, and leaves the body out when answering HEAD. With `stream`, the body
// is sent in chunks as it is made, and `body` is not used.
struct Response {
    int status = 200;
    Headers headers;
    std::vector<Cookie> cookies;
    os::Blob body;
    StreamedBody stream{};
    // The answer leaves no sooner than this after it was made, which slows down whoever waits for it; no worker
    // waits meanwhile. Not for a streamed body.
    std::chrono::milliseconds hold_back{};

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

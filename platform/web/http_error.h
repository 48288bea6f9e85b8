#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrinox::web {

// "Not Found" for 404, and so on.
std::string_view reason_phrase(int status);

// Thrown from a guard or handler, ends the request with the standard error page for `status`.
class HttpError : public std::runtime_error {
public:
    // `description` is shown to the client; it defaults to the reason phrase.
    explicit HttpError(int status, const std::string& description = {});

    int status() const { return status_; }

private:
    int status_;
};

} // namespace tavrinox::web

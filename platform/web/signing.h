#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrinox::web {

// Packs any bytes, the time and an HMAC into a text that is safe as a cookie value. It is not encrypted.
// A value signed for one `purpose` (the cookie's name, say) is worthless for another.
std::string sign(std::string_view key, std::string_view purpose, std::string_view payload,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The payload, if `value` was made by `sign` with this key and purpose at most `max_age` ago.
std::optional<std::string> verify(std::string_view key, std::string_view purpose, std::string_view value,
                                  std::chrono::seconds max_age);

} // namespace tavrinox::web

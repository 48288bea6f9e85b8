/*
 * Signs a payload together with the time under an HMAC-SHA-256, and when reading it back
 * recomputes that signature before it looks at the time or decodes the payload.
 */
#include "platform/web/signing.h"

#include <fmt/format.h>

#include "platform/crypto/digest.h"
#include "platform/text/encoding.h"

namespace tavrinox::web {

namespace {

std::string signature_of(std::string_view key, std::string_view purpose, std::string_view message)
{
    // The newline marks where the purpose ends; without it "ab" with "c" and "a" with "bc" would
    // get the same signature.
    return text::to_base64_url(crypto::hmac_sha256(key, fmt::format("{}\n{}", purpose, message)));
}

std::int64_t unix_time(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

} // namespace

// The value reads "<payload>.<seconds since 1970>.<signature>".
std::string sign(std::string_view key, std::string_view purpose, std::string_view payload,
                 std::chrono::system_clock::time_point now)
{
    const std::string message = fmt::format("{}.{}", text::to_base64_url(payload), unix_time(now));
    return message + '.' + signature_of(key, purpose, message);
}

std::optional<std::string> verify(std::string_view key, std::string_view purpose, std::string_view value,
                                  std::chrono::seconds max_age)
{
    // For "eHl6.1000.S" the dots are at 4 and 9: the signature covers "eHl6.1000", and the time is
    // the 4 characters from 5 on. Without any dot both searches give npos, which counts as equal
    // too.
    const auto first_dot = value.find('.');
    const auto last_dot = value.rfind('.');
    // With an empty key anybody could sign.
    if (key.empty() || first_dot == last_dot)
        return std::nullopt;
    if (!crypto::equals_in_constant_time(value.substr(last_dot + 1),
                                         signature_of(key, purpose, value.substr(0, last_dot))))
        return std::nullopt;

    const std::int64_t signed_at = std::stoll(std::string(value.substr(first_dot + 1, last_dot - first_dot - 1)));
    // With a max_age of 60, a value signed at 1000 still passes at 1060 and fails at 1061.
    if (unix_time(std::chrono::system_clock::now()) - signed_at > max_age.count())
        return std::nullopt;
    return text::from_base64(value.substr(0, first_dot));
}

} // namespace tavrinox::web

// Cryptographically secure random values. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrinox::crypto {

std::string random_bytes(std::size_t count);

// Uniform in [0, bound); `bound` is at least 1.
std::size_t random_below(std::size_t bound);

std::string random_text(std::size_t length, std::string_view alphabet);

// `byte_count` random bytes in URL-safe Base64 without padding.
std::string random_token(std::size_t byte_count);

// Version 4, in lower case with hyphens.
std::string random_uuid();

} // namespace tavrinox::crypto

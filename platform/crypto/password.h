// Password hashes of the form "method$salt$digest". Thread-safe. A hash takes 32 MiB and anybody can ask for one by
// trying to log in, so only a few are computed at once and further callers wait.
#pragma once

#include <string>
#include <string_view>

namespace tavrinox::crypto {

// With scrypt and a fresh salt.
std::string hash_password(std::string_view password);

// Knows scrypt and pbkdf2. Throws ValueError for another method or unreadable parameters.
bool verify_password(std::string_view stored_hash, std::string_view password);

} // namespace tavrinox::crypto

// Digests and key derivation. Results are raw bytes unless the name says otherwise; text::to_hex spells them out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/blob.h"

namespace tavrinox::crypto {

// A digest that is fed piece by piece.
class Digest {
public:
    // "sha1", "sha256", "md5" and the like. Throws ValueError for an unknown name.
    explicit Digest(const std::string& algorithm);
    ~Digest();

    Digest& update(std::string_view bytes);
    Digest& update(const os::Blob& content);
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha1(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);

// Takes the same time wherever two secrets of one length differ.
bool equals_in_constant_time(std::string_view left, std::string_view right);

// 64 bytes. Throws RuntimeError for parameters that scrypt refuses or that need more than 1 GiB.
std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r, std::uint64_t p);

// As many bytes as the algorithm's digest has.
std::string pbkdf2(const std::string& algorithm, std::string_view password, std::string_view salt, int iterations);

// The first 16 of `bytes` as a UUID of the given version, in lower case with hyphens.
std::string format_uuid(std::string bytes, int version);

} // namespace tavrinox::crypto

#include "platform/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/openssl_support.h"
#include "platform/errors.h"
#include "platform/text/encoding.h"

namespace tavrinox::crypto {
namespace {

const EVP_MD* algorithm_named(const std::string& name)
{
    const EVP_MD* algorithm = EVP_get_digestbyname(name.c_str());
    if (!algorithm)
        throw ValueError("Unbekanntes Hash-Verfahren: " + name);
    return algorithm;
}

} // namespace

struct Digest::State {
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> context{check(EVP_MD_CTX_new())};
};

Digest::Digest(const std::string& algorithm)
    : state_(std::make_unique<State>())
{
    check(EVP_DigestInit_ex(state_->context.get(), algorithm_named(algorithm), nullptr));
}

Digest::~Digest() = default;

Digest& Digest::update(std::string_view bytes)
{
    check(EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()));
    return *this;
}

Digest& Digest::update(const os::Blob& content)
{
    std::string buffer(64 * 1024, '\0');
    for (std::uint64_t offset = 0; offset < content.size(); offset += buffer.size())
        update(std::string_view(buffer.data(), content.read_at(offset, buffer)));
    return *this;
}

std::string Digest::finish()
{
    char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    check(EVP_DigestFinal_ex(state_->context.get(), as_bytes(digest), &size));
    return {digest, size};
}

std::string sha1(std::string_view bytes)
{
    return Digest("sha1").update(bytes).finish();
}

std::string sha256(std::string_view bytes)
{
    return Digest("sha256").update(bytes).finish();
}

std::string sha256_hex(std::string_view bytes)
{
    return text::to_hex(sha256(bytes));
}

std::string hmac_sha256(std::string_view key, std::string_view message)
{
    std::string digest(32, '\0');
    check(HMAC(EVP_sha256(), key.empty() ? "" : key.data(), static_cast<int>(key.size()), as_bytes(message.data()),
               message.size(), as_bytes(digest.data()), nullptr));
    return digest;
}

bool equals_in_constant_time(std::string_view left, std::string_view right)
{
    return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r, std::uint64_t p)
{
    constexpr std::uint64_t max_memory = 1U << 30;
    std::string key(64, '\0');
    check(EVP_PBE_scrypt(password.data(), password.size(), as_bytes(salt.data()), salt.size(), n, r, p, max_memory,
                         as_bytes(key.data()), key.size()));
    return key;
}

std::string pbkdf2(const std::string& algorithm, std::string_view password, std::string_view salt, int iterations)
{
    const EVP_MD* digest = algorithm_named(algorithm);
    std::string key(static_cast<std::size_t>(EVP_MD_get_size(digest)), '\0');
    check(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), as_bytes(salt.data()),
                            static_cast<int>(salt.size()), iterations, digest, static_cast<int>(key.size()),
                            as_bytes(key.data())));
    return key;
}

std::string format_uuid(std::string bytes, int version)
{
    bytes.resize(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | version << 4);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    std::string uuid = text::to_hex(bytes);
    for (const std::size_t position : {8, 13, 18, 23})
        uuid.insert(position, 1, '-');
    return uuid;
}

} // namespace tavrinox::crypto

#include "platform/crypto/random.h"

#include <cstdint>
#include <cstring>

#include <openssl/rand.h>

#include "platform/crypto/digest.h"
#include "platform/crypto/openssl_support.h"
#include "platform/text/encoding.h"

namespace tavrinox::crypto {

std::string random_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    check(RAND_bytes_ex(nullptr, as_bytes(bytes.data()), count, 0));
    return bytes;
}

std::size_t random_below(std::size_t bound)
{
    const std::uint64_t unbiased_limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t value = 0;
    do
        std::memcpy(&value, random_bytes(sizeof value).data(), sizeof value);
    while (value >= unbiased_limit);
    return value % bound;
}

std::string random_text(std::size_t length, std::string_view alphabet)
{
    std::string text(length, '\0');
    for (char& character : text)
        character = alphabet[random_below(alphabet.size())];
    return text;
}

std::string random_token(std::size_t byte_count)
{
    return text::to_base64_url(random_bytes(byte_count));
}

std::string random_uuid()
{
    return format_uuid(random_bytes(16), 4);
}

} // namespace tavrinox::crypto

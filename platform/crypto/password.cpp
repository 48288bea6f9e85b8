#include "platform/crypto/password.h"

#include <climits>

#include <fmt/format.h>

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/errors.h"
#include "platform/text/encoding.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "platform/threads/semaphore.h"

namespace tavrinox::crypto {
namespace {

constexpr std::string_view default_method = "scrypt:32768:8:1";
constexpr int default_pbkdf2_iterations = 1'000'000;

int parameter(const std::string& word)
{
    const auto value = text::parse_integer(word);
    if (!value || *value < 1 || *value > INT_MAX)
        throw ValueError("Ungültiger Parameter im Passwort-Hash: " + word);
    return static_cast<int>(*value);
}

std::string derive(std::string_view method, std::string_view salt, std::string_view password)
{
    static Semaphore running_hashes(4);
    const std::scoped_lock slot(running_hashes);

    const auto words = text::split(method == "scrypt" ? default_method : method, ":");
    if (words[0] == "scrypt" && words.size() == 4)
        return text::to_hex(scrypt(password, salt, parameter(words[1]), parameter(words[2]), parameter(words[3])));
    if (words[0] == "pbkdf2" && words.size() <= 3) {
        const int iterations = words.size() > 2 ? parameter(words[2]) : default_pbkdf2_iterations;
        return text::to_hex(pbkdf2(words.size() > 1 ? words[1] : "sha256", password, salt, iterations));
    }
    throw ValueError(fmt::format("Unbekanntes Verfahren im Passwort-Hash: {}", method));
}

} // namespace

std::string hash_password(std::string_view password)
{
    const std::string salt = random_text(16, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    return fmt::format("{}${}${}", default_method, salt, derive(default_method, salt, password));
}

bool verify_password(std::string_view stored_hash, std::string_view password)
{
    const auto method = text::split_once(stored_hash, "$");
    const auto salt = method ? text::split_once(method->second, "$") : std::nullopt;
    return salt && equals_in_constant_time(derive(method->first, salt->first, password), salt->second);
}

} // namespace tavrinox::crypto

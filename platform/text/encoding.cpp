#include "platform/text/encoding.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace tavrinox::text {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr auto base64_values = [] {
    std::array<std::int16_t, 256> values{};
    values.fill(-1);
    for (std::int16_t value = 0; value < 64; ++value) {
        values[static_cast<unsigned char>(standard_alphabet[value])] = value;
        values[static_cast<unsigned char>(url_alphabet[value])] = value;
    }
    return values;
}();

std::string encode_base64(std::string_view bytes, std::string_view alphabet)
{
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::uint32_t pending = 0;
    int bits = 0;
    for (const unsigned char byte : bytes) {
        pending = pending << 8 | byte;
        for (bits += 8; bits >= 6; bits -= 6)
            text += alphabet[pending >> (bits - 6) & 63];
    }
    if (bits > 0)
        text += alphabet[pending << (6 - bits) & 63];
    return text;
}

void append_hex(std::string& text, unsigned char byte, const char* digits)
{
    text += digits[byte >> 4];
    text += digits[byte & 15];
}

} // namespace

std::string to_hex(std::string_view bytes)
{
    std::string text;
    for (const unsigned char byte : bytes)
        append_hex(text, byte, "0123456789abcdef");
    return text;
}

std::string to_base64(std::string_view bytes)
{
    std::string text = encode_base64(bytes, standard_alphabet);
    text.append((4 - text.size() % 4) % 4, '=');
    return text;
}

std::string to_base64_url(std::string_view bytes)
{
    return encode_base64(bytes, url_alphabet);
}

std::optional<std::string> from_base64(std::string_view text)
{
    constexpr std::string_view white_space = " \t\r\n";
    text = text.substr(0, text.find_last_not_of("= \t\r\n") + 1);

    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t pending = 0;
    int bits = 0;
    for (const char character : text) {
        const int value = base64_values[static_cast<unsigned char>(character)];
        if (value < 0) {
            if (white_space.find(character) == std::string_view::npos)
                return std::nullopt;
            continue;
        }
        pending = pending << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>(pending >> bits);
        }
    }
    if (bits == 6)
        return std::nullopt;
    return bytes;
}

std::string percent_encode(std::string_view text, std::string_view keep)
{
    std::string result;
    for (const char character : text) {
        const bool is_unreserved =
            url_alphabet.find(character) != std::string_view::npos || character == '.' || character == '~';
        if (is_unreserved || keep.find(character) != std::string_view::npos) {
            result += character;
        } else {
            result += '%';
            append_hex(result, static_cast<unsigned char>(character), "0123456789ABCDEF");
        }
    }
    return result;
}

std::string percent_decode(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char* digits = text.data() + index + 1;
        unsigned char byte = 0;
        if (text[index] == '%' && index + 2 < text.size()
            && std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
            result += static_cast<char>(byte);
            index += 2;
        } else {
            result += text[index];
        }
    }
    return result;
}

} // namespace tavrinox::text

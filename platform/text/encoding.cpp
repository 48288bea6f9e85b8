/*
 * Writes bytes as hexadecimal, Base64 or percent-encoded text and reads the last two back.
 * Whole-text, in-place and piecewise Base64 decoding all run decode_base64_character, which
 * advances a Base64State by one character and hands each finished byte to a callback. is_whole
 * then judges the state at the end of the text, so decoded bytes count only after that check. Both
 * Base64 encoders share one bit-buffer loop, and only the standard form adds padding afterwards.
 */
#include "platform/text/encoding.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace tavrinox::text {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Base64Values = std::array<std::int16_t, 256>;

constexpr Base64Values base64_values(bool with_url_alphabet)
{
    Base64Values values{};
    values.fill(-1);
    for (std::int16_t value = 0; value < 64; ++value) {
        // Entries left at -1 are outside the alphabet. With both alphabets, "+" and "-" both read
        // as 62, "/" and "_" as 63.
        values[static_cast<unsigned char>(standard_alphabet[value])] = value;
        if (with_url_alphabet)
            values[static_cast<unsigned char>(url_alphabet[value])] = value;
    }
    return values;
}

constexpr Base64Values both_alphabets = base64_values(true);
constexpr Base64Values standard_only = base64_values(false);

// Reads one character of a text in Base64 and calls `emit` with each byte it completes. Returns false when the
// rules refuse the character.
template <class Emit>
bool decode_base64_character(Base64State& state, char character, bool strict, const Emit& emit)
{
    constexpr std::string_view white_space = " \t\r\n";
    const Base64Values& values = strict ? both_alphabets : standard_only;
    if (!strict) {
        // Tested before `complete`, so a byte beyond ASCII refuses the text even after its padding
        // has ended it.
        if (static_cast<unsigned char>(character) >= 0x80)
            return false;
        if (state.complete)
            return true;
        if (character == '=') {
            // After two characters, the first "=" gives 2 + 1, short of 4, and the second
            // completes the group; after three, one "=" is enough. At positions 0 and 1 the short
            // circuit leaves padding uncounted.
            if (state.position >= 2 && state.position + ++state.padding >= 4)
                state.complete = true;
            return true;
        }
    }
    const int value = values[static_cast<unsigned char>(character)];
    if (value < 0)
        return !strict || white_space.find(character) != std::string_view::npos;
    state.padding = 0;
    state.pending = state.pending << 6 | static_cast<std::uint32_t>(value);
    // A group's first character completes no byte; the next three complete one each, with shifts
    // of 4, 2 and 0. For "TW", 19 << 6 | 22 is 1238, and 1238 >> 4 is 77, "M". The cast drops
    // older bits above the byte.
    if (state.position > 0)
        emit(static_cast<char>(state.pending >> (6 - 2 * state.position)));
    state.position = (state.position + 1) % 4;
    return true;
}

bool is_whole(const Base64State& state, bool strict)
{
    // A single left-over character holds six bits, too few for a byte, so the strict rules refuse
    // it too.
    return strict ? state.position != 1 : state.complete || state.position == 0;
}

// Decodes `text` to `output`, which may be where `text` is: the output never overtakes the input. Returns the
// number of bytes written, or nothing for a text that the rules refuse.
std::optional<std::size_t> decode_base64(std::string_view text, char* output, Base64Rules rules)
{
    const bool strict = rules == Base64Rules::strict;
    // Only trailing padding is cut; a "=" further in refuses the text. When nothing else is there,
    // npos + 1 wraps to 0 and the text becomes empty, which decodes to no bytes.
    if (strict)
        text = text.substr(0, text.find_last_not_of("= \t\r\n") + 1);

    std::size_t written = 0;
    Base64State state;
    for (const char character : text) {
        if (!decode_base64_character(state, character, strict, [&](char byte) { output[written++] = byte; }))
            return std::nullopt;
    }
    if (!is_whole(state, strict))
        return std::nullopt;
    return written;
}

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
    // One byte beyond a multiple of three leaves 2 bits, two leave 4; zeros fill them up to six.
    // "M" is 01001101: 010011 gives "T", and 01 becomes 010000, "Q".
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

bool Base64PieceDecoder::add(std::string_view text, std::string& output)
{
    // A refusal is final, since the state stops at the refused character. Bytes completed before
    // it stay in `output`.
    if (refused_)
        return false;
    for (const char character : text) {
        if (!decode_base64_character(state_, character, false, [&](char byte) { output += byte; })) {
            refused_ = true;
            return false;
        }
    }
    return true;
}

bool Base64PieceDecoder::is_accepted() const
{
    return !refused_ && is_whole(state_, false);
}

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

std::optional<std::string> from_base64(std::string_view text, Base64Rules rules)
{
    // Seven characters give at most five bytes: three for the full group and two for the other
    // three characters, hence the 2.
    std::string bytes(text.size() / 4 * 3 + 2, '\0');
    const auto written = decode_base64(text, bytes.data(), rules);
    if (!written)
        return std::nullopt;
    bytes.resize(*written);
    return bytes;
}

bool decode_base64_in_place(std::string& buffer, std::size_t begin, std::size_t end, Base64Rules rules)
{
    // The view points into `buffer`, so the resize has to wait until decoding is done. A `begin`
    // beyond the buffer's size makes substr throw std::out_of_range.
    const auto written = decode_base64(std::string_view{buffer}.substr(begin, end - begin), buffer.data(), rules);
    if (!written)
        return false;
    buffer.resize(*written);
    return true;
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
        // Both digits must lie within the text, and from_chars must consume both: for "%4G" it
        // stops after the 4, and the "%" is copied. Output is not read again, so "%2541" becomes
        // "%41".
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

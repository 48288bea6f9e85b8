// Binary data as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrinox::text {

// In lower case.
std::string to_hex(std::string_view bytes);

// The standard alphabet, padded, on one line.
std::string to_base64(std::string_view bytes);

// The URL-safe alphabet, without padding.
std::string to_base64_url(std::string_view bytes);

// How a decoder reads a text that strays from the alphabet.
enum class Base64Rules {
    // Both alphabets, padded or not; white space is skipped, and any other character refuses the text.
    strict,
    // The standard alphabet, as an encoder writes it into a text that others may have touched: any other ASCII
    // character is skipped, padding ends the text once it completes a group, and a character beyond ASCII or a
    // last group that is neither full nor padded refuses the text.
    skip_strays,
};

// Nothing for a text that the rules refuse.
std::optional<std::string> from_base64(std::string_view text, Base64Rules rules = Base64Rules::strict);

// The same for buffer[begin, end), decoded into the start of `buffer`, which is then cut to the decoded bytes.
// Returns false for a text that the rules refuse, and leaves `buffer` in an unspecified state then.
bool decode_base64_in_place(std::string& buffer, std::size_t begin, std::size_t end, Base64Rules rules);

// The state of a Base64 decoder between two characters.
struct Base64State {
    std::uint32_t pending = 0;
    int position = 0; // Within the group of four.
    int padding = 0;
    bool complete = false;
};

// Decodes a text by the rules of Base64Rules::skip_strays that comes a piece at a time, with the result that
// decoding it whole would have.
class Base64PieceDecoder {
public:
    // Appends what `text` completes to `output`. Returns false once the rules have refused the text.
    bool add(std::string_view text, std::string& output);
    // Whether the rules accept the text that has been added, as a whole.
    bool is_accepted() const;

private:
    Base64State state_;
    bool refused_ = false;
};

// Leaves letters, digits, "-._~" and the characters of `keep` as they are.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// A "%" without two hexadecimal digits stays as it is, and so does "+".
std::string percent_decode(std::string_view text);

} // namespace tavrinox::text

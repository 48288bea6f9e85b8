#include "services/data_sources/romexis/rmi/kestrova_reply.h"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/os/spool.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace tavrinox::romexis {
namespace {

bool is_empty_data(const Json& value)
{
    return !text::truthy(value);
}

// The longest string literal of a JSON text, with its quotes, and whether it holds escapes other than "\/".
struct Literal {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool plain = true;
};

Literal longest_literal(std::string_view text)
{
    Literal longest;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '"')
            continue;
        Literal literal{.begin = index};
        for (++index; index < text.size() && text[index] != '"'; ++index) {
            if (text[index] == '\\') {
                literal.plain = literal.plain && index + 1 < text.size() && text[index + 1] == '/';
                ++index;
            }
        }
        literal.end = std::min(index + 1, text.size());
        if (literal.end - literal.begin > longest.end - longest.begin)
            longest = literal;
    }
    return longest;
}

[[noreturn]] void throw_not_base64()
{
    throw DataError("Kestrova: Bilddaten sind kein gültiges Base64");
}

// The file's standard Base64, read by the lenient rules: nothing but the child process has checked the line.
void decode_file_in_place(std::string& text, std::size_t begin, std::size_t end)
{
    if (!text::decode_base64_in_place(text, begin, end, text::Base64Rules::skip_strays))
        throw_not_base64();
}

// Whether the reply's `data.data` is the text `mark`.
bool holds_mark(const std::optional<Json>& reply, std::string_view mark)
{
    if (!reply)
        return false;
    const Json& data = text::field(*reply, "data");
    return data.is_object() && text::field(data, "data") == mark;
}

} // namespace

std::string_view strip(std::string_view line, bool leading)
{
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto last = line.find_last_not_of(blanks);
    line = last == std::string_view::npos ? std::string_view{} : line.substr(0, last + 1);
    if (leading) {
        const auto first = line.find_first_not_of(blanks);
        line = first == std::string_view::npos ? std::string_view{} : line.substr(first);
    }
    return line;
}

std::optional<Json> read_reply(std::string& line)
{
    // A Java runtime on Windows writes in the system's code page unless told otherwise.
    const std::string_view stripped = strip(line, true);
    auto reply = text::is_valid_utf8(stripped) ? text::try_parse_json(stripped)
                                               : text::try_parse_json(text::to_valid_utf8(stripped));
    if (reply && reply->is_object())
        return reply;
    return std::nullopt;
}

namespace {

// The reply around a file's text: `head` and `tail` are the line before and after the literal that holds it. The
// reply without the file, or nothing when the literal is not the reply's `data.data`.
std::optional<Json> file_reply_around(std::string_view head, std::string_view tail)
{
    const auto with_mark = [&](std::string_view mark) {
        std::string skeleton{head};
        skeleton += '"';
        skeleton += mark;
        skeleton += '"';
        skeleton += tail;
        return read_reply(skeleton);
    };
    // Two marks, because the line itself may hold the first one where the file ought to be.
    auto reply = with_mark("\\u0000file");
    if (!holds_mark(reply, std::string_view("\0file", 5))
        || !holds_mark(with_mark("\\u0000elif"), std::string_view("\0elif", 5)))
        return std::nullopt;
    (*reply)["data"].erase("data");
    return reply;
}

[[noreturn]] void throw_too_large(std::uint64_t max_size)
{
    throw DataError(fmt::format("Kestrova: die Datei ist größer als {} Bytes", max_size));
}

} // namespace

// Files travel as one long Base64 text in `data.data`. Parsing that text as JSON would hold it three times, so it
// is cut out of the line, and decoded in place once the rest has proven to be such a reply.
std::optional<Json> read_file_reply(std::string& line, std::string& bytes)
{
    constexpr std::size_t large = 64 * 1024;
    const Literal literal = longest_literal(line);
    if (line.size() >= large && literal.plain && literal.end - literal.begin >= large / 2) {
        auto reply = file_reply_around(std::string_view{line}.substr(0, literal.begin),
                                       std::string_view{line}.substr(literal.end));
        if (reply) {
            decode_file_in_place(line, literal.begin + 1, literal.end - 1);
            bytes = std::move(line);
            return reply;
        }
    }
    auto reply = read_reply(line);
    if (!reply)
        return std::nullopt;
    Json& data = (*reply)["data"];
    if (data.is_object()) {
        const Json& encoded = text::field(data, "data");
        if (encoded.is_string()) {
            bytes = encoded.get<std::string>();
            decode_file_in_place(bytes, 0, bytes.size());
        } else if (!is_empty_data(encoded)) {
            throw DataError("Kestrova: Bilddaten sind kein Base64-Text");
        }
        data.erase("data");
    }
    return reply;
}

std::optional<Json> read_spooled_file_reply(const os::Blob& line, std::uint64_t max_size, os::Blob& file)
{
    constexpr std::size_t piece = std::size_t{1} << 20;
    std::vector<char> buffer(piece);
    const auto each_piece = [&](std::uint64_t begin, std::uint64_t end, const auto& take) {
        for (std::uint64_t offset = begin; offset < end;) {
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - offset));
            const std::size_t got = line.read_at(offset, std::span<char>{buffer.data(), length});
            if (got == 0 || !take(std::string_view{buffer.data(), got}))
                return;
            offset += got;
        }
    };

    // The longest string literal, found as longest_literal() finds it.
    Literal longest;
    Literal current;
    bool in_string = false;
    bool escaped = false;
    std::uint64_t at = 0;
    each_piece(0, line.size(), [&](std::string_view text) {
        for (const char c : text) {
            if (!in_string) {
                if (c == '"') {
                    in_string = true;
                    current = {.begin = at};
                }
            } else if (escaped) {
                current.plain = current.plain && c == '/';
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                current.end = at + 1;
                if (current.end - current.begin > longest.end - longest.begin)
                    longest = current;
            }
            ++at;
        }
        return true;
    });
    if (in_string) {
        current.end = line.size();
        current.plain = current.plain && !escaped;
        if (current.end - current.begin > longest.end - longest.begin)
            longest = current;
    }

    // What surrounds the file is a few fields; a long line of anything else is no reply to a file request.
    constexpr std::uint64_t skeleton_limit = std::uint64_t{1} << 20;
    std::optional<Json> reply;
    if (longest.plain && line.size() - (longest.end - longest.begin) <= skeleton_limit)
        reply = file_reply_around(line.slice(0, longest.begin).read(), line.slice(longest.end).read());
    if (!reply) {
        // Such as a refusal with a long trace, read whole as a short line is.
        if (line.size() > reply_line_limit)
            throw DataError("Kestrova: die Antwort ist keine Datei");
        std::string text = line.read();
        std::string bytes;
        reply = read_file_reply(text, bytes);
        if (bytes.size() > max_size)
            throw_too_large(max_size);
        file = os::Blob(std::move(bytes));
        return reply;
    }

    // Decoded a piece at a time, into a spool.
    os::Spool spool;
    std::uint64_t decoded_size = 0;
    text::Base64PieceDecoder decoder;
    std::string bytes;
    each_piece(longest.begin + 1, std::max(longest.begin + 1, longest.end - 1), [&](std::string_view text) {
        bytes.clear();
        if (!decoder.add(text, bytes))
            throw_not_base64();
        decoded_size += bytes.size();
        if (decoded_size > max_size)
            throw_too_large(max_size);
        spool.append(bytes);
        return true;
    });
    if (!decoder.is_accepted())
        throw_not_base64();
    file = spool.finish();
    return reply;
}

} // namespace tavrinox::romexis

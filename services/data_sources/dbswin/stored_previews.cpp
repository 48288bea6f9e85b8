#include "services/data_sources/dbswin/stored_previews.h"

#include "platform/text/strings.h"
#include "services/data_sources/dbswin/virtual_paths.h"

namespace tavrinox::dbswin {

namespace {

constexpr std::string_view white_space_bytes = "\t\n\v\f\r ";

int hex_digit(char character)
{
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

// Pairs of hexadecimal digits, with white space allowed between the pairs.
std::optional<std::string> decode_hex(std::string_view text)
{
    std::string bytes;
    for (std::size_t index = 0; index < text.size();) {
        if (white_space_bytes.find(text[index]) != std::string_view::npos) {
            ++index;
            continue;
        }
        if (index + 1 >= text.size())
            return std::nullopt;
        const int high = hex_digit(text[index]);
        const int low = hex_digit(text[index + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<char>(high << 4 | low));
        index += 2;
    }
    return bytes;
}

} // namespace

std::optional<std::string> orgfile_from_virtual_path(std::string_view virtual_path)
{
    std::string rest{virtual_path};
    if (const auto prefix = rest.find(virtual_prefix); prefix != std::string::npos)
        rest.erase(prefix, virtual_prefix.size());
    const auto parts = text::split_once(rest, "::");
    if (!parts)
        return std::nullopt;
    std::string relative = text::replace_all(parts->second, "/", "\\");
    if (const auto separator = relative.find_last_of("\\:"); separator != std::string::npos)
        relative.erase(0, separator + 1);
    const std::string stem{file_stem(relative)};
    const std::string upper = text::ascii_upper(virtual_path);
    if (text::contains(upper, "::XTF::"))
        return stem + ".XTF";
    if (text::contains(upper, "::VTF::"))
        return stem + ".VTF";
    return std::nullopt;
}

std::optional<std::string> thumbnail_mimetype_from_bytes(std::string_view data)
{
    using namespace std::string_view_literals;
    if (data.starts_with("\xff\xd8\xff"sv))
        return "image/jpeg";
    if (data.starts_with("BM"))
        return "image/bmp";
    if (data.starts_with("\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    return std::nullopt;
}

std::optional<std::string> decode_kleinbild(const sql::Value& value)
{
    if (value.is_null())
        return std::nullopt;
    const std::string stored = value.text();
    const std::string leading_trimmed = text::trim_start(stored, white_space_bytes);
    const std::string trimmed = text::trim_end(leading_trimmed, white_space_bytes);
    if (trimmed.empty())
        return std::nullopt;
    if (const auto mimetype = thumbnail_mimetype_from_bytes(trimmed))
        return *mimetype == "image/bmp" ? leading_trimmed : trimmed;

    std::string ascii;
    for (const char byte : trimmed) {
        if (static_cast<unsigned char>(byte) < 0x80)
            ascii.push_back(byte);
    }
    ascii = text::trim(ascii, white_space_bytes);
    if (!ascii.empty()) {
        if (auto decoded = decode_hex(ascii))
            return decoded;
    }
    return trimmed;
}

} // namespace tavrinox::dbswin

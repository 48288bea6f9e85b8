/*
 * Builds responses that deliver files, whole or in part, from a blob, a stream or a directory.
 * send_file and send_stream first narrow the type to a fixed list, while send_from_directory
 * checks the path and keeps the type that the name gives. send_file and send_from_directory then
 * share send_content, which sets the headers, answers 304 if the client's copy is current, and
 * otherwise cuts the body to a requested range. The functions share no state.
 */
#include "platform/web/send_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/crypto/digest.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/mime_types.h"
#include "platform/text/strings.h"

namespace tavrinox::web {

namespace {

// The images and DICOM files that are shown or downloaded, and the downloads made here. A browser renders none
// of them as a page, so none can run a script in this site's name.
bool is_listed_type(std::string_view type)
{
    static constexpr std::array<std::string_view, 10> listed{
        "application/dicom", "application/x-x509-ca-cert",
        "application/zip",   "image/bmp",
        "image/gif",         "image/jp2",
        "image/jpeg",        "image/png",
        "image/tiff",        "image/webp",
    };
    return std::ranges::find(listed, type) != listed.end();
}

// A type that is not listed, or that the name would give, goes out as mere bytes to be saved.
FileOptions with_listed_type(FileOptions options)
{
    std::string type = options.mime_type.empty() ? text::mime_type_of(options.download_name) : options.mime_type;
    // Parameters, blanks and case are removed before the comparison: "Image/PNG; a=1" is looked up
    // and sent as "image/png".
    type = text::ascii_lower(text::trim(type.substr(0, type.find(';'))));
    if (is_listed_type(type)) {
        options.mime_type = type;
    } else {
        // So "text/html" is downloaded instead of shown, whatever disposition the caller asked
        // for. The type is never empty after this function, so content_type_of does not look at
        // the name again.
        options.mime_type = "application/octet-stream";
        options.disposition = Disposition::attachment;
    }
    return options;
}

std::string content_type_of(const FileOptions& options)
{
    std::string type = options.mime_type.empty() ? text::mime_type_of(options.download_name) : options.mime_type;
    // "text/css" becomes "text/css; charset=utf-8"; a type that already has a parameter is left
    // alone.
    if (type.starts_with("text/") && type.find(';') == std::string::npos)
        type += "; charset=utf-8";
    return type;
}

// A name that is not plain ASCII goes out twice: simplified for old clients, and exactly (RFC 8187).
std::string content_disposition_of(const FileOptions& options)
{
    std::string header = options.disposition == Disposition::attachment ? "attachment" : "inline";
    const std::string& name = options.download_name;
    if (name.empty())
        return header;

    std::string simplified;
    for (const char c : name) {
        // In UTF-8 the bytes after the first of a character have the form 10xxxxxx. Skipping them
        // gives one underscore per character and not per byte: "é.png", with two bytes for the é,
        // becomes "_.png".
        const bool continues_character = (c & 0xC0) == 0x80;
        if (!continues_character)
            simplified += c >= ' ' && c <= '~' && c != '"' && c != '\\' ? c : '_';
    }
    // A name that percent-encoding would change, such as one with a blank, is put in quotes. It
    // needs no escapes there, because quotes and backslashes have already become underscores.
    const bool is_token = text::percent_encode(simplified) == simplified;
    header += is_token ? fmt::format("; filename={}", simplified) : fmt::format("; filename=\"{}\"", simplified);
    if (simplified != name)
        header += "; filename*=UTF-8''" + text::percent_encode(text::to_valid_utf8(name));
    return header;
}

bool client_has(const Request& request, const std::string& etag)
{
    const std::string known = request.header("If-None-Match").value_or("");
    // `etag` comes with its quotes, so "ab" is not found inside "cab", yet is found in a list or
    // after the W/ of a weak tag. An empty one must be ruled out first, since it would be found in
    // any header, even a missing one.
    return known == "*" || (!etag.empty() && known.find(etag) != std::string::npos);
}

// Digits only; too large a number saturates.
std::optional<std::uint64_t> parse_position(std::string_view digits)
{
    // On overflow from_chars leaves the value alone but still moves past the digits, so the
    // maximum set here is what remains. Empty text is rejected separately, because from_chars
    // would stop right at its end and it would pass for that maximum.
    std::uint64_t value = std::numeric_limits<std::uint64_t>::max();
    const char* end = digits.data() + digits.size();
    if (digits.empty() || std::from_chars(digits.data(), end, value).ptr != end)
        return std::nullopt;
    return value;
}

struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0; // Exclusive. The range cannot be satisfied unless this is above `begin`.
};

// Nothing for a malformed header or for several ranges, both of which a server may ignore.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size)
{
    constexpr std::string_view unit = "bytes=";
    const auto dash = header.find('-');
    // Once the unit is known to be there, the dash must lie behind it, so the subtraction below
    // cannot wrap around.
    if (!header.starts_with(unit) || dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view first_text = header.substr(unit.size(), dash - unit.size());
    const std::string_view last_text = header.substr(dash + 1);
    const auto first = parse_position(first_text);
    const auto last = parse_position(last_text);

    // The last bytes: of 1000, "bytes=-300" gives 700 to 1000. The min keeps a suffix longer than
    // the file from wrapping below zero and gives the whole file instead.
    if (first_text.empty() && last)
        return ByteRange{size - std::min(size, *last), size};
    if (first && last_text.empty())
        return ByteRange{*first, size};
    // Of 1000 bytes, "bytes=0-99" gives 0 to 100 and "bytes=0-5000" gives 0 to 1000. One is added
    // only to a position below the size, so it cannot overflow. A start beyond the end, as in
    // "bytes=1500-1600", gives 1500 to 1000, which select_range refuses.
    if (first && last && *first <= *last)
        return ByteRange{*first, *last < size ? *last + 1 : size};
    return std::nullopt;
}

// Takes the complete 200 response, whose body gives the total size, and turns it into a 206. A
// range that cannot be satisfied gets a new 416 response without the file's headers.
Response select_range(Response whole, ByteRange range)
{
    const std::uint64_t size = whole.body.size();
    if (range.begin >= range.end) {
        Response refusal = error_response(416);
        refusal.headers.set("Content-Range", fmt::format("bytes */{}", size));
        return refusal;
    }
    whole.status = 206;
    // The header counts the last byte in, the range does not: 0 to 100 of 1000 is written "bytes
    // 0-99/1000".
    whole.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.begin, range.end - 1, size));
    whole.body = whole.body.slice(range.begin, range.end - range.begin);
    return whole;
}

// Judged by the rules of Windows, which drops trailing dots and blanks and reads ':' as a drive or a stream.
bool stays_inside(std::string_view relative_path)
{
    if (std::ranges::any_of(relative_path, [](unsigned char c) { return c < ' ' || c == '\\' || c == ':'; }))
        return false;
    return std::ranges::none_of(text::split(relative_path, "/"), [](std::string_view name) {
        // An empty name covers a leading slash, which would make the path absolute and replace the
        // directory when the two are joined. The test for a trailing dot also catches "." and
        // "..".
        return name.empty() || name.ends_with('.') || name.ends_with(' ');
    });
}

Response send_content(const Request& request, os::Blob content, const FileOptions& options)
{
    Response response;
    response.headers = {
        {"Content-Type", content_type_of(options)},
        {"Content-Disposition", content_disposition_of(options)},
        {"Cache-Control",
         options.max_age ? fmt::format("private, max-age={}", options.max_age->count()) : "private, no-cache"},
        {"Accept-Ranges", "bytes"},
    };
    const std::string etag = options.etag.empty() ? "" : fmt::format("\"{}\"", options.etag);
    if (!etag.empty())
        response.headers.add("ETag", etag);

    const bool is_read = request.method() == "GET" || request.method() == "HEAD";
    // Decided before the body is attached, so a 304 carries the headers, with the ETag, but no
    // content. It also comes before the range: a client whose copy is current needs no part of it.
    if (is_read && client_has(request, etag)) {
        response.status = 304;
        return response;
    }
    response.body = std::move(content);

    const auto range = parse_range(request.header("Range").value_or(""), response.body.size());
    // Without If-Range the comparison is of the ETag with itself and holds. With one, only exactly
    // the same ETag allows a part; an older one or a date gets the whole file, so that the client
    // doesn't join pieces of two versions.
    if (is_read && range && request.header("If-Range").value_or(etag) == etag)
        return select_range(std::move(response), *range);
    return response;
}

} // namespace

std::string content_etag(const os::Blob& content)
{
    constexpr std::uint64_t head_size = 64 * 1024;
    crypto::Digest digest("sha256");
    const auto modified = content.modified();
    // Without a modification time there is nothing but the bytes to tell a change by, so such
    // content is hashed whole at any size.
    if (!modified || content.size() <= head_size) {
        digest.update(content);
    } else {
        digest.update(content.slice(0, head_size));
        digest.update(fmt::format("{}:{}", modified->time_since_epoch().count(), content.size()));
    }
    // The first 16 bytes of the digest make 32 hexadecimal digits. The quotes are added in
    // send_content.
    return text::to_hex(digest.finish().substr(0, 16));
}

Response send_file(const Request& request, os::Blob content, const FileOptions& options)
{
    Response response = send_content(request, std::move(content), with_listed_type(options));
    // Set after send_content has returned, so that the 206, 304 and 416 responses carry these
    // headers too.
    response.headers.set("X-Content-Type-Options", "nosniff");
    // Should a browser open the file as a page all the same, it runs nothing and reaches nothing.
    response.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
    return response;
}

// Sets up the headers only; the stream produces its bytes later, when the server calls it.
// `max_age` and `etag` of the options have no effect here.
Response send_stream(StreamedBody stream, const FileOptions& options)
{
    const FileOptions listed = with_listed_type(options);
    Response response;
    response.headers = {
        {"Content-Type", content_type_of(listed)},
        {"Content-Disposition", content_disposition_of(listed)},
        {"Cache-Control", "private, no-cache"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", "default-src 'none'; sandbox"},
    };
    response.stream = std::move(stream);
    return response;
}

Response send_from_directory(const Request& request, const std::filesystem::path& directory,
                             std::string_view relative_path, FileOptions options)
{
    // Thrown and not returned, so under Router::dispatch it becomes the 404 response in
    // answer_error. The check must come before the path is joined and the disk is touched.
    if (!stays_inside(relative_path))
        throw HttpError(404);
    const std::filesystem::path path = directory / relative_path;
    if (!os::is_file(path))
        throw HttpError(404);

    os::Blob content = os::Blob::open(path);
    // Needed for the type as well, which is taken from this name if none is given. "css/main.css"
    // gives "main.css"; without a slash rfind returns npos, and adding one wraps to 0, which keeps
    // the whole name.
    if (options.download_name.empty())
        options.download_name = relative_path.substr(relative_path.rfind('/') + 1);
    // Must happen before `content` is moved into send_content. Time and size are written in
    // hexadecimal, so a file of 4096 bytes has an ETag that ends in "-1000".
    if (options.etag.empty())
        options.etag = fmt::format("{:x}-{:x}", content.modified()->time_since_epoch().count(), content.size());
    Response response = send_content(request, std::move(content), options);
    response.headers.set("X-Content-Type-Options", "nosniff");
    return response;
}

} // namespace tavrinox::web

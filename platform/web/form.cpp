/*
 * Turns a request body into fields and files. URL-encoded text is read whole after a size check,
 * while a multipart body is scanned window by window for its delimiters. Each part between two of
 * them becomes a text field or, when it has a filename, a file whose content is a slice of the
 * body. Part heads and text fields share one size budget, to which file contents do not count.
 */
#include "platform/web/form.h"

#include <algorithm>

#include "platform/text/strings.h"
#include "platform/web/http_error.h"

namespace tavrinox::web {

namespace {

constexpr std::size_t max_fields = 10000;
constexpr std::size_t max_boundary_size = 200;
constexpr std::size_t max_part_head_size = 8192;

// Walks through a multipart body without ever holding more than a window of it.
class MultipartReader {
public:
    MultipartReader(const os::Blob& body, const std::string& boundary)
        : body_(body)
        , delimiter_("\r\n--" + boundary)
    {
    }

    Form read()
    {
        // The line break before the first delimiter may be missing.
        const std::string_view opening = std::string_view(delimiter_).substr(2);
        // From here on `position` stands right behind a delimiter. A body that begins with
        // "--boundary" lacks the line break of `delimiter_`; otherwise what comes before the first
        // delimiter is skipped.
        std::uint64_t position =
            peek(0, opening.size()) == opening ? opening.size() : find_delimiter(0) + delimiter_.size();

        // Two hyphens behind a delimiter mark the last one. 10000 parts pass, and one more throws.
        for (std::size_t count = 0; peek(position, 2) != "--"; ++count) {
            if (count == max_fields)
                throw HttpError(413);
            const std::uint64_t end = find_delimiter(position);
            add_part(body_.slice(position, end - position));
            position = end + delimiter_.size();
        }
        return std::move(form_);
    }

private:
    std::string peek(std::uint64_t position, std::size_t size) const { return body_.slice(position).read(size); }

    std::uint64_t find_delimiter(std::uint64_t position) const
    {
        constexpr std::size_t window_size = std::size_t{64} << 10;
        // Each window reads one delimiter's length beyond its step, so a delimiter across the
        // border is found whole: one of 40 bytes that starts at 65530 ends at 65570, within the
        // 65576 bytes read.
        for (; position < body_.size(); position += window_size) {
            const auto found = peek(position, window_size + delimiter_.size()).find(delimiter_);
            if (found != std::string::npos)
                return position + found;
        }
        throw HttpError(400);
    }

    // `part` begins with the rest of the delimiter's line.
    void add_part(const os::Blob& part)
    {
        std::string head = part.read(max_part_head_size);
        const auto head_size = head.find("\r\n\r\n");
        if (head_size == std::string::npos)
            throw HttpError(400);
        head.resize(head_size);
        count_text(head_size);
        os::Blob content = part.slice(head_size + 4);

        Headers headers;
        // The part begins with the end of the delimiter's line, which has no colon and is
        // therefore passed over.
        for (const auto& line : text::split(text::to_valid_utf8(head), "\r\n")) {
            if (const auto colon = line.find(':'); colon != std::string::npos)
                headers.add(line.substr(0, colon), text::trim(line.substr(colon + 1)));
        }
        const Fields disposition = parse_parameterized(headers.get("Content-Disposition").value_or("")).parameters;
        const auto name = disposition.get("name");
        if (!name)
            throw HttpError(400);

        if (const auto filename = disposition.get("filename")) {
            form_.files.push_back({*name, *filename, headers.get("Content-Type").value_or(""), std::move(content)});
            return;
        }
        // Counted before the read, so that an oversized field is refused without being loaded.
        count_text(content.size());
        form_.fields.add(*name, text::to_valid_utf8(content.read()));
    }

    void count_text(std::uint64_t size)
    {
        text_size_ += size;
        if (text_size_ > max_parsed_body_size)
            throw HttpError(413);
    }

    const os::Blob& body_;
    std::string delimiter_;
    Form form_;
    std::uint64_t text_size_ = 0;
};

} // namespace

Form parse_form(std::string_view content_type, const os::Blob& body)
{
    const ParameterizedValue type = parse_parameterized(content_type);
    if (type.value == "multipart/form-data") {
        const std::string boundary = type.parameters.get("boundary").value_or("");
        if (boundary.empty() || boundary.size() > max_boundary_size)
            throw HttpError(400);
        return MultipartReader(body, boundary).read();
    }
    if (type.value != "application/x-www-form-urlencoded")
        return {};

    if (body.size() > max_parsed_body_size)
        throw HttpError(413);
    const std::string encoded = body.read();
    // n ampersands separate at most n + 1 pairs, so 9999 of them pass, with up to 10000 fields,
    // and 10000 are refused.
    if (std::cmp_greater_equal(std::ranges::count(encoded, '&'), max_fields))
        throw HttpError(413);
    return {parse_query(encoded), {}};
}

} // namespace tavrinox::web

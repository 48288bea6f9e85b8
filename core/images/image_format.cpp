/*
 * Translates between format words and TargetFormat through one word table, and tells which format
 * a stored image has. The format test looks at the MIME type and the file name, not at the
 * content. Its public functions differ just in the lists that they hand to one shared matcher,
 * where a hit on either side is enough. No state is kept between calls.
 */
#include "core/images/image_format.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "platform/text/enum_words.h"
#include "platform/text/strings.h"

namespace tavrinox {

namespace {

// Only the two inputs are lowered, so the listed types and endings must be written in lower case.
// The MIME type has to equal a listed one as a whole: "image/png; x=1" fails, yet the name
// "SCAN.PNG" beside it still matches by its ending.
bool matches(std::string_view mimetype, std::initializer_list<std::string_view> mimetypes, std::string_view filename,
             std::initializer_list<std::string_view> endings)
{
    const std::string name = text::ascii_lower(filename);
    return std::ranges::count(mimetypes, text::ascii_lower(mimetype)) != 0
        || std::ranges::any_of(endings, [&](std::string_view ending) { return name.ends_with(ending); });
}

// The first word of a format is the one that it is written as.
constexpr text::EnumWord<TargetFormat> format_words[] = {
    {TargetFormat::dicom, "dicom"}, {TargetFormat::dicom, "dcm"}, {TargetFormat::jpg, "jpg"},
    {TargetFormat::jpg, "jpeg"},    {TargetFormat::png, "png"},   {TargetFormat::webp, "webp"},
    {TargetFormat::tif, "tif"},     {TargetFormat::tif, "tiff"},
};

} // namespace

std::optional<TargetFormat> normalize_target_format(std::string_view value)
{
    return text::value_of(format_words, text::trim(value));
}

RequestedFormat parse_requested_format(std::string_view word)
{
    // " gif " gives stated without a format, so a caller can tell an unknown word from a missing
    // one.
    return {.stated = !text::trim(word).empty(), .format = normalize_target_format(word)};
}

std::string format_word(TargetFormat format)
{
    return std::string(text::word_of(format_words, format));
}

bool is_dicom_result(std::string_view mimetype, std::string_view filename)
{
    return matches(mimetype, {"application/dicom", "application/dicom+json"}, filename, {".dcm", ".dicom"});
}

bool is_tiff_result(std::string_view mimetype, std::string_view filename)
{
    return matches(mimetype, {"image/tiff", "image/tif"}, filename, {".tif", ".tiff"});
}

bool is_browser_image_result(std::string_view mimetype, std::string_view filename)
{
    return matches(mimetype, {"image/jpeg", "image/png", "image/webp"}, filename, {".jpg", ".jpeg", ".png", ".webp"});
}

bool target_format_matches_source(TargetFormat target_format, std::string_view mimetype, std::string_view filename)
{
    switch (target_format) {
    case TargetFormat::jpg:
        return matches(mimetype, {"image/jpeg"}, filename, {".jpg", ".jpeg"});
    case TargetFormat::png:
        return matches(mimetype, {"image/png"}, filename, {".png"});
    case TargetFormat::webp:
        return matches(mimetype, {"image/webp"}, filename, {".webp"});
    case TargetFormat::tif:
        return is_tiff_result(mimetype, filename);
    // A DICOM target matches no source here, not even a file named "a.dcm".
    case TargetFormat::dicom:
        break;
    }
    return false;
}

} // namespace tavrinox

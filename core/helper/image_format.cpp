/*
 * Turns the format word of a request into a TargetFormat and keeps a missing word apart from an
 * unknown one.
 */
#include "core/helper/image_format.h"

#include "platform/text/strings.h"

#include <string>

namespace tavrinox {

std::optional<TargetFormat> normalize_target_format(std::string_view value)
{
    const std::string word = text::ascii_lower(text::trim(value));
    if (word == "dcm" || word == "dicom")
        return TargetFormat::Dicom;
    if (word == "jpg" || word == "jpeg")
        return TargetFormat::Jpg;
    if (word == "png")
        return TargetFormat::Png;
    if (word == "webp")
        return TargetFormat::Webp;
    if (word == "tif" || word == "tiff")
        return TargetFormat::Tif;
    return std::nullopt;
}

RequestedFormat parse_requested_format(std::string_view word)
{
    // "bmp" gives stated = true without a format, while "  " gives stated = false, so callers can
    // tell the two apart.
    return {.stated = !text::trim(word).empty(), .format = normalize_target_format(word)};
}

} // namespace tavrinox

#pragma once

// The image formats that a request can name, and the words that name them.

#include <optional>
#include <string_view>

namespace tavrinox {

enum class TargetFormat { Dicom, Jpg, Png, Webp, Tif };

// Ignores letter case and surrounding white space. Nothing, meaning "as stored", for an unknown or empty word.
std::optional<TargetFormat> normalize_target_format(std::string_view value);

// What the "format" word of a request asks for.
struct RequestedFormat {
    // False when the word is empty or white space: the image is wanted as it is stored.
    bool stated = false;
    // Nothing for a stated word that names no format.
    std::optional<TargetFormat> format{};
};

RequestedFormat parse_requested_format(std::string_view word);

} // namespace tavrinox

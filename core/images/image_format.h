#pragma once

// The image formats that a request can name, the words that name them, and how a stored image shows its format.

#include <optional>
#include <string>
#include <string_view>

namespace tavrinox {

enum class TargetFormat { dicom, jpg, png, webp, tif };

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

// "dicom", "jpg", "png", "webp" or "tif": the word that the image routes and the file names use.
std::string format_word(TargetFormat format);

// Either the MIME type or the ending of the file name decides; letter case is ignored.
bool is_dicom_result(std::string_view mimetype, std::string_view filename);
bool is_tiff_result(std::string_view mimetype, std::string_view filename);
bool is_browser_image_result(std::string_view mimetype, std::string_view filename);
bool target_format_matches_source(TargetFormat target_format, std::string_view mimetype, std::string_view filename);

} // namespace tavrinox

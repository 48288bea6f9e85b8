// The small previews that the archive database keeps with each recording. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sql/value.h"

namespace tavrinox::dbswin {

// The original file name that a virtual path implies: its file's stem with ".XTF" or ".VTF".
std::optional<std::string> orgfile_from_virtual_path(std::string_view virtual_path);

// The image bytes of a stored preview, which holds either the bytes themselves or their hexadecimal text.
// White space around them is dropped, except after a bitmap, whose last bytes may well be blanks.
std::optional<std::string> decode_kleinbild(const sql::Value& value);

// "image/jpeg", "image/bmp" or "image/png" by the leading bytes.
std::optional<std::string> thumbnail_mimetype_from_bytes(std::string_view data);

} // namespace tavrinox::dbswin

#pragma once

#include <string>
#include <string_view>

namespace tavrinox::dicom {

inline constexpr std::string_view latin1_character_set = "ISO_IR 100";
inline constexpr std::string_view utf8_character_set = "ISO_IR 192";

// Valid UTF-8 for a text value in a data set with the given Specific Character Set. Bytes that the character set
// does not explain are read as ISO 8859-1, which is what writers that declare nothing mostly mean.
std::string decode_text(std::string_view bytes, std::string_view character_set);

} // namespace tavrinox::dicom

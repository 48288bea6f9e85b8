#pragma once

#include <string_view>

namespace tavrinox::dbswin {

// The source's picture on the settings page: a Windows icon file of one 32 x 32 image of 24 bits, in Base64.
// It shows a tooth on a teal disc.
// The build makes it from the file icon.ico beside this header.
extern const std::string_view ICON;

} // namespace tavrinox::dbswin

#pragma once

#include <string_view>

namespace tavrinox::orvanis {

// The archive's picture for the settings pages: a Windows icon file of 48 by 48 pixels with alpha, in Base64.
// The build makes it from the file icon.ico beside this header.
extern const std::string_view ICON;

} // namespace tavrinox::orvanis

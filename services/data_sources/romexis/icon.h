#pragma once

#include <string_view>

namespace tavrinox::romexis {

// A Windows icon file in Base64: one 48 by 48 PNG picture with an alpha channel. Both Romexis sources show it.
// The build makes it from the file icon.ico beside this header.
extern const std::string_view ICON;

} // namespace tavrinox::romexis

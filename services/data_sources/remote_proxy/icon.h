#pragma once

#include <string_view>

namespace tavrinox::remote_proxy {

// The source's picture for the settings pages: a Windows icon file with images of 256 (as PNG),
// 128, 64, 48, 32 and 16 pixels square, 32 bits each, in Base64.
// The build makes it from the file icon.ico beside this header.
extern const std::string_view ICON;

} // namespace tavrinox::remote_proxy

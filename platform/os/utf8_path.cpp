#include "platform/os/file.h"

namespace tavrinox::os {

Path path_from_utf8(std::string_view text)
{
    return Path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const Path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

} // namespace tavrinox::os

// The names of files, the same on every system.
#include "platform/errors.h"
#include "platform/os/file.h"

namespace tavrinox::os {

Path path_from_utf8(std::string_view text)
{
    // A path made from char8_t text is read as UTF-8, whatever narrow encoding the system uses.
    return Path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const Path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

void require_single_name(const Path& name)
{
    // "a/b" fails by its parent path, "/a" by its root; a NUL would cut the name short at c_str().
    if (name.empty() || name.has_root_path() || name.has_parent_path() || name == "." || name == ".."
        || name.native().find(Path::value_type{}) != Path::string_type::npos)
        throw ValueError("Kein Name innerhalb eines Ordners: " + utf8_of(name));
}

} // namespace tavrinox::os

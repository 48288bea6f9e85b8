#include "platform/os/inside.h"

namespace tavrinox::os {

File open_inside(const Path& folder, const Path& path, const std::string& refusal)
{
    File file = File::open(path);
    Path location = file.location();
    if (!is_within(location_of(folder), location))
        throw OutsideFolderError(refusal, path, std::move(location));
    return file;
}

void move_inside(const Path& folder, const Path& from, const Path& into, const Path& name, const std::string& refusal)
{
    const File opened = File::open_folder(into);
    Path location = opened.location();
    if (!is_within(location_of(folder), location))
        throw OutsideFolderError(refusal, into, std::move(location));
    move_into(opened, from, name);
}

void check_inside(const Path& folder, const Path& path, const std::string& refusal)
{
    Path location = location_of(path);
    if (!is_within(location_of(folder), location))
        throw OutsideFolderError(refusal, path, std::move(location));
}

} // namespace tavrinox::os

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

void check_inside(const Path& folder, const Path& path, const std::string& refusal)
{
    Path location = location_of(path);
    if (!is_within(location_of(folder), location))
        throw OutsideFolderError(refusal, path, std::move(location));
}

} // namespace tavrinox::os

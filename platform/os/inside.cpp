/*
 * Opens first and compares locations afterwards, so that the check is about the very file or
 * folder that the caller receives.
 */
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

File open_folder_inside(const File& folder, const Path& name, FolderOpening opening, const std::string& refusal)
{
    File opened = File::open_folder_in(folder, name, opening);
    Path location = opened.location();
    // Asked of the open folder rather than of a name, so both sides of the comparison come from
    // open objects.
    const Path base = folder.location();
    if (!is_within(base, location))
        throw OutsideFolderError(refusal, base / name, std::move(location));
    return opened;
}

} // namespace tavrinox::os

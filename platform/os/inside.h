// Files opened within a folder, also when links or junctions on the way lead elsewhere. Thread-safe.
#pragma once

#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/os/file.h"

namespace tavrinox::os {

// A file or folder below a folder, which once its links or junctions are resolved lies elsewhere.
class OutsideFolderError : public PermissionError {
public:
    OutsideFolderError(const std::string& refusal, Path path, Path location)
        : PermissionError(refusal)
        , path_(std::move(path))
        , location_(std::move(location))
    {
    }
    // The name below the folder, and where it leads.
    const Path& path() const { return path_; }
    const Path& location() const { return location_; }

private:
    Path path_;
    Path location_;
};

// Opens the file `path`, a name below `folder`, as File::open() does, links and junctions on the way followed.
// Where the opened file lies is compared with where `folder` lies, so a link that leads out of the folder, or one
// that is swapped for such a link meanwhile, cannot slip past: OutsideFolderError with `refusal`.
File open_inside(const Path& folder, const Path& path, const std::string& refusal);

// Moves the file or folder `from` into `into`, an existing folder below `folder`, as `name` (see move_into()). Where
// the opened `into` lies is compared with where `folder` lies, and the move goes into the folder so opened, so a
// link that leads out of the folder, or one that is swapped for such a link meanwhile, cannot take it elsewhere:
// OutsideFolderError with `refusal`.
void move_inside(const Path& folder, const Path& from, const Path& into, const Path& name, const std::string& refusal);

// Throws OutsideFolderError with `refusal` unless `path`, which exists, lies within `folder` once the links of
// both are resolved. For a folder that is listed; a file that is read is opened by open_inside(), and what is
// moved into a folder is moved by move_inside().
void check_inside(const Path& folder, const Path& path, const std::string& refusal);

} // namespace tavrinox::os

// Files and folders opened within a folder, also when links or junctions on the way lead elsewhere. Thread-safe.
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

// The folder `name`, a single component, in the folder that `folder` holds open, opened as File::open_folder_in()
// opens it. Where the opened folder lies is compared with where `folder` lies, so a link that leads out of the
// folder cannot slip past: OutsideFolderError with `refusal`. What is then made, written, listed or moved through
// the folder so opened stays in it, even when its name is swapped for such a link meanwhile.
File open_folder_inside(const File& folder, const Path& name, FolderOpening opening, const std::string& refusal);

} // namespace tavrinox::os

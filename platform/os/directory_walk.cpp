#include "platform/os/directory_walk.h"

#include <algorithm>

#include "platform/os/file.h"

namespace tavrinox::os {

namespace fs = std::filesystem;

std::vector<WalkedFolder> walk_directory(const fs::path& root, const std::set<std::string>& skipped)
{
    std::vector<WalkedFolder> walked;
    std::vector<fs::path> pending(1);
    while (!pending.empty()) {
        WalkedFolder folder{std::move(pending.back()), {}};
        pending.pop_back();

        std::error_code error;
        const fs::directory_iterator entries(root / folder.path, error);
        if (error)
            continue;

        std::set<std::string, std::greater<>> subfolders;
        for (const fs::directory_entry& entry : entries) {
            std::string name = utf8_of(entry.path().filename());
            if (!entry.is_directory(error))
                folder.files.push_back(std::move(name));
            else if (!entry.is_symlink(error) && !skipped.contains(name))
                subfolders.insert(std::move(name));
        }
        for (const std::string& name : subfolders)
            pending.push_back(folder.path / path_from_utf8(name));
        std::ranges::sort(folder.files);
        walked.push_back(std::move(folder));
    }
    return walked;
}

} // namespace tavrinox::os

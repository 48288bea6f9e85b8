#include "platform/os/directory_walk.h"

#include <algorithm>
#include <memory>

#include "platform/errors.h"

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

std::vector<WalkedEntries> walk_folder(const File& root)
{
    // Each folder to walk is opened when its turn comes, through the folder that holds it, which is kept open until
    // then: no more folders are open at once than the tree is deep.
    struct Pending {
        fs::path path;
        std::shared_ptr<const File> parent;
    };
    std::vector<WalkedEntries> walked;
    std::vector<Pending> pending;
    const auto walk = [&](const fs::path& path, const std::shared_ptr<const File>& folder) {
        std::vector<FolderEntry> entries;
        try {
            entries = list_folder(*folder);
        } catch (const RuntimeError&) {
            return;
        }
        WalkedEntries listed{path, {}};
        std::set<std::string, std::greater<>> subfolders;
        for (FolderEntry& entry : entries) {
            if (entry.kind == FolderEntry::Kind::file)
                listed.files.push_back(std::move(entry));
            else if (entry.kind == FolderEntry::Kind::folder)
                subfolders.insert(std::move(entry.name));
        }
        for (const std::string& name : subfolders)
            pending.push_back({path / path_from_utf8(name), folder});
        std::ranges::sort(listed.files, {}, &FolderEntry::name);
        walked.push_back(std::move(listed));
    };

    // The root is the caller's: it is shared without an owner.
    walk({}, std::shared_ptr<const File>(std::shared_ptr<const File>{}, &root));
    // Where a system follows a link that was to be opened itself, as Wine does, the folder is still passed over.
    const Path base = root.location();
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        std::shared_ptr<const File> folder;
        try {
            folder = std::make_shared<const File>(
                File::open_folder_in(*next.parent, next.path.filename(), FolderOpening::existing_unlinked));
        } catch (const RuntimeError&) {
            continue;
        }
        next.parent.reset();
        if (!is_within(base, folder->location()))
            continue;
        walk(next.path, folder);
    }
    return walked;
}

} // namespace tavrinox::os

#include "platform/logging/rotating_file.h"

#include <string>

#include "platform/os/files.h"

namespace tavrinox::logging {

RotatingFile::RotatingFile(os::Path path, std::int64_t max_bytes, std::int64_t backup_count)
    : path_(std::move(path))
    , max_bytes_(max_bytes)
    , backup_count_(backup_count)
    , file_(os::File::open_for_appending(path_, os::Access::owner_only))
{
}

void RotatingFile::append(std::string_view entry)
{
    if (file_ && max_bytes_ > 0 && backup_count_ > 0) {
        const std::uint64_t size = file_->size();
        if (size > 0 && size + entry.size() >= static_cast<std::uint64_t>(max_bytes_))
            rotate();
    }
    if (!file_)
        file_ = os::File::open_for_appending(path_, os::Access::owner_only);
    file_->write(entry);
}

void RotatingFile::rotate()
{
    file_.reset();

    // On Windows a program that is showing the log forbids renaming it. The log then grows for a while, and moving
    // it aside first keeps those attempts from pushing the backups out.
    std::error_code error;
    std::filesystem::rename(path_, backup(0), error);
    if (error)
        return;
    std::int64_t last = 1;
    while (last < backup_count_ && os::path_exists(backup(last)))
        ++last;
    for (std::int64_t number = last; number > 0; --number)
        std::filesystem::rename(backup(number - 1), backup(number), error);
}

os::Path RotatingFile::backup(std::int64_t number) const
{
    return os::Path(path_) += "." + std::to_string(number);
}

} // namespace tavrinox::logging

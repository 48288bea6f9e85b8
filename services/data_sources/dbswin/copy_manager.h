// Keeps a private copy of an embedded archive database fresh, so that the archive's own program never finds its
// file held open by us. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/os/file.h"
#include "platform/threads/periodic_task.h"

namespace tavrinox::dbswin {

// Keeps the copy that it names from being removed by any clean-up while it lives. The copy is removed from the
// disk when its last lease ends: once a manager has made a newer one, or has ended, and no connection reads it.
using CopyLease = std::shared_ptr<const os::Path>;

// Copies are named "DUERRDBSWIN.<32 hex digits>.FDB" and written as "DUERRDBSWIN.<same>.tmp" first, so a file with
// a copy's name is always whole. The folder holds the copies in use, and what an earlier run left behind until the
// clean-up finds it old enough.
class EmbeddedDbCopyManager {
public:
    // Touches nothing on disk. An interval below one second is taken as one second.
    EmbeddedDbCopyManager(os::Path source_db_file, os::Path copy_dir, std::chrono::seconds interval);
    // Ends the updater, waiting for a pass that is under way.
    ~EmbeddedDbCopyManager();
    EmbeddedDbCopyManager(const EmbeddedDbCopyManager&) = delete;
    EmbeddedDbCopyManager& operator=(const EmbeddedDbCopyManager&) = delete;

    const os::Path& source_db_file() const { return source_db_file_; }
    const os::Path& copy_dir() const { return copy_dir_; }
    std::chrono::seconds interval() const { return interval_; }

    // One pass in the caller's thread, whose errors reach the caller; then the updater, unless it runs already.
    void start();
    // Ends the updater at its next pause. Final; copies stay on disk.
    void stop();
    // Returns whether a new copy became current. Errors of the copy reach the caller; the previous copy stays.
    bool copy_once();
    // Before start(): takes the current copy of a manager of the same archive and folder, so that the first pass
    // copies only when the archive has changed since.
    void take_over(const EmbeddedDbCopyManager& previous);
    // Remove copies, and temporary files, older than the limit. Copies in use by any manager or connection of
    // the process are spared.
    void cleanup_old_databases(std::chrono::hours max_age = std::chrono::hours{12});
    void cleanup_temp_files(std::chrono::hours max_age = std::chrono::hours{24});

    // The copy that new connections open; none before the first copy.
    CopyLease current_db_file() const;
    // Removes the current copy from the disk, for a manager that was only started for a trial.
    void discard();

private:
    const os::Path source_db_file_;
    const os::Path copy_dir_;
    const std::chrono::seconds interval_;

    mutable std::mutex mutex_;
    CopyLease current_;
    // The archive file's modification time when the current copy began. The copy's own time says nothing, since
    // Firebird touches a database file even when it only reads.
    std::optional<std::filesystem::file_time_type> copied_source_time_;
    bool stopped_ = false;
    std::unique_ptr<PeriodicTask> updater_;
};

} // namespace tavrinox::dbswin

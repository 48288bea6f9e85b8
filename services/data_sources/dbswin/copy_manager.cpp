#include "services/data_sources/dbswin/copy_manager.h"

#include <map>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace tavrinox::dbswin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view copy_prefix = "DUERRDBSWIN.";
constexpr std::string_view copy_suffix = ".FDB";
constexpr std::string_view temporary_suffix = ".tmp";

// Every copy that a manager or an open connection of this process still uses, so that no manager removes it,
// whichever folder the managers share.
class CopiesInUse {
public:
    void add(const CopyLease& lease)
    {
        const std::lock_guard lock{mutex_};
        std::erase_if(leases_, [](const auto& entry) { return entry.second.expired(); });
        leases_[*lease] = lease;
    }

    bool contains(const os::Path& path) const
    {
        const std::lock_guard lock{mutex_};
        const auto found = leases_.find(path);
        return found != leases_.end() && !found->second.expired();
    }

private:
    mutable std::mutex mutex_;
    std::map<os::Path, std::weak_ptr<const os::Path>> leases_;
};

CopiesInUse& copies_in_use()
{
    static CopiesInUse copies;
    return copies;
}

// Matched as Windows matches file names: without regard to letter case.
bool has_copy_name(const std::string& name, std::string_view suffix)
{
    const std::string upper = text::ascii_upper(name);
    return upper.size() > copy_prefix.size() + suffix.size() && upper.starts_with(copy_prefix)
        && upper.ends_with(text::ascii_upper(suffix));
}

void copy_contents(const os::Path& from, const os::Path& to)
{
    const os::File source = os::File::open(from);
    os::File target = os::File::create(to, os::Access::owner_only);
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t offset = 0;;) {
        const std::size_t read = source.read_at(offset, buffer);
        target.write({buffer.data(), read});
        offset += read;
        if (read < buffer.size())
            break;
    }
    target.flush();
}

// The lease of a new copy, which removes the copy when it ends.
CopyLease lease_removing(const os::Path& copy)
{
    return {new os::Path(copy), [](const os::Path* path) {
                std::error_code ignored;
                if (fs::remove(*path, ignored))
                    logging::info("DB-Kopie entfernt: {}", os::utf8_of(*path));
                delete path;
            }};
}

} // namespace

EmbeddedDbCopyManager::EmbeddedDbCopyManager(os::Path source_db_file, os::Path copy_dir, std::chrono::seconds interval)
    : source_db_file_(std::move(source_db_file))
    , copy_dir_(std::move(copy_dir))
    , interval_(std::max(interval, std::chrono::seconds{1}))
{
}

EmbeddedDbCopyManager::~EmbeddedDbCopyManager()
{
    stop();
}

void EmbeddedDbCopyManager::start()
{
    copy_once();
    const std::lock_guard lock{mutex_};
    if (updater_ || stopped_)
        return;
    updater_ = std::make_unique<PeriodicTask>(
        interval_,
        [this] {
            try {
                copy_once();
            } catch (const std::exception& error) {
                logging::warning("Embedded-DB-Kopie fehlgeschlagen: {}", error.what());
            }
        },
        "DBSWIN-EmbeddedCopyUpdater");
}

void EmbeddedDbCopyManager::stop()
{
    std::unique_ptr<PeriodicTask> updater;
    {
        const std::lock_guard lock{mutex_};
        stopped_ = true;
        updater = std::move(updater_);
    }
    // Outside the lock, since a pass under way takes it.
    updater.reset();
}

void EmbeddedDbCopyManager::take_over(const EmbeddedDbCopyManager& previous)
{
    CopyLease copy;
    std::optional<fs::file_time_type> source_time;
    {
        const std::lock_guard lock{previous.mutex_};
        copy = previous.current_;
        source_time = previous.copied_source_time_;
    }
    const std::lock_guard lock{mutex_};
    current_ = std::move(copy);
    copied_source_time_ = source_time;
}

CopyLease EmbeddedDbCopyManager::current_db_file() const
{
    const std::lock_guard lock{mutex_};
    return current_;
}

void EmbeddedDbCopyManager::discard()
{
    CopyLease current;
    {
        const std::lock_guard lock{mutex_};
        current = std::exchange(current_, nullptr);
        copied_source_time_.reset();
    }
    if (current) {
        std::error_code ignored;
        fs::remove(*current, ignored);
    }
}

bool EmbeddedDbCopyManager::copy_once()
{
    // The copies are the archive itself: patients, findings, images. A folder that was there already may be one
    // that others share, so it keeps its rights; the copies in it are private all the same.
    if (!os::is_folder(copy_dir_))
        os::create_folders(copy_dir_, os::Access::owner_only);
    cleanup_old_databases();
    cleanup_temp_files();

    if (!os::is_file(source_db_file_))
        throw NotFoundError("Datenbank nicht gefunden: " + os::utf8_of(source_db_file_));
    const auto source_time = fs::last_write_time(source_db_file_);
    {
        const std::lock_guard lock{mutex_};
        if (current_ && copied_source_time_ == source_time && os::is_file(*current_))
            return false;
    }

    const std::string id = text::to_hex(crypto::random_bytes(16));
    const os::Path temporary = copy_dir_ / (std::string{copy_prefix} + id + std::string{temporary_suffix});
    const os::Path final_path = copy_dir_ / (std::string{copy_prefix} + id + std::string{copy_suffix});
    try {
        copy_contents(source_db_file_, temporary);
        fs::last_write_time(temporary, source_time);
        CopyLease lease = lease_removing(final_path);
        {
            const std::lock_guard lock{mutex_};
            os::replace_file(temporary, final_path);
            copies_in_use().add(lease);
            current_ = std::move(lease);
            copied_source_time_ = source_time;
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    logging::info("Neue Embedded-Kopie aktiv: {}", os::utf8_of(final_path));
    return true;
}

namespace {

void remove_old_files(const os::Path& folder, std::string_view suffix, std::chrono::hours max_age,
                      std::string_view removed_line, std::string_view failed_line)
{
    const auto now = fs::file_time_type::clock::now();
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const os::Path& path = entry.path();
        if (!has_copy_name(os::utf8_of(path.filename()), suffix) || copies_in_use().contains(path))
            continue;
        try {
            if (now - fs::last_write_time(path) <= max_age)
                continue;
            fs::remove(path);
            logging::info("{}{}", removed_line, os::utf8_of(path));
        } catch (const std::exception& error) {
            logging::warning("{}{}: {}", failed_line, os::utf8_of(path), error.what());
        }
    }
}

} // namespace

void EmbeddedDbCopyManager::cleanup_old_databases(std::chrono::hours max_age)
{
    remove_old_files(copy_dir_, copy_suffix, max_age, "Alte DB-Kopie entfernt: ", "DB Cleanup fehlgeschlagen: ");
}

void EmbeddedDbCopyManager::cleanup_temp_files(std::chrono::hours max_age)
{
    remove_old_files(copy_dir_, temporary_suffix, max_age, "Alte TMP-Datei entfernt: ", "TMP Cleanup fehlgeschlagen: ");
}

} // namespace tavrinox::dbswin

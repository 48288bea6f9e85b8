/*
 * Keeps one digest per entry in a text file, so that a later run can tell whether the recorded
 * settings still apply. The constructor loads the list, is_outdated_by() compares it with the
 * present entries, and record() replaces it in memory and on disk.
 */
#include "services/data_sources/registry/archive_stamp.h"

#include <algorithm>
#include <utility>

#include "platform/crypto/digest.h"
#include "platform/logging/logging.h"
#include "platform/os/files.h"
#include "platform/text/strings.h"

namespace tavrinox {

namespace {

std::vector<std::string> sorted_digests(const std::vector<SourceEntry>& entries)
{
    std::vector<std::string> digests;
    digests.reserve(entries.size());
    // Unlike archive_tag(), this covers all settings, so even a new label changes the digest.
    for (const SourceEntry& entry : entries)
        digests.push_back(crypto::sha256_hex(text::dump_json({{entry.key, entry.settings}})));
    std::ranges::sort(digests);
    return digests;
}

} // namespace

ArchiveStamp::ArchiveStamp(os::Path file)
    : file_(std::move(file))
{
    os::remove_abandoned_temporaries_of(file_);
    try {
        if (os::is_file(file_))
            digests_ = text::split(os::read_file(file_), "\n");
    } catch (const std::exception& error) {
        logging::warning("Stand des Datenquellen-Caches konnte nicht gelesen werden: {}", error.what());
        // Equals no digest, so an unreadable file counts as outdated until the next record(). A
        // missing file leaves the list empty, which nothing outdates.
        digests_ = {"unknown"};
    }
    std::erase(digests_, "");
    std::ranges::sort(digests_);
}

bool ArchiveStamp::is_outdated_by(const std::vector<SourceEntry>& entries) const
{
    // Both ranges must be sorted. With A and B recorded, the entries A, B, C are fine, while A, C
    // are not.
    return !std::ranges::includes(sorted_digests(entries), digests_);
}

void ArchiveStamp::record(const std::vector<SourceEntry>& entries)
{
    // Set before writing, so this object goes by the new entries even when the file cannot be
    // saved.
    digests_ = sorted_digests(entries);
    try {
        os::create_folders(file_.parent_path(), os::Access::owner_only);
        // The digests cover passwords.
        os::write_file_atomically(file_, text::join(digests_, "\n"), os::Access::owner_only);
    } catch (const std::exception& error) {
        logging::warning("Stand des Datenquellen-Caches konnte nicht gespeichert werden: {}", error.what());
    }
}

} // namespace tavrinox

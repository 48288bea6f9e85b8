#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/containers/lru_map.h"
#include "platform/os/file.h"
#include "services/data_sources/registry/patient_matching.h"

namespace tavrinox {

// Where the rows of a merged patient have been seen, and how the archives spell them.
struct MemberHints {
    std::vector<std::string> ids{}; // "<source key>:<local id>"
    std::vector<std::string> search_texts{};

    bool operator==(const MemberHints&) const = default;
};

// Remembers hints for the most recently used match keys, because the normalised key alone does not
// find "Müller" or card "A-12" again, and browsers keep a merged patient's id beyond a restart.
// A hint may be out of date: whatever it leads to has to be checked against the key.
//
// Kept as a journal, one JSON line for each change, that only the owner can read. A file that cannot
// be read or written is logged and costs nothing but the hints. Thread-safe.
class MemberIndex {
public:
    explicit MemberIndex(os::Path file, std::size_t capacity = 50'000);

    // Adds the groups' rows to what is known of their keys.
    void remember(const std::vector<PatientGroup>& groups);
    MemberHints recall(const std::string& match_key);

private:
    void read_journal();
    void write_journal(const std::string& new_lines, std::size_t new_line_count);

    const os::Path file_;
    std::mutex mutex_;
    LruMap<MemberHints> hints_;
    std::size_t journal_lines_ = 0;
};

} // namespace tavrinox

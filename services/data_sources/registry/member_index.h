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
    // For a "patientidbirth:" key that has been seen to be several persons: the archives that hold its rows. It says
    // where to look for the others and when to tell the administrator; it never decides whom an id opens.
    std::vector<std::string> split_sources{};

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

    // Adds archives that hold rows of the key, which are several persons. Returns whether that is news.
    bool record_split(const std::string& match_key, const std::vector<std::string>& sources);
    // The key's rows have been seen to agree again.
    void forget_split(const std::string& match_key);
    // Each key whose rows are known to be several persons, with its archives.
    std::vector<std::pair<std::string, std::vector<std::string>>> known_splits();

private:
    // Applies `change` to the hints of the key and journals them when they changed.
    template <typename Change>
    void change_hints(const std::string& match_key, const Change& change);
    void read_journal();
    void write_journal(const std::string& new_lines, std::size_t new_line_count);

    const os::Path file_;
    std::mutex mutex_;
    LruMap<MemberHints> hints_;
    std::size_t journal_lines_ = 0;
};

} // namespace tavrinox

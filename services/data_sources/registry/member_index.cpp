/*
 * Keeps the ids and search texts last seen for each match key, in memory and in a journal file.
 * Construction replays the file; after that a change updates the map first and then goes to
 * write_journal(), which appends it or rewrites the file from the map. The public methods take the
 * one mutex, the private helpers take none. A failed read or write is only logged, and the map
 * goes on serving what it holds.
 */
#include "services/data_sources/registry/member_index.h"

#include <algorithm>
#include <utility>

#include "platform/logging/logging.h"
#include "platform/os/files.h"
#include "platform/text/strings.h"

namespace tavrinox {

namespace {

constexpr std::size_t max_ids = 64;
constexpr std::size_t max_search_texts = 8;

// The oldest value makes room.
void add_distinct(std::vector<std::string>& values, std::string value, std::size_t limit)
{
    // A value already known keeps its place, so being seen again does not save it: with a limit of
    // 8, the ninth distinct text pushes out the one added first.
    if (value.empty() || std::ranges::find(values, value) != values.end())
        return;
    if (values.size() >= limit)
        values.erase(values.begin());
    values.push_back(std::move(value));
}

// First the part that the key is built on, then one that finds the patient where that is spelled differently.
void add_row(MemberHints& hints, std::string_view match_key, const Json& row)
{
    add_distinct(hints.ids, record_text(row, "id"), max_ids);
    const bool by_name = shared_match_key(match_key).starts_with("namebirth:");
    const std::string last_name = record_text(row, "nachname");
    add_distinct(hints.search_texts, text::trim(by_name ? last_name : patient_card_number(row)), max_search_texts);
    add_distinct(hints.search_texts, text::trim(by_name ? record_text(row, "vorname") : last_name), max_search_texts);
}

// The line break leads, so that a line torn by a power cut does not take the next one with it.
std::string journal_line(const std::string& match_key, const MemberHints& hints)
{
    Json line = {{"key", match_key}, {"ids", hints.ids}, {"texts", hints.search_texts}};
    if (!hints.split_sources.empty())
        line["split"] = hints.split_sources;
    return '\n' + text::dump_json(line);
}

std::vector<std::string> texts_in(const Json& list)
{
    std::vector<std::string> texts;
    for (const Json& value : list) {
        if (value.is_string())
            texts.push_back(value.get<std::string>());
    }
    return texts;
}

} // namespace

MemberIndex::MemberIndex(os::Path file, std::size_t capacity)
    : file_(std::move(file))
    , hints_(capacity)
{
    os::remove_abandoned_temporaries_of(file_);
    try {
        read_journal();
    } catch (const std::exception& error) {
        logging::warning("Patientenzuordnung konnte nicht gelesen werden: {}", error.what());
    }
}

void MemberIndex::remember(const std::vector<PatientGroup>& groups)
{
    const std::scoped_lock lock(mutex_);
    std::string lines;
    std::size_t line_count = 0;
    for (const PatientGroup& group : groups) {
        // A "source:" key names its one row itself.
        if (query_from_match_key(group.match_key).empty())
            continue;
        MemberHints& hints = hints_[group.match_key];
        // The copy shows whether the rows taught anything new, so listing the same patients again
        // writes nothing.
        const MemberHints before = hints;
        for (const Json& row : group.rows)
            add_row(hints, group.match_key, row);
        if (hints != before) {
            lines += journal_line(group.match_key, hints);
            ++line_count;
        }
    }
    if (line_count == 0)
        return;
    try {
        write_journal(lines, line_count);
    } catch (const std::exception& error) {
        logging::warning("Patientenzuordnung konnte nicht gespeichert werden: {}", error.what());
    }
}

MemberHints MemberIndex::recall(const std::string& match_key)
{
    const std::scoped_lock lock(mutex_);
    const MemberHints* hints = hints_.find(match_key);
    return hints ? *hints : MemberHints{};
}

template <typename Change>
void MemberIndex::change_hints(const std::string& match_key, const Change& change)
{
    // The caller must hold mutex_, which is not recursive. This look-up creates empty hints for an
    // unknown key.
    MemberHints& hints = hints_[match_key];
    const MemberHints before = hints;
    change(hints);
    if (hints == before)
        return;
    try {
        write_journal(journal_line(match_key, hints), 1);
    } catch (const std::exception& error) {
        logging::warning("Patientenzuordnung konnte nicht gespeichert werden: {}", error.what());
    }
}

bool MemberIndex::record_split(const std::string& match_key, const std::vector<std::string>& sources)
{
    const std::scoped_lock lock(mutex_);
    bool is_news = false;
    change_hints(match_key, [&](MemberHints& hints) {
        // Known a and c, told c and b: only b is added, the list becomes a, b, c and the result is
        // true. Told the same again, nothing is journaled and the result is false.
        for (const std::string& source : sources) {
            if (std::ranges::find(hints.split_sources, source) == hints.split_sources.end()) {
                hints.split_sources.push_back(source);
                is_news = true;
            }
        }
        std::ranges::sort(hints.split_sources);
    });
    return is_news;
}

void MemberIndex::forget_split(const std::string& match_key)
{
    const std::scoped_lock lock(mutex_);
    // Checked first because change_hints() would create an entry for an unknown key, which could
    // push another out of a full map.
    if (const MemberHints* known = hints_.find(match_key); !known || known->split_sources.empty())
        return;
    change_hints(match_key, [](MemberHints& hints) { hints.split_sources.clear(); });
}

std::vector<std::pair<std::string, std::vector<std::string>>> MemberIndex::known_splits()
{
    const std::scoped_lock lock(mutex_);
    std::vector<std::pair<std::string, std::vector<std::string>>> splits;
    for (const auto& [match_key, hints] : hints_) {
        if (!hints.split_sources.empty())
            splits.emplace_back(match_key, hints.split_sources);
    }
    return splits;
}

void MemberIndex::read_journal()
{
    if (!os::is_file(file_))
        return;
    for (const std::string& line : text::split(os::read_file(file_), "\n")) {
        const Json change = text::try_parse_json(line).value_or(nullptr);
        const std::string match_key = record_text(change, "key");
        if (match_key.empty())
            continue;
        // Each line carries the key's whole hints, so a later line replaces an earlier one instead
        // of adding to it.
        hints_[match_key] = {texts_in(text::field(change, "ids")), texts_in(text::field(change, "texts")),
                             texts_in(text::field(change, "split"))};
        ++journal_lines_;
    }
}

void MemberIndex::write_journal(const std::string& new_lines, std::size_t new_line_count)
{
    journal_lines_ += new_line_count;
    // With a capacity of 50,000, lines are appended up to a count of 100,000; going beyond that
    // leads to a rewrite with one line for each key, at most 50,000.
    if (journal_lines_ <= 2 * hints_.capacity() && os::is_file(file_)) {
        os::File::open_for_appending(file_, os::Access::owner_only).write(new_lines);
        return;
    }
    std::string lines;
    // The map already holds the new changes, so new_lines is not needed here. The walk starts with
    // the least recently used key, so reading the file back ends with the most recent.
    for (const auto& [match_key, hints] : hints_)
        lines += journal_line(match_key, hints);
    os::create_folders(file_.parent_path(), os::Access::owner_only);
    os::write_file_atomically(file_, lines, os::Access::owner_only);
    // Lowered only once the file is replaced: if rewriting an overlong journal throws, the count
    // stays high and the next change tries again.
    journal_lines_ = hints_.size();
}

} // namespace tavrinox

#include "services/data_sources/registry/patient_directory.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/logging/logging.h"
#include "platform/text/strings.h"
#include "services/data_sources/registry/recordings.h"

namespace tavrinox {

namespace {

constexpr int first_page = 50;
constexpr int deep_search_limit = 5000;

// A source that ignores the limit returns more, and then nothing is missing.
bool may_be_cut(const std::vector<Json>& rows)
{
    return rows.size() == first_page;
}

bool is_patient(const std::optional<Json>& answer)
{
    return answer && answer->is_object() && !answer->empty();
}

bool contains_id(const std::vector<Json>& rows, const std::string& id)
{
    return std::ranges::any_of(rows, [&](const Json& row) { return record_text(row, "id") == id; });
}

// Searches one source for the rows that have the key, trying the texts until one of them has found
// the patient in an answer that was not cut.
std::vector<Json> search_members(const SourceSet& sources, BaseDataSource& source, const std::string& match_key,
                                 const std::vector<std::string>& texts)
{
    std::vector<Json> members;
    const auto collect = [&](const std::vector<Json>& rows) {
        bool found = false;
        for (const Json& row : rows) {
            if (make_patient_match_key(sources, row) != match_key)
                continue;
            found = true;
            if (!contains_id(members, record_text(row, "id")))
                members.push_back(row);
        }
        return found;
    };

    std::vector<std::string> cut_searches;
    for (const std::string& query : texts) {
        const std::vector<Json> rows = source.list_patients(query, first_page);
        const bool found = collect(rows);
        if (may_be_cut(rows))
            cut_searches.push_back(query);
        else if (found)
            return members;
    }
    // Backwards, because a name matches fewer patients than a short number.
    for (auto query = cut_searches.rbegin(); query != cut_searches.rend(); ++query) {
        if (collect(source.list_patients(*query, deep_search_limit)))
            break;
    }
    return members;
}

// The row that the source would have listed for this patient.
Json row_from_details(const Json& details)
{
    Json row = details;
    row.erase("aufnahmen");
    if (!row.contains("karteinummer"))
        row["karteinummer"] = text::field(details, "cardid");
    if (!row.contains("letzte_aufnahme")) {
        text::DateTime newest;
        for (const Json& recording : text::field(details, "aufnahmen"))
            newest = std::max(newest, parse_record_datetime(recording));
        row["letzte_aufnahme"] = newest == text::DateTime{} ? "" : text::format_datetime(newest, text::german_date);
    }
    return row;
}

// A search for "Nachname, Vorname": the part before the comma must be in the last name, the part after it in the
// first name, letter case aside.
struct NameSearch {
    std::string last_name;
    std::string first_name;

    // The text to ask the sources for, which they match against every name.
    const std::string& source_query() const { return last_name.empty() ? first_name : last_name; }

    bool matches(const Json& row) const
    {
        return text::contains(text::lower(record_text(row, "nachname")), text::lower(last_name))
            && text::contains(text::lower(record_text(row, "vorname")), text::lower(first_name));
    }
};

std::optional<NameSearch> name_search(const std::string& query)
{
    const std::size_t comma = query.find(',');
    if (comma == std::string::npos)
        return std::nullopt;
    NameSearch search{text::trim(query.substr(0, comma)), text::trim(query.substr(comma + 1))};
    if (search.source_query().empty())
        return std::nullopt;
    return search;
}

// Asks the sources one after the other, until one knows the patient.
std::optional<Json> first_answer(const SourceSet& sources, std::string_view operation,
                                 const std::function<std::optional<Json>(BaseDataSource&)>& question)
{
    for (const SourcePtr& source : sources.available_sources()) {
        std::optional<Json> answer;
        ask_guarded(*source, operation, [&] { answer = question(*source); });
        if (is_patient(answer))
            return answer;
    }
    return std::nullopt;
}

std::string last_name_of(const Json& row)
{
    return comparable_name(record_text(row, "nachname"));
}

std::vector<std::string> sources_of(const std::vector<Json>& rows)
{
    std::vector<std::string> keys;
    for (const Json& row : rows) {
        if (std::string key = record_text(row, "source"); std::ranges::find(keys, key) == keys.end())
            keys.push_back(std::move(key));
    }
    return keys;
}

// Whether every archive that may hold rows of a number answers now.
bool all_numbering_sources_available(const SourceSet& sources)
{
    return std::ranges::all_of(sources, [](const SourcePtr& source) {
        return !source->match_by_patient_id_enabled() || source->is_available();
    });
}

} // namespace

struct PatientDirectory::Member {
    Json row;
    std::optional<Json> details{}; // Already known when the member was not found by searching.
};

struct PatientDirectory::Namesakes {
    std::vector<Member> members;
    std::string keeper; // Empty unless the key is one of a number and birth date.
};

void log_split_number(const std::string& match_key, const std::vector<std::string>& sources)
{
    logging::warning(
        "Unter der Patientennummer {} führen die Archive {} verschiedene Personen mit gleichem "
        "Geburtsdatum; sie werden als getrennte Patienten gezeigt. Bitte die Nummer im Archiv korrigieren.",
        query_from_match_key(match_key), text::join(sources, ", "));
}

std::vector<Json> search_beyond_first_page(BaseDataSource& source, const std::string& query)
{
    std::vector<Json> rows = source.list_patients(query, first_page);
    return may_be_cut(rows) ? source.list_patients(query, deep_search_limit) : std::move(rows);
}

PatientDirectory::PatientDirectory(SourceSet sources, MemberIndex& index, FanOut mode)
    : sources_(std::move(sources))
    , index_(index)
    , mode_(mode)
{
}

std::vector<Json> PatientDirectory::list_patients(const std::string& query, int limit) const
{
    // The sources' own lists stop at a limit, so a patient whose last name many others share is looked for among
    // all of them.
    if (const auto names = name_search(query)) {
        auto rows = ask_all(
            sources_.available_sources(), "list_patients",
            [&](BaseDataSource& source) {
                std::vector<Json> found = search_beyond_first_page(source, names->source_query());
                std::erase_if(found, [&](const Json& row) { return !names->matches(row); });
                return found;
            },
            mode_);
        const auto wanted = static_cast<std::size_t>(limit);
        return hand_out(persons_of(rank_patient_rows(sources_, std::move(rows), wanted), wanted));
    }
    const int source_limit = query.empty() ? 2 * limit : limit;
    auto rows = ask_all(
        sources_.available_sources(), "list_patients",
        [&](BaseDataSource& source) { return source.list_patients(query, source_limit); }, mode_);
    const auto wanted = static_cast<std::size_t>(limit);
    return hand_out(persons_of(rank_patient_rows(sources_, std::move(rows), wanted), wanted));
}

std::vector<PatientGroup> PatientDirectory::search_all(const std::string& query) const
{
    auto rows = ask_all(
        sources_.available_sources(), "list_patients",
        [&](BaseDataSource& source) { return search_beyond_first_page(source, query); }, mode_);
    return rank_patient_rows(sources_, std::move(rows), SIZE_MAX);
}

std::vector<PatientGroup> PatientDirectory::persons_of(std::vector<PatientGroup> groups, std::size_t limit) const
{
    // The groups of the newest recordings hold the persons of the newest recordings.
    std::vector<PatientGroup> persons;
    bool any_split = false;
    for (PatientGroup& group : groups) {
        if (!is_number_and_birth_key(group.match_key)) {
            persons.push_back(std::move(group));
            continue;
        }
        std::vector<PatientGroup> parts = split_by_last_name(group, keeper_of_listed(group));
        if (parts.size() > 1) {
            any_split = true;
            if (index_.record_split(group.match_key, sources_of(group.rows)))
                log_split_number(group.match_key, index_.recall(group.match_key).split_sources);
        }
        std::ranges::move(parts, std::back_inserter(persons));
    }
    if (any_split)
        rank_groups(persons);
    if (persons.size() > limit)
        persons.erase(persons.begin() + static_cast<std::ptrdiff_t>(limit), persons.end());
    return persons;
}

std::string PatientDirectory::keeper_of_listed(const PatientGroup& group) const
{
    const std::string& key = group.match_key;
    if (std::string keeper = index_.recall(key).keeper; !keeper.empty())
        return keeper;
    // The rows of the earliest archive in the configuration keep the key. Rows come in that order, so only the
    // archives before the first row's are asked whether they hold the number too.
    const std::string first_source = record_text(group.rows.front(), "source");
    const std::string number = text::trim(patient_card_number(group.rows.front()));
    bool is_complete = true;
    for (const SourcePtr& source : sources_) {
        if (source->key() == first_source)
            break;
        if (!source->match_by_patient_id_enabled())
            continue;
        if (!source->is_available()) {
            is_complete = false;
            continue;
        }
        std::vector<Json> rows;
        ask_guarded(*source, "list_patients", [&] { rows = search_beyond_first_page(*source, number); });
        for (const Json& row : rows) {
            if (make_patient_match_key(sources_, row) == key)
                return is_complete ? index_.claim_keeper(key, last_name_of(row)) : std::string();
        }
    }
    // While an earlier archive is away, nobody can tell: every row then gets a key of its own, which is never
    // another person's, until the key's keeper is known.
    return is_complete ? index_.claim_keeper(key, last_name_of(group.rows.front())) : std::string();
}

std::vector<Json> PatientDirectory::hand_out(const std::vector<PatientGroup>& groups) const
{
    index_.remember(groups);
    std::vector<Json> patients;
    patients.reserve(groups.size());
    for (const PatientGroup& group : groups)
        patients.push_back(merge_patient_rows(sources_, group));
    return patients;
}

PatientDirectory::Namesakes PatientDirectory::find_namesakes(const std::string& match_key,
                                                             const std::string& hints_key) const
{
    MemberHints hints;
    if (const std::string query = query_from_match_key(match_key); query.empty()) {
        hints.ids = {global_id_from_match_key(match_key)};
    } else {
        hints = index_.recall(match_key);
        if (hints_key != match_key) {
            const MemberHints more = index_.recall(hints_key);
            hints.ids.insert(hints.ids.end(), more.ids.begin(), more.ids.end());
            hints.search_texts.insert(hints.search_texts.end(), more.search_texts.begin(), more.search_texts.end());
        }
        std::erase(hints.search_texts, query);
        hints.search_texts.insert(hints.search_texts.begin(), query);
    }

    const auto members_in = [&](BaseDataSource& source) {
        std::vector<Json> rows;
        ask_guarded(source, "build_registry_patient_from_match_key",
                    [&] { rows = search_members(sources_, source, match_key, hints.search_texts); });
        std::vector<Member> members;
        members.reserve(rows.size());
        for (const Json& row : rows)
            members.push_back({row});

        for (const std::string& id : hints.ids) {
            const auto routed = sources_.split_global_id(id);
            if (!routed || routed->source.get() != &source || contains_id(rows, id))
                continue;
            std::optional<Json> details;
            ask_guarded(source, "get_patient_details", [&] { details = source.get_patient_details(routed->local); });
            // The id may have come to mean someone else, as when the source was pointed at another archive.
            if (is_patient(details) && make_patient_match_key(sources_, *details) == match_key) {
                rows.push_back(row_from_details(*details));
                members.push_back({rows.back(), std::move(details)});
            }
        }
        return members;
    };
    Namesakes namesakes{
        ask_all(sources_.available_sources(), "build_registry_patient_from_match_key", members_in, mode_), {}};
    if (!is_number_and_birth_key(match_key) || namesakes.members.empty())
        return namesakes;

    std::vector<std::string> names;
    std::vector<Json> rows;
    for (const Member& member : namesakes.members) {
        rows.push_back(member.row);
        if (std::string name = last_name_of(member.row); std::ranges::find(names, name) == names.end())
            names.push_back(std::move(name));
    }
    const bool is_complete = all_numbering_sources_available(sources_);
    if (names.size() > 1 && index_.record_split(match_key, sources_of(rows)))
        log_split_number(match_key, index_.recall(match_key).split_sources);
    if (names.size() == 1 && is_complete)
        index_.forget_split(match_key);
    // While an archive is away, its rows may be those that keep the key, which then opens nobody until it is back.
    namesakes.keeper = index_.recall(match_key).keeper;
    if (namesakes.keeper.empty() && is_complete)
        namesakes.keeper = index_.claim_keeper(match_key, names.front());
    return namesakes;
}

std::vector<PatientDirectory::Member> PatientDirectory::find_members(const std::string& match_key) const
{
    const auto split = parse_split_match_key(match_key);
    Namesakes namesakes = find_namesakes(split ? split->first : match_key, match_key);
    if (split || is_number_and_birth_key(match_key)) {
        const std::string wanted = split ? split->second : namesakes.keeper;
        std::erase_if(namesakes.members, [&](const Member& member) { return last_name_of(member.row) != wanted; });
    }
    return std::move(namesakes.members);
}

std::optional<Json> PatientDirectory::merge_members(const std::string& match_key,
                                                    const std::vector<Member>& members) const
{
    if (members.empty())
        return std::nullopt;
    PatientGroup group{match_key, {}};
    for (const Member& member : members)
        group.rows.push_back(member.row);
    return std::move(hand_out({group}).front());
}

std::optional<Json> PatientDirectory::find_registry_patient(const std::string& registry_id) const
{
    const std::string match_key = decode_registry_patient_id(registry_id).value_or("");
    return merge_members(match_key, find_members(match_key));
}

std::optional<Json> PatientDirectory::find_registry_patient_for_source_patient(const Json& source_patient) const
{
    if (!is_patient(source_patient))
        return std::nullopt;
    // The members of a merged record were remembered when it was handed out, and its id names its person.
    if (const std::string id = record_text(source_patient, "id"); is_registry_patient_id(id))
        return find_registry_patient(id);
    std::string match_key = make_patient_match_key(sources_, source_patient);
    index_.remember({{match_key, std::vector<Json>(1, source_patient)}});
    if (!is_number_and_birth_key(match_key))
        return merge_members(match_key, find_members(match_key));

    Namesakes namesakes = find_namesakes(match_key, match_key);
    const std::string name = last_name_of(source_patient);
    std::erase_if(namesakes.members, [&](const Member& member) { return last_name_of(member.row) != name; });
    if (name != namesakes.keeper)
        match_key = make_split_match_key(match_key, name);
    return merge_members(match_key, namesakes.members);
}

std::optional<Json> PatientDirectory::merged_details(const std::string& registry_id) const
{
    const std::string match_key = decode_registry_patient_id(registry_id).value_or("");
    std::vector<Member> members = find_members(match_key);
    std::optional<Json> patient = merge_members(match_key, members);
    if (!patient)
        return std::nullopt;

    run_parallel(members.size(), mode_, [&](std::size_t index) {
        Member& member = members[index];
        const auto routed = sources_.split_global_id(record_text(member.row, "id"));
        if (member.details || !routed || !routed->source->is_available())
            return;
        ask_guarded(*routed->source, "get_patient_details",
                    [&] { member.details = routed->source->get_patient_details(routed->local); });
    });

    std::vector<Json> recordings;
    Json source_details = Json::array();
    for (Member& member : members) {
        if (!is_patient(member.details))
            continue;
        std::ranges::move(recordings_of(*member.details), std::back_inserter(recordings));
        source_details.push_back(std::move(*member.details));
    }
    (*patient)["aufnahmen"] = present(std::move(recordings));
    (*patient)["source_details"] = std::move(source_details);
    return patient;
}

std::optional<Json> PatientDirectory::get_patient_details(const std::string& patient_id) const
{
    if (is_registry_patient_id(patient_id))
        return merged_details(patient_id);

    // An id without its source could be any archive's patient, unless there is only one archive.
    auto routed = sources_.split_global_id(patient_id);
    if (!routed) {
        SourcePtr sole = sources_.sole_source();
        if (!sole)
            return std::nullopt;
        routed = Routed{std::move(sole), patient_id};
    }
    if (!routed->source->is_available())
        return std::nullopt;
    std::optional<Json> details = routed->source->get_patient_details(routed->local);
    if (!is_patient(details))
        return std::nullopt;
    if (details->contains("aufnahmen"))
        (*details)["aufnahmen"] = present(recordings_of(*details));
    return details;
}

std::optional<Json> PatientDirectory::get_patient_by_guid(const std::string& guid) const
{
    return first_answer(sources_, "get_patient_by_guid",
                        [&](BaseDataSource& source) { return source.get_patient_by_guid(guid); });
}

std::vector<Json> PatientDirectory::list_patient_images_by_guid(const std::string& guid) const
{
    return present(ask_all(
        sources_.available_sources(), "list_patient_images_by_guid",
        [&](BaseDataSource& source) { return source.list_patient_images_by_guid(guid); }, mode_));
}

std::vector<Json> PatientDirectory::present(std::vector<Json> recordings) const
{
    return enrich_records_with_source_info(sources_, sort_recordings(std::move(recordings)));
}

} // namespace tavrinox

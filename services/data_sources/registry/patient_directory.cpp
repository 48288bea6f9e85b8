#include "services/data_sources/registry/patient_directory.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/logging/logging.h"
#include "platform/text/strings.h"
#include "services/data_sources/registry/recordings.h"
#include "services/data_sources/registry/registry.h"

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

bool is_number_key(std::string_view match_key)
{
    return match_key.starts_with("patientidbirth:") || match_key.starts_with("patientidname:");
}

// The rows of one key in one source, and the texts that may find them there, the key's own first.
struct MemberSearch {
    std::string match_key;
    std::vector<std::string> texts;
};

// Searches one source for the rows of each key, trying the key's texts until one of them has found the patient in
// an answer that was not cut. The source gets the texts of all keys together, in two rounds, and their answers are
// taken in each key's order, so that each key finds what asking its texts one after the other would find.
std::vector<std::vector<Json>> search_members(const SourceSet& sources, BaseDataSource& source,
                                              const std::vector<MemberSearch>& searches)
{
    struct Progress {
        std::vector<Json> members;
        std::vector<std::string> cut_searches;
        bool is_done = false;
    };
    std::vector<Progress> progress(searches.size());
    const auto collect = [&](std::size_t search, const std::vector<Json>& rows) {
        bool found = false;
        for (const Json& row : rows) {
            if (make_patient_match_key(sources, row) != searches[search].match_key)
                continue;
            found = true;
            if (!contains_id(progress[search].members, record_text(row, "id")))
                progress[search].members.push_back(row);
        }
        return found;
    };
    // Asks the texts that `texts_of` picks for each unfinished search, each text once, and hands the answers to
    // `take` in the order of each search.
    const auto ask_round = [&](int limit, const auto& texts_of, const auto& take) {
        std::vector<std::string> queries;
        std::vector<std::pair<std::size_t, std::size_t>> asked; // The search and its query.
        for (std::size_t search = 0; search < searches.size(); ++search) {
            if (progress[search].is_done)
                continue;
            for (const std::string& text : texts_of(search)) {
                const auto known = std::ranges::find(queries, text);
                asked.emplace_back(search, static_cast<std::size_t>(known - queries.begin()));
                if (known == queries.end())
                    queries.push_back(text);
            }
        }
        if (queries.empty())
            return;
        const std::vector<std::vector<Json>> answers = source.list_patients_for_each(queries, limit);
        for (const auto& [search, query] : asked) {
            if (!progress[search].is_done && query < answers.size())
                take(search, queries[query], answers[query]);
        }
    };
    const auto take_first_page = [&](std::size_t search, const std::string& query, const std::vector<Json>& rows) {
        const bool found = collect(search, rows);
        if (may_be_cut(rows))
            progress[search].cut_searches.push_back(query);
        else if (found)
            progress[search].is_done = true;
    };

    // Every row of a number's key carries that number, so an archive that finds the rows of card numbers by them
    // finds all rows of those keys at once, and their texts need not be searched.
    std::vector<std::string> numbers;
    for (const MemberSearch& search : searches) {
        if (std::string number = query_from_match_key(search.match_key);
            is_number_key(search.match_key) && std::ranges::find(numbers, number) == numbers.end())
            numbers.push_back(std::move(number));
    }
    if (const auto rows = numbers.empty() ? std::nullopt : source.list_patients_of_card_numbers(numbers)) {
        // A key that a look-up of only some spellings did not find is searched by its texts.
        const bool is_complete = source.finds_every_spelling_of_card_numbers();
        std::unordered_map<std::string, std::vector<std::size_t>> searches_of_key;
        for (std::size_t search = 0; search < searches.size(); ++search) {
            if (is_number_key(searches[search].match_key)) {
                searches_of_key[searches[search].match_key].push_back(search);
                progress[search].is_done = is_complete;
            }
        }
        for (const Json& row : *rows) {
            const auto found = searches_of_key.find(make_patient_match_key(sources, row));
            if (found == searches_of_key.end())
                continue;
            for (const std::size_t search : found->second) {
                progress[search].is_done = true;
                if (!contains_id(progress[search].members, record_text(row, "id")))
                    progress[search].members.push_back(row);
            }
        }
    }
    ask_round(first_page, [&](std::size_t search) { return searches[search].texts; }, take_first_page);
    // Backwards, because a name matches fewer patients than a short number.
    ask_round(
        deep_search_limit,
        [&](std::size_t search) {
            const auto& cut = progress[search].cut_searches;
            return std::vector<std::string>(cut.rbegin(), cut.rend());
        },
        [&](std::size_t search, const std::string&, const std::vector<Json>& rows) {
            if (collect(search, rows))
                progress[search].is_done = true;
        });

    std::vector<std::vector<Json>> members;
    members.reserve(progress.size());
    for (Progress& found : progress)
        members.push_back(std::move(found.members));
    return members;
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

// Asks the sources one after the other, until one knows the patient; one that is late is passed over. `question` must
// own what it uses, as for ask_all().
std::optional<Json> first_answer(const SourceSet& sources, std::string_view operation,
                                 std::function<std::optional<Json>(BaseDataSource&)> question)
{
    for (const SourcePtr& source : sources.available_sources()) {
        std::vector<Json> answer = ask_all({source}, operation, [question](BaseDataSource& asked) {
            std::optional<Json> found = question(asked);
            return is_patient(found) ? std::vector<Json>{std::move(*found)} : std::vector<Json>{};
        });
        if (!answer.empty())
            return std::move(answer.front());
    }
    return std::nullopt;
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

struct PatientDirectory::Person {
    PersonKey key;
    std::vector<Member> members;
};

void log_split_number(const std::string& match_key, const std::vector<std::string>& sources)
{
    logging::warning(
        "Unter der Patientennummer {} führen die Archive {} verschiedene Personen mit gleichem "
        "Geburtsdatum; sie werden als getrennte Patienten gezeigt. Bitte die Nummer im Archiv korrigieren.",
        query_from_match_key(match_key), text::join(sources, ", "));
}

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

std::vector<Json> search_beyond_first_page(BaseDataSource& source, const std::string& query)
{
    std::vector<Json> rows = source.list_patients(query, first_page);
    return may_be_cut(rows) ? source.list_patients(query, deep_search_limit) : std::move(rows);
}

PatientDirectory::PatientDirectory(SourceSet sources, MemberIndex& index, FanOut mode, Enter enter)
    : sources_(std::move(sources))
    , index_(index)
    , mode_(mode)
    , enter_(std::move(enter))
{
}

std::vector<Json> PatientDirectory::list_patients(const std::string& query, int limit) const
{
    // The sources' own lists stop at a limit, so a patient whose last name many others share is looked for among
    // all of them.
    if (const auto names = name_search(query)) {
        auto rows = ask_all(
            askable_sources(), "list_patients",
            [names = *names](BaseDataSource& source) {
                std::vector<Json> found = search_beyond_first_page(source, names.source_query());
                std::erase_if(found, [&](const Json& row) { return !names.matches(row); });
                return found;
            },
            mode_, unanswered_);
        const auto wanted = static_cast<std::size_t>(limit);
        return hand_out(persons_of(rank_patient_rows(sources_, std::move(rows), wanted), wanted));
    }
    const int source_limit = query.empty() ? 2 * limit : limit;
    auto rows = ask_all(
        askable_sources(), "list_patients",
        [query, source_limit](BaseDataSource& source) { return source.list_patients(query, source_limit); }, mode_,
        unanswered_);
    const auto wanted = static_cast<std::size_t>(limit);
    return hand_out(persons_of(rank_patient_rows(sources_, std::move(rows), wanted), wanted));
}

std::vector<PatientGroup> PatientDirectory::search_all(const std::string& query) const
{
    auto rows = ask_all(
        askable_sources(), "list_patients",
        [query](BaseDataSource& source) { return search_beyond_first_page(source, query); }, mode_, unanswered_);
    return rank_patient_rows(sources_, std::move(rows), SIZE_MAX);
}

std::vector<PatientGroup> PatientDirectory::persons_of(std::vector<PatientGroup> groups, std::size_t limit) const
{
    std::unordered_set<std::string> listed;
    for (const PatientGroup& group : groups) {
        for (const Json& row : group.rows)
            listed.insert(record_text(row, "id"));
    }
    // Whether a key's rows are one person depends on all of them, also on those that the search did not list.
    groups = with_all_members(std::move(groups));
    // The groups of the newest recordings hold the persons of the newest recordings.
    std::vector<PatientGroup> persons;
    bool any_split = false;
    for (PatientGroup& group : groups) {
        std::vector<PatientGroup> parts = split_into_persons(group);
        if (parts.size() > 1) {
            any_split = true;
            note_split(group.match_key, group.rows);
        }
        // Only the persons that the search found: the others of the number came along to tell them apart.
        for (PatientGroup& part : parts) {
            if (std::ranges::any_of(part.rows,
                                    [&](const Json& row) { return listed.contains(record_text(row, "id")); }))
                persons.push_back(std::move(part));
        }
    }
    if (any_split)
        rank_groups(persons);
    if (persons.size() > limit)
        persons.erase(persons.begin() + static_cast<std::ptrdiff_t>(limit), persons.end());
    return persons;
}

void PatientDirectory::note_split(const std::string& match_key, const std::vector<Json>& rows) const
{
    if (is_number_and_birth_key(match_key) && index_.record_split(match_key, sources_of(rows)))
        log_split_number(match_key, index_.recall(match_key).split_sources);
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

std::vector<PatientGroup> PatientDirectory::with_all_members(std::vector<PatientGroup> groups) const
{
    // Opening a row searches with what is known of its key, which then includes the row's own spellings.
    index_.remember(groups);
    const std::vector<SourcePtr> available = askable_sources();
    std::vector<std::vector<std::size_t>> groups_of_source(available.size());
    std::vector<std::vector<KeyHints>> keys_of_source(available.size());
    for (std::size_t index = 0; index < groups.size(); ++index) {
        const PatientGroup& group = groups[index];
        if (group.rows.empty() || query_from_match_key(group.match_key).empty())
            continue;
        const std::vector<std::string> present = sources_of(group.rows);
        const bool is_by_number = !group.match_key.starts_with("namebirth:");
        // An archive that listed a row of the key may hold more of them, of other persons, which the search did
        // not find. Searching all of them again would cost each page as much as the search itself, so such an
        // archive is asked only when it finds card numbers at once, or when the key has been seen to be several
        // persons. That note is a hint of where to look: the persons are still told apart by what the archives
        // hold, and an id that turns out to be several persons' opens nobody.
        const bool is_known_split = !index_.recall(group.match_key).split_sources.empty();
        std::optional<KeyHints> hints;
        for (std::size_t source = 0; source < available.size(); ++source) {
            if (is_by_number && !available[source]->match_by_patient_id_enabled())
                continue;
            const bool is_present = std::ranges::find(present, available[source]->key()) != present.end();
            if (is_present && !is_known_split && !is_number_key(group.match_key))
                continue;
            if (!hints)
                hints = KeyHints{group.match_key, hints_of(group.match_key, group.match_key)};
            groups_of_source[source].push_back(index);
            keys_of_source[source].push_back(is_present && !is_known_split ? KeyHints{group.match_key, {}} : *hints);
        }
    }

    // Shared with the searches, since one that is late runs on after the page has been answered.
    const auto found = std::make_shared<std::vector<std::vector<std::vector<Member>>>>(available.size());
    const std::vector<bool> in_time = ask_each_in_time(
        available, "build_registry_patient_from_match_key",
        [found, available, unanswered = unanswered_, sources = sources_,
         keys_of_source = std::move(keys_of_source)](std::size_t source) {
            if (keys_of_source[source].empty())
                return;
            if (!ask_guarded(*available[source], "build_registry_patient_from_match_key", [&] {
                    (*found)[source] = members_in(sources, *available[source], keys_of_source[source]);
                }))
                unanswered->add(available[source]->key());
        },
        mode_);

    std::vector<bool> is_completed(groups.size());
    for (std::size_t source = 0; source < available.size(); ++source) {
        if (!in_time[source]) {
            unanswered_->add(available[source]->key());
            continue;
        }
        for (std::size_t asked = 0; asked < (*found)[source].size(); ++asked) {
            PatientGroup& group = groups[groups_of_source[source][asked]];
            for (Member& member : (*found)[source][asked]) {
                if (contains_id(group.rows, record_text(member.row, "id")))
                    continue;
                group.rows.push_back(std::move(member.row));
                is_completed[groups_of_source[source][asked]] = true;
            }
        }
    }
    if (std::ranges::find(is_completed, true) == is_completed.end())
        return groups;
    // In the order of the archives, as opening the row finds them, so that the row takes the same first record.
    const auto position = [&](const Json& row) {
        const std::string key = record_text(row, "source");
        const auto found_at =
            std::ranges::find_if(sources_, [&](const SourcePtr& source) { return source->key() == key; });
        return std::ranges::distance(sources_.begin(), found_at);
    };
    for (std::size_t index = 0; index < groups.size(); ++index) {
        if (is_completed[index])
            std::ranges::stable_sort(groups[index].rows, {}, position);
    }
    rank_groups(groups);
    return groups;
}

MemberHints PatientDirectory::hints_of(const std::string& match_key, const std::string& hints_key) const
{
    MemberHints hints;
    const std::string query = query_from_match_key(match_key);
    if (query.empty()) {
        hints.ids = {global_id_from_match_key(match_key)};
        return hints;
    }
    hints = index_.recall(match_key);
    if (hints_key != match_key) {
        const MemberHints more = index_.recall(hints_key);
        hints.ids.insert(hints.ids.end(), more.ids.begin(), more.ids.end());
        hints.search_texts.insert(hints.search_texts.end(), more.search_texts.begin(), more.search_texts.end());
    }
    std::erase(hints.search_texts, query);
    hints.search_texts.insert(hints.search_texts.begin(), query);
    return hints;
}

std::vector<std::vector<PatientDirectory::Member>>
PatientDirectory::members_in(const SourceSet& sources, BaseDataSource& source, const std::vector<KeyHints>& keys)
{
    std::vector<MemberSearch> searches;
    searches.reserve(keys.size());
    for (const KeyHints& key : keys)
        searches.push_back({key.match_key, key.hints.search_texts});
    std::vector<std::vector<Json>> found = search_members(sources, source, searches);

    std::vector<std::vector<Member>> members(keys.size());
    for (std::size_t index = 0; index < keys.size(); ++index) {
        std::vector<Json>& rows = found[index];
        for (const Json& row : rows)
            members[index].push_back({row});
        for (const std::string& id : keys[index].hints.ids) {
            const auto routed = sources.split_global_id(id);
            if (!routed || routed->source.get() != &source || contains_id(rows, id))
                continue;
            std::optional<Json> details = source.get_patient_details(routed->local);
            // The id may have come to mean someone else, as when the source was pointed at another archive.
            if (is_patient(details) && make_patient_match_key(sources, *details) == keys[index].match_key) {
                rows.push_back(row_from_details(*details));
                members[index].push_back({rows.back(), std::move(details)});
            }
        }
    }
    return members;
}

std::vector<PatientDirectory::Person> PatientDirectory::find_persons(const std::string& match_key,
                                                                     const std::string& hints_key) const
{
    const KeyHints key{match_key, hints_of(match_key, hints_key)};
    const auto members_in = [sources = sources_, key](BaseDataSource& source) {
        return std::move(PatientDirectory::members_in(sources, source, {key}).front());
    };
    std::vector<Member> members =
        ask_all(askable_sources(), "build_registry_patient_from_match_key", members_in, mode_, unanswered_);

    std::vector<Person> persons;
    std::vector<Json> rows;
    for (Member& member : members) {
        rows.push_back(member.row);
        PersonKey person = person_of_row(match_key, member.row);
        const auto known =
            std::ranges::find_if(persons, [&](const Person& other) { return other.key.is_same_person(person); });
        if (known != persons.end()) {
            known->key.take_spelling_of(person);
            known->members.push_back(std::move(member));
        } else {
            persons.push_back({std::move(person), {std::move(member)}});
        }
    }
    if (persons.size() > 1)
        note_split(match_key, rows);
    else if (all_numbering_sources_available(sources_))
        index_.forget_split(match_key);
    return persons;
}

std::vector<PatientDirectory::Member> PatientDirectory::find_members(const std::string& match_key) const
{
    const auto person = parse_person_match_key(match_key);
    if (!person)
        throw UnknownPatientIdError();
    std::vector<Person> persons = find_persons(person->match_key, match_key);
    require_answers(person->match_key);
    std::erase_if(persons, [&](const Person& other) { return !other.key.is_same_person(*person); });
    // Two persons whose names differ where the id's spelling lacks a mark: it could be either.
    if (persons.size() > 1)
        throw UnknownPatientIdError();
    return persons.empty() ? std::vector<Member>{} : std::move(persons.front().members);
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
    const std::string match_key = make_patient_match_key(sources_, source_patient);
    index_.remember({{match_key, std::vector<Json>(1, source_patient)}});
    std::vector<Person> persons = find_persons(match_key, match_key);
    const PersonKey wanted = person_of_row(match_key, source_patient);
    const auto found =
        std::ranges::find_if(persons, [&](const Person& person) { return person.key.is_same_person(wanted); });
    if (found == persons.end())
        return std::nullopt;
    return merge_members(make_person_match_key(found->key), found->members);
}

std::optional<Json> PatientDirectory::merged_details(const std::string& registry_id) const
{
    const std::string match_key = decode_registry_patient_id(registry_id).value_or("");
    std::vector<Member> members = find_members(match_key);
    std::optional<Json> patient = merge_members(match_key, members);
    if (!patient)
        return std::nullopt;

    // The members that an archive is asked about, each with its source; shared with the questions, since one that
    // is late runs on after the details have been answered.
    std::vector<std::size_t> asked;
    std::vector<SourcePtr> asked_sources;
    const auto asked_details = std::make_shared<std::vector<std::pair<std::string, std::optional<Json>>>>();
    for (std::size_t index = 0; index < members.size(); ++index) {
        auto routed = sources_.split_global_id(record_text(members[index].row, "id"));
        if (members[index].details || !routed || !routed->source->is_available())
            continue;
        asked.push_back(index);
        asked_sources.push_back(std::move(routed->source));
        asked_details->emplace_back(std::move(routed->local), std::nullopt);
    }
    const std::vector<bool> in_time = ask_each_in_time(
        asked_sources, "get_patient_details",
        [asked_details, asked_sources, unanswered = unanswered_](std::size_t index) {
            auto& [local, details] = (*asked_details)[index];
            if (!ask_guarded(*asked_sources[index], "get_patient_details",
                             [&] { details = asked_sources[index]->get_patient_details(local); }))
                unanswered->add(asked_sources[index]->key());
        },
        mode_);
    for (std::size_t index = 0; index < asked.size(); ++index) {
        if (in_time[index])
            members[asked[index]].details = std::move((*asked_details)[index].second);
        else
            unanswered_->add(asked_sources[index]->key());
    }
    // A member whose archive failed now may hold records of the person that the details would lack.
    require_answers(shared_match_key(match_key));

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
    // An archive that cannot be asked, or fails to answer, says nothing of whether the patient is there.
    if (!routed->source->is_available())
        throw ArchiveNotAnsweringError({routed->source->name()});
    std::optional<SourceTurns::Turn> turn;
    if (enter_)
        turn.emplace(enter_(routed->source));
    std::optional<Json> details;
    try {
        details = routed->source->get_patient_details(routed->local);
    } catch (const std::exception& error) {
        if (!is_failure_to_read(error))
            throw;
        logging::error("Datenquelle '{}' Fehler bei get_patient_details: {}", routed->source->key(), error.what());
        throw ArchiveNotAnsweringError({routed->source->name()});
    }
    if (!is_patient(details))
        return std::nullopt;
    if (details->contains("aufnahmen"))
        (*details)["aufnahmen"] = present(recordings_of(*details));
    return details;
}

std::optional<Json> PatientDirectory::get_patient_by_guid(const std::string& guid) const
{
    return first_answer(sources_, "get_patient_by_guid",
                        [guid](BaseDataSource& source) { return source.get_patient_by_guid(guid); });
}

std::vector<Json> PatientDirectory::list_patient_images_by_guid(const std::string& guid) const
{
    return present(ask_all(
        askable_sources(), "list_patient_images_by_guid",
        [guid](BaseDataSource& source) { return source.list_patient_images_by_guid(guid); }, mode_, unanswered_));
}

void PatientDirectory::expect_archives(std::vector<std::string> keys)
{
    read_in_ = std::move(keys);
}

std::vector<SourcePtr> PatientDirectory::askable_sources() const
{
    std::vector<SourcePtr> available;
    for (const SourcePtr& source : sources_) {
        if (source->is_available())
            available.push_back(source);
        else
            unanswered_->add(source->key());
    }
    return available;
}

std::vector<std::string> PatientDirectory::unanswered_sources() const
{
    std::vector<std::string> keys;
    for (const SourcePtr& source : sources_) {
        if (!source->is_available() || unanswered_->contains(source->key()))
            keys.push_back(source->key());
    }
    return keys;
}

void PatientDirectory::require_answers(const std::string& rows_key) const
{
    std::vector<std::string> could_hold = read_in_;
    if (could_hold.empty()) {
        const bool is_by_number = is_number_key(rows_key);
        for (const SourcePtr& source : sources_) {
            if (!is_by_number || source->match_by_patient_id_enabled())
                could_hold.push_back(source->key());
        }
    }
    std::vector<std::string> silent;
    for (const std::string& key : could_hold) {
        const SourcePtr source = sources_.find(key);
        if (!source || !source->is_available() || unanswered_->contains(key))
            silent.push_back(source ? source->name() : key);
    }
    if (!silent.empty())
        throw ArchiveNotAnsweringError(silent);
}

std::vector<Json> PatientDirectory::present(std::vector<Json> recordings) const
{
    return enrich_records_with_source_info(sources_, sort_recordings(std::move(recordings)));
}

} // namespace tavrinox

#include "services/data_sources/registry/patient_matching.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/text/dates.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "services/data_sources/registry/recordings.h"

namespace tavrinox {

namespace {

constexpr std::string_view registry_prefix = "registry:";
constexpr std::string_view source_prefix = "source:";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A "#" in the shape stands for one digit.
bool has_shape(std::string_view value, std::string_view shape)
{
    return std::ranges::equal(value, shape,
                              [](char c, char wanted) { return wanted == '#' ? is_digit(c) : c == wanted; });
}

std::string_view umlaut_spelling(std::string_view rest)
{
    constexpr std::pair<std::string_view, std::string_view> spellings[]{
        {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"ß", "ss"}};
    for (const auto& [letter, spelling] : spellings) {
        if (rest.starts_with(letter))
            return spelling;
    }
    return {};
}

bool matches_by_number(const SourceSet& sources, std::string_view source_key)
{
    const SourcePtr source = sources.find(source_key);
    return !source || source->match_by_patient_id_enabled();
}

std::string or_none(std::string value)
{
    return value.empty() ? "None" : std::move(value);
}

// The earliest moment when the row has no readable date.
text::DateTime last_recording_date(const Json& row)
{
    return text::parse_datetime(record_text(row, "letzte_aufnahme"), text::german_date).value_or(text::DateTime{});
}

// The row with the newest readable date, else the first that has any text there, else the first.
const Json& most_recent_row(const std::vector<Json>& rows)
{
    return *std::ranges::max_element(rows, {}, [](const Json& row) {
        return std::pair{last_recording_date(row), !record_text(row, "letzte_aufnahme").empty()};
    });
}

} // namespace

std::string normalize_patient_text(std::string_view value)
{
    const std::string lower = text::lower(value);
    std::string normalized;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (is_digit(lower[i]) || (lower[i] >= 'a' && lower[i] <= 'z'))
            normalized += lower[i];
        else
            normalized += umlaut_spelling(std::string_view{lower}.substr(i));
    }
    return normalized;
}

std::string normalize_birthdate(std::string_view value)
{
    std::string date = text::trim(value);
    if (has_shape(date, "##.##.####"))
        return date.substr(6) + '-' + date.substr(3, 2) + '-' + date.substr(0, 2);
    return date;
}

std::string normalize_birthdate_vdds(std::string_view value)
{
    std::string date = normalize_birthdate(value);
    if (has_shape(date, "########"))
        return date.substr(0, 4) + '-' + date.substr(4, 2) + '-' + date.substr(6);
    return date;
}

std::string make_patient_match_key(const SourceSet& sources, const Json& patient)
{
    const std::string source_key = record_text(patient, "source");
    const std::string birth = normalize_birthdate(record_text(patient, "geburtsdatum"));
    const std::string number =
        matches_by_number(sources, source_key) ? normalize_patient_text(patient_card_number(patient)) : "";
    if (!number.empty() && !birth.empty())
        return fmt::format("patientidbirth:{}:{}", number, birth);

    const std::string last = normalize_patient_text(record_text(patient, "nachname"));
    const std::string first = normalize_patient_text(record_text(patient, "vorname"));
    if (!last.empty() && !first.empty()) {
        if (!number.empty())
            return fmt::format("patientidname:{}:{}:{}", number, last, first);
        if (!birth.empty())
            return fmt::format("namebirth:{}:{}:{}", last, first, birth);
    }
    return fmt::format("{}{}:{}", source_prefix, or_none(source_key),
                       or_none(first_record_text(patient, {"source_id", "id"})));
}

std::string query_from_match_key(std::string_view match_key)
{
    for (const std::string_view form : {"patientidbirth:", "patientidname:", "namebirth:"}) {
        if (match_key.starts_with(form)) {
            match_key.remove_prefix(form.size());
            return std::string{match_key.substr(0, match_key.find(':'))};
        }
    }
    return {};
}

std::string global_id_from_match_key(std::string_view match_key)
{
    return match_key.starts_with(source_prefix) ? std::string{match_key.substr(source_prefix.size())} : "";
}

bool is_registry_patient_id(std::string_view patient_id)
{
    return patient_id.starts_with(registry_prefix);
}

std::string make_registry_patient_id(std::string_view match_key)
{
    return std::string{registry_prefix} + text::to_base64_url(match_key);
}

std::optional<std::string> decode_registry_patient_id(std::string_view patient_id)
{
    if (!is_registry_patient_id(patient_id))
        return std::nullopt;
    auto match_key = text::from_base64(patient_id.substr(registry_prefix.size()));
    if (!match_key || !text::is_valid_utf8(*match_key))
        return std::nullopt;
    return match_key;
}

std::vector<PatientGroup> rank_patient_rows(const SourceSet& sources, std::vector<Json> rows, std::size_t limit)
{
    // Only keys and dates are worked out for all rows: a search for "a" can return a whole archive.
    struct Person {
        const std::string* match_key;
        text::DateTime newest;
    };
    std::vector<Person> persons;
    std::unordered_map<std::string, std::size_t> person_of_key;
    person_of_key.reserve(rows.size());
    std::vector<std::size_t> person_of_row;
    person_of_row.reserve(rows.size());
    for (const Json& row : rows) {
        const auto [entry, is_new] = person_of_key.try_emplace(make_patient_match_key(sources, row), persons.size());
        if (is_new)
            persons.push_back({&entry->first, {}});
        text::DateTime& newest = persons[entry->second].newest;
        newest = std::max(newest, last_recording_date(row));
        person_of_row.push_back(entry->second);
    }

    std::vector<std::size_t> ranking(persons.size());
    std::iota(ranking.begin(), ranking.end(), 0);
    std::ranges::stable_sort(ranking, std::greater{}, [&](std::size_t person) { return persons[person].newest; });

    std::vector<PatientGroup> groups(std::min(limit, persons.size()));
    std::vector<PatientGroup*> group_of_person(persons.size());
    for (std::size_t rank = 0; rank < groups.size(); ++rank) {
        groups[rank].match_key = *persons[ranking[rank]].match_key;
        group_of_person[ranking[rank]] = &groups[rank];
    }
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (PatientGroup* group = group_of_person[person_of_row[row]])
            group->rows.push_back(std::move(rows[row]));
    }
    return groups;
}

Json merge_patient_rows(const SourceSet& sources, const PatientGroup& group)
{
    Json member_ids = Json::object();
    Json icons = Json::array();
    for (const Json& row : group.rows) {
        const std::string key = record_text(row, "source");
        if (key.empty())
            continue;
        if (!member_ids.contains(key))
            icons.push_back(
                {{"source", key}, {"title", source_title(sources, key)}, {"source_icon_url", source_icon_url(key)}});
        member_ids[key] = text::field(row, "id");
    }

    const std::string id = make_registry_patient_id(group.match_key);
    Json merged = group.rows.front();
    if (const Json& newest = text::field(most_recent_row(group.rows), "letzte_aufnahme"); !newest.is_null())
        merged["letzte_aufnahme"] = newest;
    merged["id"] = id;
    merged["registry_id"] = id;
    merged["match_key"] = group.match_key;
    merged["sources"] = member_ids;
    merged["source_patients"] = group.rows;
    merged["source_icons"] = std::move(icons);
    merged["source_count"] = member_ids.size();
    merged["merged"] = true;
    return merged;
}

} // namespace tavrinox

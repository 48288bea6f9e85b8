#include "services/data_sources/registry/patient_lookup.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/text/strings.h"

namespace tavrinox {

namespace {

struct Person {
    Person(const std::string& last, const std::string& first, const std::string& birth)
        : last_name(comparable_name(last))
        , first_name(comparable_name(first))
        , birth_date(normalize_birthdate_vdds(birth))
    {
    }

    bool operator==(const Person&) const = default;

    bool describes(const Person& other) const
    {
        return names_agree(last_name, other.last_name)
            && (first_name.empty() || names_agree(first_name, other.first_name))
            && (birth_date.empty() || birth_date == other.birth_date);
    }

    std::string last_name;
    std::string first_name;
    std::string birth_date;
};

struct Match {
    Person person;
    PatientGroup group;
};

std::optional<Person> first_described(const Person& wanted, const PatientGroup& group)
{
    for (const Json& row : group.rows) {
        Person person(record_text(row, "nachname"), record_text(row, "vorname"), record_text(row, "geburtsdatum"));
        if (wanted.describes(person))
            return person;
    }
    return std::nullopt;
}

bool has_number(const PatientGroup& group, const std::string& number)
{
    return !number.empty()
        && std::ranges::any_of(group.rows, [&](const Json& row) { return patient_matching_number(row) == number; });
}

// A patient whom the archives number otherwise is not the one whose number the practice software sent.
bool has_other_number(const PatientGroup& group, const std::string& number)
{
    return !number.empty() && !has_number(group, number)
        && std::ranges::any_of(group.rows, [](const Json& row) { return !patient_matching_number(row).empty(); });
}

// Two searches can find the same patient under different spellings, who is one match all the same.
void add_match(std::vector<Match>& matches, Match match)
{
    const auto is_same = [&](const Match& known) { return known.group.match_key == match.group.match_key; };
    if (std::ranges::none_of(matches, is_same))
        matches.push_back(std::move(match));
}

// Two patients whom the archives keep apart are two, however alike their names and birth dates.
std::optional<Json> the_one_person(const PatientDirectory& directory, const std::vector<Match>& matches)
{
    if (matches.size() != 1)
        return std::nullopt;
    return std::move(directory.hand_out({matches.front().group}).front());
}

} // namespace

std::optional<Json> find_patient_for_sso(const PatientDirectory& directory, const ExternalIdentity& identity)
{
    const Person wanted(identity.lastname, identity.firstname, identity.birthday);
    if (wanted == Person("", "", ""))
        return std::nullopt;
    // Practice software sends "0" when it has no number.
    const std::string number = matching_number(identity.patid);
    const std::string patid = number.empty() ? "" : identity.patid;

    std::vector<Match> namesakes;
    for (const std::string& query : {patid, identity.lastname, identity.firstname}) {
        if (query.empty())
            continue;
        std::vector<Match> with_number;
        for (PatientGroup& rows_of_key : directory.search_all(query)) {
            // Only a group that fits is told apart into persons, which can cost a search.
            if (!first_described(wanted, rows_of_key))
                continue;
            for (PatientGroup& group : directory.persons_of({std::move(rows_of_key)}, SIZE_MAX)) {
                if (has_other_number(group, number))
                    continue;
                if (auto person = first_described(wanted, group)) {
                    auto& matches = has_number(group, number) ? with_number : namesakes;
                    add_match(matches, {std::move(*person), std::move(group)});
                }
            }
        }
        if (!with_number.empty())
            return the_one_person(directory, with_number);
    }
    return the_one_person(directory, namesakes);
}

std::optional<Json> find_patient_by_external_id(BaseDataSource& source, const std::string& id_value,
                                                const std::string& id_field)
{
    // The archive's own number of a patient stands in no text that a search compares, so it is asked for directly.
    if (id_field == "source_id") {
        const std::optional<Json> details = source.get_patient_details(id_value);
        if (!details || !details->is_object() || record_text(*details, "source_id") != id_value)
            return std::nullopt;
        return row_from_details(*details);
    }
    const std::string wanted = normalize_patient_text(id_value);
    if (wanted.empty())
        return std::nullopt;
    std::optional<Json> found;
    for (Json& row : search_beyond_first_page(source, id_value)) {
        if (normalize_patient_text(record_text(row, id_field)) != wanted)
            continue;
        // The practice software could not tell which of two patients it got.
        if (found && record_text(*found, "id") != record_text(row, "id"))
            return std::nullopt;
        found = std::move(row);
    }
    return found;
}

} // namespace tavrinox

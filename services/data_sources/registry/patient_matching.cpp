/*
 * Sorts the patient rows of several archives into persons and gives each person an id that can be
 * decoded again. Each row first gets a key made from its number, birth date and names, and
 * rank_patient_rows() gathers the rows that share one. Such a key can still cover several persons,
 * so split_into_persons() compares the names within a group, accents included, and gives each
 * person a longer key that wraps the first. merge_patient_rows() then turns a group into one
 * record whose id encodes its key. The decoding functions go the opposite way, from an id to the
 * key and on to what a search can use. Nothing is kept between calls.
 */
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
// The literals in make_patient_match_key() and query_from_match_key() repeat this text, so they
// must change together. Ids encode whole keys, so an id made with another prefix would no longer
// be recognised.
constexpr std::string_view number_and_birth_prefix = "patientidbirth:";
// Earlier ids named keys of rows, or persons by names that had lost their marks; they name nobody now.
constexpr std::string_view person_prefix = "patient:";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Knows lower-case ASCII only, so callers lower the text first.
bool is_letter_or_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z');
}

// The Latin blocks, in which a practice's keyboard may well leave out an accent.
bool is_latin(char32_t c)
{
    return c < 0x250 || (c >= 0x1E00 && c <= 0x1EFF) || (c >= 0x2C60 && c <= 0x2C7F) || (c >= 0xA720 && c <= 0xA7FF)
        || (c >= 0xAB30 && c <= 0xAB6F);
}

// A "#" in the shape stands for one digit.
bool has_shape(std::string_view value, std::string_view shape)
{
    return std::ranges::equal(value, shape,
                              [](char c, char wanted) { return wanted == '#' ? is_digit(c) : c == wanted; });
}

// Looks only at the start of `rest`. Anything but these four letters gives an empty spelling,
// which makes normalize_patient_text() drop the byte.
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
    // Only a source that is known and has number matching switched off is excluded; an unknown one
    // counts as matching by number.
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

// Keeps ASCII letters and digits, so "Müller-Lüd" becomes "muellerlued", while a composed "é"
// vanishes altogether. The loop goes byte by byte: the second byte of an umlaut starts no known
// letter and adds nothing more.
std::string normalize_patient_text(std::string_view value)
{
    const std::string lower = text::lower(value);
    std::string normalized;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (is_letter_or_digit(lower[i]))
            normalized += lower[i];
        else
            normalized += umlaut_spelling(std::string_view{lower}.substr(i));
    }
    return normalized;
}

std::string matching_number(std::string_view number)
{
    std::string normalized = normalize_patient_text(number);
    // True for an empty text as well, so "", "0" and "0-0" all count as no number. Other leading
    // zeros stay: "007" and "7" are different numbers.
    return std::ranges::all_of(normalized, [](char c) { return c == '0'; }) ? "" : normalized;
}

std::string patient_matching_number(const Json& patient)
{
    return matching_number(patient_card_number(patient));
}

std::string comparable_name(std::string_view name)
{
    // Umlauts are written out while they are whole; then the letters that have no marks to lose, and each letter is
    // followed by its marks, which names_agree() weighs.
    constexpr std::pair<std::string_view, std::string_view> letters[]{
        {"ø", "oe"}, {"æ", "ae"}, {"œ", "oe"}, {"ł", "l"}, {"đ", "d"}, {"ð", "d"},  {"þ", "th"}, {"ħ", "h"},
        {"ŧ", "t"},  {"ı", "i"},  {"ĳ", "ij"}, {"ŀ", "l"}, {"ſ", "s"}, {"ŋ", "ng"}, {"ĸ", "k"}};
    // Composing comes first, so that a "u" with a separate diaeresis is also seen as "ü" and
    // written "ue" before the marks are split off.
    std::string spelled = text::lower(text::compose(name));
    for (const std::string_view umlaut : {"ä", "ö", "ü", "ß"})
        spelled = text::replace_all(spelled, umlaut, umlaut_spelling(umlaut));
    spelled = text::decompose(spelled);
    for (const auto& [letter, spelling] : letters)
        spelled = text::replace_all(spelled, letter, spelling);
    std::u32string comparable;
    bool follows_letter = false;
    for (const char32_t c : text::to_code_points(spelled)) {
        if (text::is_mark(c)) {
            if (follows_letter)
                comparable += c;
            // The mark of a dropped character goes with it, so the result never begins with a mark
            // and names_agree() can read it as letters, each followed by its marks.
            continue;
        }
        // Spaces and hyphens fail here, which makes "Anna-Lena" and "Anna Lena" the same text.
        follows_letter = c < 0x80 ? is_letter_or_digit(static_cast<char>(c)) : text::is_letter(c);
        if (follows_letter)
            comparable += c;
    }
    return text::from_code_points(comparable);
}

// Expects names from comparable_name(). Agreement does not carry over: "rene" agrees with both
// "rené" and "renè", which disagree with each other, so it cannot be replaced by comparing one
// normalized text.
bool names_agree(std::string_view left, std::string_view right)
{
    const std::u32string a = text::to_code_points(left);
    const std::u32string b = text::to_code_points(right);
    // Expects `at` on a letter, steps over it and its marks, and leaves `at` on the next letter.
    // The view points into `name`, which has to outlive it.
    const auto marks_after = [](const std::u32string& name, std::size_t& at) {
        const std::size_t begin = ++at;
        while (at < name.size() && text::is_mark(name[at]))
            ++at;
        return std::u32string_view{name}.substr(begin, at - begin);
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t letter = a[i];
        if (b[j] != letter)
            return false;
        const std::u32string_view marks = marks_after(a, i);
        const std::u32string_view other_marks = marks_after(b, j);
        // Different marks are forgiven only on a Latin letter where one side has none at all, as
        // if the accent had been left out. Two different accents, or a mark missing in another
        // script, tell the names apart.
        if (marks != other_marks && !(is_latin(letter) && (marks.empty() || other_marks.empty())))
            return false;
    }
    // A name that is merely the beginning of the other does not agree, while two empty names do.
    return i == a.size() && j == b.size();
}

namespace {

std::size_t count_marks(std::string_view name)
{
    return std::ranges::count_if(text::to_code_points(name), text::is_mark);
}

// Of two spellings that agree, the one with the most marks, which the other only lacks; else the first in order.
// So a person's key is the same whichever of its rows is seen first.
void take_fuller(std::string& name, const std::string& other)
{
    const auto marks = count_marks(name);
    const auto other_marks = count_marks(other);
    if (other_marks > marks || (other_marks == marks && other < name))
        name = other;
}

} // namespace

// Meant for a key that is_same_person() accepts; match_key and row_id are equal then and need no
// update.
void PersonKey::take_spelling_of(const PersonKey& other)
{
    take_fuller(last_name, other.last_name);
    take_fuller(first_name, other.first_name);
}

// person_of_row() fills row_id only when there is no first name. A row without one therefore never
// joins a person who has one, and joins another such row only if their ids are equal.
bool PersonKey::is_same_person(const PersonKey& other) const
{
    return match_key == other.match_key && row_id == other.row_id && names_agree(last_name, other.last_name)
        && names_agree(first_name, other.first_name);
}

// Turns "05.03.1970" into "1970-03-05". Only the shape is checked, not the calendar, and any other
// text comes back trimmed but otherwise unchanged.
std::string normalize_birthdate(std::string_view value)
{
    std::string date = text::trim(value);
    if (has_shape(date, "##.##.####"))
        return date.substr(6) + '-' + date.substr(3, 2) + '-' + date.substr(0, 2);
    return date;
}

// Accepts eight bare digits too, read as year, month, day: "19700305" becomes "1970-03-05".
std::string normalize_birthdate_vdds(std::string_view value)
{
    std::string date = normalize_birthdate(value);
    if (has_shape(date, "########"))
        return date.substr(0, 4) + '-' + date.substr(4, 2) + '-' + date.substr(6);
    return date;
}

// Takes the strongest pair or triple that the row can fill: number 12 born 05.03.1970 gives
// "patientidbirth:12:1970-03-05", without the birth date "patientidname:12:mueller:eva", without
// the number "namebirth:mueller:eva:1970-03-05". Normalized numbers and names contain no colon,
// which lets query_from_match_key() cut the first field out.
std::string make_patient_match_key(const SourceSet& sources, const Json& patient)
{
    const std::string source_key = record_text(patient, "source");
    const std::string birth = normalize_birthdate(record_text(patient, "geburtsdatum"));
    const std::string number = matches_by_number(sources, source_key) ? patient_matching_number(patient) : "";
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
    // Too little is known to match this row with other archives, so the key names the source and
    // the row's own id there.
    return fmt::format("{}{}:{}", source_prefix, or_none(source_key),
                       or_none(first_record_text(patient, {"source_id", "id"})));
}

bool is_number_and_birth_key(std::string_view match_key)
{
    return match_key.starts_with(number_and_birth_prefix);
}

// A JSON array keeps the parts separable although the wrapped key contains colons itself. The
// fourth part exists only for a person without a first name.
std::string make_person_match_key(const PersonKey& person)
{
    Json parts = Json::array({person.match_key, person.last_name, person.first_name});
    if (!person.row_id.empty())
        parts.push_back(person.row_id);
    return std::string{person_prefix} + text::dump_json(parts);
}

std::optional<PersonKey> parse_person_match_key(std::string_view match_key)
{
    if (!match_key.starts_with(person_prefix))
        return std::nullopt;
    // Unreadable JSON becomes null, which the array check below turns away like any other wrong
    // shape.
    const Json parts = text::try_parse_json(match_key.substr(person_prefix.size())).value_or(nullptr);
    if (!parts.is_array() || parts.size() < 3 || parts.size() > 4
        || !std::ranges::all_of(parts, [](const Json& part) { return part.is_string(); }))
        return std::nullopt;
    // All parts are known to be strings by now, which these conversions rely on. Next, exactly one
    // of first name and row id must be filled, the two forms in which a person can be named.
    PersonKey person{parts[0], parts[1], parts[2], parts.size() == 4 ? parts[3].get<std::string>() : ""};
    // A person's key names a key of rows, never another person's key.
    if (person.match_key.starts_with(person_prefix) || person.first_name.empty() == person.row_id.empty())
        return std::nullopt;
    return person;
}

// The names keep their accents here, unlike in the key of rows, since they have to separate
// persons who share that key.
PersonKey person_of_row(const std::string& match_key, const Json& row)
{
    PersonKey person{match_key, comparable_name(record_text(row, "nachname")),
                     comparable_name(record_text(row, "vorname"))};
    if (person.first_name.empty())
        person.row_id = record_text(row, "id");
    return person;
}

std::string shared_match_key(std::string_view match_key)
{
    if (auto person = parse_person_match_key(match_key))
        return std::move(person->match_key);
    return std::string{match_key};
}

// Gives the number for the first two forms and the last name for "namebirth:", so
// "namebirth:mueller:eva:1970-03-05" yields "mueller". A "source:" key has nothing to search for
// and yields an empty text; global_id_from_match_key() reads that form.
std::string query_from_match_key(std::string_view match_key)
{
    const std::string shared = shared_match_key(match_key);
    // The view now points into `shared`, which must stay alive until the return.
    match_key = shared;
    for (const std::string_view form : {"patientidbirth:", "patientidname:", "namebirth:"}) {
        if (match_key.starts_with(form)) {
            match_key.remove_prefix(form.size());
            return std::string{match_key.substr(0, match_key.find(':'))};
        }
    }
    return {};
}

// Does not unwrap a person's key, which gives an empty text here; pass it through
// shared_match_key() first.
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
    // An id can encode arbitrary bytes, but the key is later handled as text and put into JSON,
    // whose strings have to be UTF-8.
    if (!match_key || !text::is_valid_utf8(*match_key))
        return std::nullopt;
    return match_key;
}

std::vector<PatientGroup> rank_patient_rows(const SourceSet& sources, std::vector<Json> rows, std::size_t limit)
{
    // Only keys and dates are worked out for all rows: a search for "a" can return a whole archive.
    struct Person {
        // Points at the key inside person_of_key. Its entries keep their addresses when the map
        // grows, so the pointer holds as long as the map does.
        const std::string* match_key;
        text::DateTime newest;
    };
    std::vector<Person> persons;
    std::unordered_map<std::string, std::size_t> person_of_key;
    person_of_key.reserve(rows.size());
    std::vector<std::size_t> person_of_row;
    person_of_row.reserve(rows.size());
    for (const Json& row : rows) {
        // The index offered is the one that a new person is about to get; for a known key the map
        // keeps the earlier index.
        const auto [entry, is_new] = person_of_key.try_emplace(make_patient_match_key(sources, row), persons.size());
        if (is_new)
            persons.push_back({&entry->first, {}});
        text::DateTime& newest = persons[entry->second].newest;
        newest = std::max(newest, last_recording_date(row));
        person_of_row.push_back(entry->second);
    }

    std::vector<std::size_t> ranking(persons.size());
    std::iota(ranking.begin(), ranking.end(), 0);
    // Newest first; persons with equal dates stay in the order in which their first rows came.
    std::ranges::stable_sort(ranking, std::greater{}, [&](std::size_t person) { return persons[person].newest; });

    std::vector<PatientGroup> groups(std::min(limit, persons.size()));
    // Starts out as null pointers, and persons beyond the limit keep theirs. With newest dates
    // 2021, 2024 and 2023 and a limit of 2, the ranking is 1, 2, 0, and person 0 gets no group, so
    // its rows are left out below. `groups` must not be resized once pointers into it are stored.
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

// Works the dates out from the rows as they are now, so it can be called again after rows were
// added to groups.
void rank_groups(std::vector<PatientGroup>& groups)
{
    const auto newest = [](const PatientGroup& group) {
        text::DateTime date;
        for (const Json& row : group.rows)
            date = std::max(date, last_recording_date(row));
        return date;
    };
    std::ranges::stable_sort(groups, std::greater{}, newest);
}

std::vector<PatientGroup> split_into_persons(const PatientGroup& group)
{
    std::vector<PatientGroup> persons;
    std::vector<PersonKey> keys;
    for (const Json& row : group.rows) {
        PersonKey person = person_of_row(group.match_key, row);
        const auto known = std::ranges::find_if(keys, [&](const PersonKey& key) { return key.is_same_person(person); });
        if (known != keys.end()) {
            // A later row may bring the accents that the first one lacked, and the following rows
            // are compared with this fuller spelling.
            known->take_spelling_of(person);
            persons[static_cast<std::size_t>(known - keys.begin())].rows.push_back(row);
            continue;
        }
        // `persons` and `keys` grow together; the same index stands for the same person in both.
        persons.push_back({{}, {row}});
        keys.push_back(std::move(person));
    }
    // The keys are written only now, because each spelling can change until the last row is read.
    for (std::size_t person = 0; person < persons.size(); ++person)
        persons[person].match_key = make_person_match_key(keys[person]);
    return persons;
}

// The group must have at least one row, as the first serves as the base of the record.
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
        // When a source has several rows, the id of the last one stands here, next to a single
        // icon. All of the rows remain in "source_patients".
        member_ids[key] = text::field(row, "id");
    }

    const std::string id = make_registry_patient_id(group.match_key);
    Json merged = group.rows.front();
    if (const Json& newest = text::field(most_recent_row(group.rows), "letzte_aufnahme"); !newest.is_null())
        merged["letzte_aufnahme"] = newest;
    // A selection needs a GUID, which the first row may lack while another has it.
    if (!text::truthy(text::field(merged, "guid"))) {
        const auto with_guid =
            std::ranges::find_if(group.rows, [](const Json& row) { return text::truthy(text::field(row, "guid")); });
        if (with_guid != group.rows.end())
            merged["guid"] = with_guid->at("guid");
    }
    // Replaces the id copied from the first row, which is still found in "source_patients".
    merged["id"] = id;
    merged["registry_id"] = id;
    merged["match_key"] = group.match_key;
    merged["sources"] = member_ids;
    merged["source_patients"] = group.rows;
    merged["source_icons"] = std::move(icons);
    // Counts the different sources, not the rows: two rows of one archive give 1.
    merged["source_count"] = member_ids.size();
    merged["merged"] = true;
    return merged;
}

} // namespace tavrinox

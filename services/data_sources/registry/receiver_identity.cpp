/*
 * Chooses the Patient ID for a receiving practice: the bare card number, or a text with a digest
 * of the person. The number is used in two forms, as spelled for the output and normalised for
 * comparing. The bare number needs a clear answer from each archive that no other person's row
 * carries it; a doubt leads to person_text(), which works from the patient record alone. The same
 * patient can therefore get the other form while an archive is away.
 */
#include "services/data_sources/registry/receiver_identity.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "platform/crypto/digest.h"
#include "platform/text/strings.h"
#include "services/data_sources/registry/archive_binding.h"
#include "services/data_sources/registry/fan_out.h"
#include "services/data_sources/registry/patient_directory.h"
#include "services/data_sources/registry/patient_matching.h"

namespace tavrinox {

namespace {

// The value representation LO: 64 characters without backslashes and control characters.
constexpr std::size_t most_id_characters = 64;
// 80 bits of the digest.
constexpr std::size_t digest_characters = 20;

bool is_valid_long_string(std::string_view text)
{
    // The length counts code points, so "ü" is one character although it has two bytes. The cast
    // matters where char is signed: the bytes of "ü" would be negative there and pass for control
    // characters.
    return !text.empty() && text::to_code_points(text).size() <= most_id_characters
        && std::ranges::none_of(text, [](char c) { return c == '\\' || (static_cast<unsigned char>(c) < 0x20); });
}

// The ids of the archive rows that are the patient.
std::set<std::string> own_rows(const Json& patient)
{
    std::set<std::string> ids;
    // Ids go through unbound_text() here and in holds_number_alone(), so that both sides of the
    // comparison have the same form.
    for (const Json& row : text::field(patient, "source_patients"))
        ids.insert(unbound_text(record_text(row, "id")));
    if (ids.empty())
        ids.insert(unbound_text(record_text(patient, "id")));
    return ids;
}

// Every row of the archive whose card number is `number`, and others; nothing when it could not be asked.
std::optional<std::vector<Json>> rows_of_number(BaseDataSource& source, const std::string& spelled,
                                                const std::string& number)
{
    std::vector<Json> rows;
    const auto looked_up = source.list_patients_of_card_numbers({number});
    if (looked_up)
        rows = *looked_up;
    // A lookup that may miss spellings is completed by searches. A row can then appear twice,
    // which does not matter to the caller, as it tests each row by itself.
    if (!looked_up || !source.finds_every_spelling_of_card_numbers()) {
        for (const std::string& query : spelled == number ? std::vector{number} : std::vector{spelled, number})
            std::ranges::move(search_beyond_first_page(source, query), std::back_inserter(rows));
    }
    return rows;
}

bool holds_number_alone(const SourceSet& sources, const Json& patient, const std::string& spelled,
                        const std::string& number)
{
    std::vector<SourcePtr> asked(sources.begin(), sources.end());
    if (sources.has_absent_entries() || !std::ranges::all_of(asked, &BaseDataSource::is_available))
        return false;
    // Shared and captured by value, because a question that is late may still run and write its
    // answer after this function has returned.
    const auto answers = std::make_shared<std::vector<std::optional<std::vector<Json>>>>(asked.size());
    const std::vector<bool> in_time =
        ask_each_in_time(asked, "receiver_patient_id", [answers, asked, spelled, number](std::size_t index) {
            ask_guarded(*asked[index], "receiver_patient_id",
                        [&] { (*answers)[index] = rows_of_number(*asked[index], spelled, number); });
        });
    const std::set<std::string> own = own_rows(patient);
    for (std::size_t index = 0; index < asked.size(); ++index) {
        // `in_time` is tested first: the slot of a late archive may still be written to and must
        // not be read.
        if (!in_time[index] || !(*answers)[index])
            return false;
        for (const Json& row : *(*answers)[index]) {
            // A search can also return rows that match in something other than the number, so the
            // number is compared again.
            if (patient_matching_number(row) == number && !own.contains(unbound_text(record_text(row, "id"))))
                return false;
        }
    }
    return true;
}

// The number where it is fit for a Patient ID, and a digest of who the patient is.
std::string person_text(const Json& patient, const std::string& spelled)
{
    // The line breaks keep the parts apart: "12" and "3" give another text than "1" and "23".
    // Changing the order, the separator or a normalisation gives known persons new Patient IDs.
    const std::string identity = text::join(
        {patient_matching_number(patient), normalize_birthdate(record_text(patient, "geburtsdatum")),
         comparable_name(record_text(patient, "nachname")), comparable_name(record_text(patient, "vorname"))},
        "\n");
    std::string digest = text::ascii_upper(crypto::sha256_hex(identity).substr(0, digest_characters));
    // The hyphen and the digest take 21 of the 64 characters, so a number of up to 43 fits; with
    // 44 the digest stands alone.
    if (std::string with_number = spelled + '-' + digest; !spelled.empty() && is_valid_long_string(with_number))
        return with_number;
    return digest;
}

} // namespace

std::string receiver_patient_id(const SourceSet& sources, const Json& patient)
{
    const std::string spelled = text::trim(patient_card_number(patient));
    const std::string number = patient_matching_number(patient);
    // The archives are asked last, so a missing or unfit number costs no query.
    if (!number.empty() && is_valid_long_string(spelled) && holds_number_alone(sources, patient, spelled, number))
        return spelled;
    return person_text(patient, number.empty() ? std::string{} : spelled);
}

} // namespace tavrinox

/*
 * Works out which archives can take a new image for a patient and files it in one of them. The
 * public functions all start from find_candidates(), which reads the patient's rows, drops those
 * whose source takes no writes and sorts the rest by priority; choose_target() then picks one.
 * Nothing is kept between calls, so a target that was listed earlier may be refused when the image
 * is saved.
 */
#include "services/data_sources/registry/write_targets.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "platform/errors.h"

namespace tavrinox {

namespace {

// Ties together what callers are shown, the source with its local patient id, and the row that
// later fills the metadata.
struct Candidate {
    WriteTarget target;
    Routed patient;
    Json row;
};

// The patient's row in each archive that knows them.
std::vector<Json> member_rows(const PatientDirectory& directory, const std::string& patient_id)
{
    std::vector<Json> rows;
    // Only our own merge may name members. The `sources` of a remote patient are the peer's keys and
    // numbers, which mean other people here.
    if (!is_registry_patient_id(patient_id)) {
        // An id outside the registry's merge yields at most one row, the patient's own details.
        if (auto details = directory.get_patient_details(patient_id))
            rows.push_back(std::move(*details));
    } else if (const auto merged = directory.find_registry_patient(patient_id)) {
        for (const Json& row : merged->at("source_patients")) {
            // A row counts when `sources` names exactly its id for its archive. With {"a": "a:7"},
            // the row "a:7" of archive "a" is taken and a row "a:9" of the same archive is
            // skipped.
            if (text::field(merged->at("sources"), record_text(row, "source")) == text::field(row, "id"))
                rows.push_back(row);
        }
    }
    return rows;
}

int write_priority(const BaseDataSource& source)
{
    // An unusable priority costs the source just its place in the order; the image can still be
    // stored there.
    try {
        return setting_int(source.config(), "WRITE_PRIORITY", DEFAULT_WRITE_PRIORITY);
    } catch (const ValueError&) {
        return DEFAULT_WRITE_PRIORITY;
    }
}

bool accepts_writes(const BaseDataSource& source)
{
    return source.is_available() && setting_flag(source.config(), "WRITE_ENABLED") && source.can_store_images();
}

std::vector<Candidate> find_candidates(const PatientDirectory& directory, const std::string& patient_id)
{
    std::vector<Candidate> candidates;
    for (Json& row : member_rows(directory, patient_id)) {
        const std::string member_id = record_text(row, "id");
        // The split finds unavailable sources too, so accepts_writes() has to check that itself.
        // Ids whose prefix is no loaded key are skipped.
        const auto routed = directory.sources().split_global_id(member_id);
        if (!routed || !accepts_writes(*routed->source))
            continue;
        const BaseDataSource& source = *routed->source;
        WriteTarget target{.source = source.key(),
                           .title = source.name(),
                           .patient_id = member_id,
                           .name = patient_display_name(row),
                           .geburtsdatum = record_text(row, "geburtsdatum"),
                           .priority = write_priority(source)};
        // The row is moved last, after the target has read its fields.
        candidates.push_back({std::move(target), *routed, std::move(row)});
    }
    // Lower numbers come first, and equal ones keep the order of the rows: priorities 20, 10, 10
    // put the second row first, and that one becomes the default.
    std::ranges::stable_sort(candidates, {}, [](const Candidate& candidate) { return candidate.target.priority; });
    if (!candidates.empty())
        candidates.front().target.is_default = true;
    return candidates;
}

// The result refers into `candidates`, so the vector must live as long as it is used. No
// candidates at all and a requested source that is not among them raise different errors.
const Candidate& choose_target(const std::vector<Candidate>& candidates, const std::string& requested_source)
{
    if (candidates.empty())
        throw NotImplementedError("Keine beschreibbare Datenquelle für diesen Patienten verfügbar.");
    const auto chosen = std::ranges::find_if(candidates, [&](const Candidate& candidate) {
        // Without a request the first candidate matches, which is the default target.
        return requested_source.empty() || candidate.target.source == requested_source;
    });
    if (chosen == candidates.end()) {
        throw PermissionError(
            fmt::format("Datenquelle '{}' ist für diesen Patienten nicht beschreibbar.", requested_source));
    }
    return *chosen;
}

Json text_or_null(std::string value)
{
    return value.empty() ? Json() : Json(std::move(value));
}

} // namespace

void to_json(Json& json, const WriteTarget& target)
{
    json = {{"source", target.source},
            {"title", target.title},
            {"patient_id", target.patient_id},
            {"name", target.name},
            {"geburtsdatum", target.geburtsdatum},
            {"priority", target.priority},
            {"default", target.is_default}};
}

std::vector<WriteTarget> get_writable_patient_sources(const PatientDirectory& directory, const std::string& patient_id)
{
    std::vector<WriteTarget> targets;
    for (Candidate& candidate : find_candidates(directory, patient_id))
        targets.push_back(std::move(candidate.target));
    return targets;
}

std::string resolve_write_target_for_patient(const PatientDirectory& directory, const std::string& patient_id,
                                             const std::string& requested_source)
{
    // The id is copied into the result before the temporary list of candidates is destroyed.
    return choose_target(find_candidates(directory, patient_id), requested_source).target.patient_id;
}

// `metadata` is taken by value: four patient entries are overwritten in this copy, the others pass
// through, and the caller's object stays as it was.
Json store_image_for_patient(const PatientDirectory& directory, const std::string& patient_id,
                             const UploadedImage& image, Json metadata, const std::string& requested_source,
                             const std::string& shown_name)
{
    const std::vector<Candidate> candidates = find_candidates(directory, patient_id);
    // `candidates` is a named variable because `chosen` points into it until the end of the
    // function.
    const Candidate& chosen = choose_target(candidates, requested_source);
    // A save since the page was made can have re-pointed the archive to another person under the same number.
    if (!shown_name.empty() && chosen.target.name != shown_name)
        throw WriteTargetChangedError(
            fmt::format("Das Ziel '{}' gehört inzwischen zu einem anderen Datensatz", chosen.target.source));

    // The caller knows the merged patient, whose GUID and card number may be those of another archive.
    metadata["patient_guid"] = text_or_null(record_text(chosen.row, "guid"));
    metadata["patient_name"] = patient_display_name(chosen.row);
    metadata["patient_cardid"] = text_or_null(patient_card_number(chosen.row));
    // Name and birth date are passed on as text even when empty, whereas an empty GUID or card
    // number becomes null.
    metadata["patient_birthdate"] = record_text(chosen.row, "geburtsdatum");
    // The source gets its own local id, without the key that `target.patient_id` carries in front.
    return chosen.patient.source->store_image_for_patient(chosen.patient.local, image, metadata);
}

} // namespace tavrinox

#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/data_sources/registry/fan_out.h"
#include "services/data_sources/registry/member_index.h"
#include "services/data_sources/registry/source_turns.h"

namespace tavrinox {

// The patients of all archives as one list, and each of them with all their recordings.
// Made for one request; it works throughout on the sources that it was given.
class PatientDirectory {
public:
    // `enter` takes a turn at a source for a question asked of it alone (see source_turns.h); without it, none.
    using Enter = std::function<SourceTurns::Turn(const SourcePtr&)>;

    PatientDirectory(SourceSet sources, MemberIndex& index, FanOut mode = FanOut::parallel, Enter enter = {});

    const SourceSet& sources() const { return sources_; }

    // The archives that a patient id was read in, which must answer before it opens anyone. Without them, every
    // archive that could hold rows of the id's key must.
    void expect_archives(std::vector<std::string> keys);
    // The sources that gave this directory no answer so far, or are unavailable: what they hold is missing from
    // its answers.
    std::vector<std::string> unanswered_sources() const;

    std::vector<Json> list_patients(const std::string& query, int limit) const;
    // The rows that the sources find for `query`, also beyond a first page, grouped by the key of each row
    // alone (see persons_of). Newest recording first.
    std::vector<PatientGroup> search_all(const std::string& query) const;
    // Completes the groups with all rows of their keys (with_all_members), splits each into the persons that its
    // rows are, and keeps the `limit` with the newest recordings.
    std::vector<PatientGroup> persons_of(std::vector<PatientGroup> groups, std::size_t limit) const;
    // Adds to each group the rows of its key that the archives hold and it lacks, so that a row counts every record
    // that it opens and is told apart from every other person of its key. Asks each archive once for all of them;
    // one that is away adds nothing, as it would to the details. Newest recording first.
    std::vector<PatientGroup> with_all_members(std::vector<PatientGroup> groups) const;
    // The merged records. Their ids can be opened from now on.
    std::vector<Json> hand_out(const std::vector<PatientGroup>& groups) const;

    // UnknownPatientIdError for a registry id that names no person, ArchiveNotAnsweringError when an archive that
    // could hold the person does not answer.
    std::optional<Json> get_patient_details(const std::string& patient_id) const;
    std::optional<Json> get_patient_by_guid(const std::string& guid) const;
    std::vector<Json> list_patient_images_by_guid(const std::string& guid) const;

    // The merged record without recordings, from what the archives hold now.
    std::optional<Json> find_registry_patient(const std::string& registry_id) const;
    std::optional<Json> find_registry_patient_for_source_patient(const Json& source_patient) const;

private:
    // The sources to ask, those available now. The others count as not answering for this request from now on:
    // one that a health check takes back meanwhile has still not been asked, so its patients may be missing.
    std::vector<SourcePtr> askable_sources() const;

    struct Member;
    struct Person;
    struct KeyHints {
        std::string match_key;
        MemberHints hints;
    };

    // What finds the rows of a key: the key's own text first, then those of `hints_key` too.
    MemberHints hints_of(const std::string& match_key, const std::string& hints_key) const;
    // The source's rows of each key, found by its hints as the details find them.
    // Runs on after its caller when the source is late, so it keeps to what it is handed.
    static std::vector<std::vector<Member>> members_in(const SourceSet& sources, BaseDataSource& source,
                                                       const std::vector<KeyHints>& keys);

    // Every row of the key, found in all archives, by the persons that they are, in the order of their first rows.
    std::vector<Person> find_persons(const std::string& match_key, const std::string& hints_key) const;
    // The rows of the person that the key names. UnknownPatientIdError when it is not a person's key, or when its
    // spelling fits several persons.
    std::vector<Member> find_members(const std::string& match_key) const;
    // Logs, once, that the archives keep several persons under one number and birth date.
    void note_split(const std::string& match_key, const std::vector<Json>& rows) const;
    std::optional<Json> merge_members(const std::string& match_key, const std::vector<Member>& members) const;
    std::optional<Json> merged_details(const std::string& registry_id) const;
    std::vector<Json> present(std::vector<Json> recordings) const;
    // ArchiveNotAnsweringError when one of the archives that could hold rows of the key gave no answer.
    void require_answers(const std::string& rows_key) const;

    SourceSet sources_;
    MemberIndex& index_;
    FanOut mode_;
    Enter enter_;
    std::vector<std::string> read_in_;
    // Shared with the questions that run on after a fan-out stopped waiting.
    std::shared_ptr<UnansweredSources> unanswered_ = std::make_shared<UnansweredSources>();
};

// The row that the source would have listed for the patient of these details.
Json row_from_details(const Json& details);

// A source's rows for `query`. When they fill the first page, it is asked again for far more.
std::vector<Json> search_beyond_first_page(BaseDataSource& source, const std::string& query);

// Tells the administrator that archives hold different persons under one number and birth date. Names no one.
void log_split_number(const std::string& match_key, const std::vector<std::string>& sources);

} // namespace tavrinox

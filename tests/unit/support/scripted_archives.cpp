/*
 * Serves a DataSourceRegistry from archives in memory. RegistryTest::start() hands the registry
 * factories whose sources refer to the test's own map of archives, so test and sources share one
 * set of patients, switches and recorded calls. An operation that counts as a call goes through
 * ScriptedArchive::record(), which writes it down and then runs the test's hook, where it may wait
 * or throw. A throwing hook thus plays a failing archive, while is_online decides whether a source
 * counts as available.
 */
#include "tests/unit/support/scripted_archives.h"

#include <chrono>
#include <map>
#include <thread>

#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

// The archive is looked up by the setting ARCHIVE at each use, with at(): a name the map lacks
// throws std::out_of_range instead of adding an empty archive.
class ScriptedSource : public BaseDataSource {
public:
    ScriptedSource(std::map<std::string, ScriptedArchive>& archives, std::string type, Json config, std::string key)
        : BaseDataSource(std::move(type), "Scripted", std::move(config), std::move(key))
        , archives_(archives)
    {
        setting_int(this->config(), "TIMEOUT", 0);
    }

    void configure() override { call("configure"); }
    void initialize() override { connect("initialize"); }
    bool healthcheck() override { return connect("healthcheck"); }
    void reconnect() override { connect("reconnect"); }
    // Read without call(), so that a query of the state neither shows in calls() nor runs the
    // hook.
    bool is_initializing() const override { return archives_.at(archive_name()).is_initializing; }

    void shutdown() override
    {
        // Comes first so that the source is marked unavailable even when the hook throws in
        // call().
        mark_unavailable();
        call("shutdown");
    }

    std::vector<Json> list_patients(const std::string& query, int limit) override
    {
        std::vector<Json> rows;
        for (const ScriptedPatient& patient : call("list " + query + " " + std::to_string(limit)).patients) {
            const auto matches = [&](const Json& stored) { return text::contains(text::text_or(stored), query); };
            if (std::ssize(rows) < limit
                && (matches(patient.last_name) || matches(patient.first_name) || matches(patient.card)))
                rows.push_back(row_of(patient));
        }
        return rows;
    }

    // With FINDS_CARD_NUMBERS, every patient of the archive, which holds those of the numbers.
    std::optional<std::vector<Json>> list_patients_of_card_numbers(const std::vector<std::string>& numbers) override
    {
        // Without the setting the answer is nullopt, not an empty list, and the call is not
        // recorded.
        if (!setting_flag(config(), "FINDS_CARD_NUMBERS", false))
            return std::nullopt;
        std::vector<Json> rows;
        for (const ScriptedPatient& patient : call("card numbers " + text::join(numbers, ",")).patients)
            rows.push_back(row_of(patient));
        return rows;
    }

    std::optional<Json> get_patient_details(const std::string& id) override
    {
        for (const ScriptedPatient& patient : call("details " + id).patients) {
            if (patient.id != id)
                continue;
            Json details = row_of(patient);
            details.erase("letzte_aufnahme");
            details["aufnahmen"] = patient.recordings;
            // The assignment made an empty array, so push_back adds to it: patient 7 of archive a
            // gets one recording with the id a/7 and the date of last_recording.
            if (patient.recordings.empty())
                details["aufnahmen"].push_back({{"id", archive_name() + "/" + id}, {"datum", patient.last_recording}});
            // Stamped last, so it also covers the recording added above and replaces a source that
            // the test wrote into its own.
            for (Json& recording : details["aufnahmen"])
                recording["source"] = key();
            return details;
        }
        return std::nullopt;
    }

    std::optional<Json> get_patient_by_guid(const std::string& guid) override
    {
        return find_listed_patient_by_guid(guid, "", 500);
    }

    bool can_handle_path(const std::string& path) const override { return path.starts_with("P_"); }

    // The mimetype names the format that was asked for.
    ImageResult get_image_stream(const std::string& path, const RequestedFormat& format) override
    {
        static const std::map<TargetFormat, std::string> words{{TargetFormat::dicom, "dicom"},
                                                               {TargetFormat::jpg, "jpeg"},
                                                               {TargetFormat::png, "png"},
                                                               {TargetFormat::webp, "webp"},
                                                               {TargetFormat::tif, "tiff"}};
        return bytes_result(answer("image", path), "image/" + (format.format ? words.at(*format.format) : ""), "");
    }

    std::optional<std::string> get_thumbnail_cache_key(const std::string& path) const override
    {
        return path.ends_with(".late") ? std::nullopt : std::optional(standard_thumbnail_key(path));
    }

    ImageResult get_thumbnail_stream(const std::string& path) override
    {
        // ".broken": no picture; ".huge": a picture with more than 4 MiB behind it.
        std::string content = answer("thumbnail", path);
        // Padded before the picture is put in front, so thumbnail_text() returns the spaces too. 5
        // << 20 is 5242880 bytes, above the 4194304 of 4 MiB.
        if (path.ends_with(".huge"))
            content.resize(std::size_t{5} << 20, ' ');
        if (!path.ends_with(".broken"))
            content = scripted_thumbnail(content, path.ends_with(".png"));
        ImageResult thumbnail = bytes_result(std::move(content), "image/jpeg", "");
        thumbnail.cacheable = !path.ends_with(".private");
        thumbnail.cache_key = path.ends_with(".late") ? "late" : "";
        return thumbnail;
    }

    Json get_metadata(const std::string& path) override
    {
        return path == "missing" ? Json() : Json(answer("metadata", path));
    }

    std::string image_identity(const std::string& path) const override
    {
        const ScriptedArchive& archive = archives_.at(archive_name());
        const auto found = archive.identities.find(path);
        return found == archive.identities.end() ? std::string() : found->second;
    }

    std::vector<Json> get_findings_for_image_path(const std::string& path) override
    {
        return std::vector<Json>(1, Json::object({{"description", answer("findings", path)}}));
    }

    bool can_store_images() const override { return type() == "scripted"; }

    Json store_image_for_patient(const std::string& id, const UploadedImage& image, const Json& metadata) override
    {
        // Braces evaluate from left to right, so the call is recorded, and may throw, before the
        // image's content is read.
        return {{"stored", answer("store", id)}, {"content", image.content.read()}, {"metadata", metadata}};
    }

    Json prepare_volume(const std::string& path) override { return {{"job_id", answer("prepare", path)}}; }
    Json clear_volume_cache(const std::string& image_ref) override { return answer("clear", image_ref); }

    ConnectionTestResult test_settings(const Json& config) override
    {
        // Must come before connect(), which finds the archive through config().
        set_config(config);
        return {.success = connect("test"), .message = type()};
    }

private:
    std::string archive_name() const { return setting_text(config(), "ARCHIVE"); }

    // Returns the archive itself, not a copy, once the hook has run. Callers thus see patients
    // that the hook changed, and a throwing hook ends them before they read any.
    ScriptedArchive& call(const std::string& description)
    {
        ScriptedArchive& archive = archives_.at(archive_name());
        archive.record(description);
        return archive;
    }

    // The answer is settled before the archive's hook may hold the call up.
    std::string answer(const std::string& operation, const std::string& argument)
    {
        // Read before record(): if the settings change while the hook waits, the answer still
        // names the first archive, such as "a/P_1" for the path P_1 in a.
        const std::string name = archive_name();
        archives_.at(name).record(operation + " " + argument);
        return name + "/" + argument;
    }

    bool connect(const std::string& operation)
    {
        // is_online is read after the hook, so a hook can switch the archive off during the very
        // call. If the hook throws, neither mark is set.
        call(operation).is_online ? mark_available() : mark_unavailable("offline");
        return is_available();
    }

    Json row_of(const ScriptedPatient& patient) const
    {
        // The guid joins archive and id, so equal ids in two archives stay apart: patient 7 has
        // guid-a7 in a and guid-b7 in b.
        Json row = make_patient_record({patient.id, "guid-" + archive_name() + patient.id, patient.last_name,
                                        patient.first_name, patient.birth_date, patient.card, patient.last_recording});
        row.update(patient.extra);
        return row;
    }

    std::map<std::string, ScriptedArchive>& archives_;
};

// Encoded once and kept, so scripted_thumbnail() and thumbnail_text() work with the same bytes;
// the prefix test relies on that.
const std::string& one_pixel(bool is_png)
{
    static const std::string png = imaging::encode_png(imaging::Image(imaging::Mode::grey8, 1, 1));
    static const std::string jpeg = imaging::encode_jpeg(imaging::Image(imaging::Mode::grey8, 1, 1), 90);
    return is_png ? png : jpeg;
}

} // namespace

std::string scripted_thumbnail(std::string_view text, bool is_png)
{
    return one_pixel(is_png) + std::string(text);
}

std::string thumbnail_text(std::string_view thumbnail)
{
    for (const bool is_png : {true, false}) {
        if (thumbnail.starts_with(one_pixel(is_png)))
            return std::string(thumbnail.substr(one_pixel(is_png).size()));
    }
    return std::string(thumbnail);
}

void ScriptedArchive::record(const std::string& call)
{
    {
        // Locked only for the entry. The hook runs unlocked, so one that waits does not hold up
        // other calls, and one that asks for calls() does not deadlock. The entry stays when the
        // hook throws.
        const std::scoped_lock lock(mutex_);
        calls_.push_back(call);
    }
    if (on_call)
        on_call(call);
}

std::vector<std::string> ScriptedArchive::calls(const std::string& prefix) const
{
    const std::scoped_lock lock(mutex_);
    std::vector<std::string> calls = calls_;
    std::erase_if(calls, [&](const std::string& call) { return !call.starts_with(prefix); });
    return calls;
}

void ScriptedArchive::fail_on(const std::string& prefix)
{
    // Takes the place of an earlier hook, so only the prefix given last fails. It is captured by
    // copy because the hook outlives this call.
    on_call = [prefix](const std::string& call) {
        if (call.starts_with(prefix))
            throw RuntimeError("kaputt");
    };
}

Json RegistryTest::entry(const std::string& archive, const Json& settings)
{
    Json result = {{"ENABLED", true}, {"TYPE", "scripted"}, {"ARCHIVE", archive}, {"WRITE_ENABLED", true}};
    result.update(settings);
    return result;
}

void RegistryTest::start(const Json& config, FirstContact first_contact)
{
    SourceTypes types;
    for (const std::string type : {"scripted", "other"}) {
        types.push_back({type, [this, type](Json settings, std::string key) {
                             return std::make_shared<ScriptedSource>(archives_, type, std::move(settings),
                                                                     std::move(key));
                         }});
    }
    types.push_back({"broken", [](const Json&, const std::string&) -> SourcePtr { throw RuntimeError("kaputt"); }});

    // Without this, the assignment below would destroy the old registry only after the new one was
    // built on the same cache folder.
    registry_.reset();
    registry_ = std::make_unique<DataSourceRegistry>(types, config, cache_.path());
    registry_->load();
    registry_->configure();
    if (first_contact == FirstContact::in_background)
        registry_->initialize_in_background();
    else
        registry_->initialize();
}

std::vector<std::string> RegistryTest::open(const std::string& patient_id)
{
    try {
        const auto details = registry_->get_patient_details(patient_id);
        return details ? column(recordings_of(*details), "id") : std::vector<std::string>{"not found"};
    } catch (const UnknownPatientIdError&) {
        return {"names nobody"};
    } catch (const ArchiveNotAnsweringError&) {
        return {"not answering"};
    }
}

std::vector<std::string> column(const std::vector<Json>& records, const std::string& key)
{
    std::vector<std::string> values;
    values.reserve(records.size());
    for (const Json& record : records)
        values.push_back(record_text(record, key));
    return values;
}

std::string log_of(const std::function<void()>& action)
{
    testing::internal::CaptureStderr();
    // An exception counts as a failure here but does not leave, so the capture is ended in any
    // case. One left open would break the next.
    EXPECT_NO_THROW(action());
    return testing::internal::GetCapturedStderr();
}

bool eventually(const std::function<bool()>& condition)
{
    using namespace std::chrono;
    // The condition runs on the calling thread and is tested before each pause, so one that
    // already holds returns at once. The steady clock keeps the deadline independent of changes to
    // the system time.
    for (const auto deadline = steady_clock::now() + 10s; steady_clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

} // namespace tavrinox

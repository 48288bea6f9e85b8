/*
 * Gives an archive type its shared state and a default for each operation it does not override.
 * The settings entry lives in a snapshot that is replaced as a whole, while the last error, the
 * kind of fault and the address last warned about are guarded by one mutex. reload() drives the
 * life cycle, and probe() turns the outcome of a connection attempt into availability through
 * mark_available() or mark_unavailable(). Patient and image defaults answer with nothing or throw,
 * and some are built on other virtual calls, so overriding one of those changes them too.
 */
#include "services/data_sources/source/base.h"

#include <algorithm>
#include <utility>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox {

namespace {

// Null, an array or plain text becomes an empty object, so later look-ups by setting name always
// work on an object.
Json as_object(Json value)
{
    return value.is_object() ? std::move(value) : Json::object();
}

} // namespace

DicomVariant parse_dicom_variant(std::string_view word)
{
    return word == "lossless" ? DicomVariant::lossless : DicomVariant::original;
}

std::string variant_word(DicomVariant variant)
{
    return variant == DicomVariant::lossless ? "lossless" : "original";
}

// The parameter `type` is already moved from when key_ is set, so the fallback reads the member
// type_. This relies on type_ being declared before key_ in the class.
BaseDataSource::BaseDataSource(std::string type, std::string default_name, Json config, std::string key)
    : type_(std::move(type))
    , key_(key.empty() ? std::string(type_) : std::move(key))
    , default_name_(std::move(default_name))
{
    set_config(std::move(config));
}

// Read from the current entry on each call, so a reload with another LABEL renames the source,
// while its key and type stay fixed.
std::string BaseDataSource::name() const
{
    return setting_text(*config_.get(), "LABEL", default_name_);
}

Json BaseDataSource::config() const
{
    return *config_.get();
}

// Callers that already hold the former snapshot keep reading it; only later get() calls see the
// new entry.
void BaseDataSource::set_config(Json config)
{
    config_.publish(as_object(std::move(config)));
}

bool BaseDataSource::match_by_patient_id_enabled() const
{
    return setting_flag(*config_.get(), "MATCH_BY_PATIENT_ID", true);
}

std::string BaseDataSource::make_global_id(std::string_view local_id) const
{
    return fmt::format("{}:{}", key_, local_id);
}

std::string BaseDataSource::make_image_ref(std::string_view local_path) const
{
    return fmt::format("{}::{}", key_, local_path);
}

// With the key "a", "a:5" gives "5" and "a:a:5" gives "a:5". An image reference does not belong
// here: "a::x" would come back as ":x".
std::string BaseDataSource::parse_global_id(std::string_view id) const
{
    if (id.starts_with(key_ + ':'))
        id.remove_prefix(key_.size() + 1);
    return std::string{id};
}

std::string BaseDataSource::parse_image_ref(std::string_view ref) const
{
    if (ref.starts_with(key_ + "::"))
        ref.remove_prefix(key_.size() + 2);
    return std::string{ref};
}

bool BaseDataSource::reload(const std::optional<Json>& config)
{
    // The entry is replaced before configure() runs, so that configure() and initialize() work
    // from the new settings. Without a `config` the source restarts on the entry it has.
    if (config)
        set_config(*config);
    shutdown();
    configure();
    initialize();
    // A source whose initialize() returns before its connection stands can still report false
    // here.
    return is_available();
}

std::optional<std::string> BaseDataSource::last_error() const
{
    const std::lock_guard lock{mutex_};
    return last_error_;
}

Json BaseDataSource::last_error_json() const
{
    const auto error = last_error();
    return error ? Json(*error) : Json();
}

void BaseDataSource::add_cannot_read(Json& status) const
{
    if (cannot_read())
        status["cannot_read"] = true;
}

bool BaseDataSource::cannot_read() const
{
    const std::lock_guard lock{mutex_};
    // mark_available() leaves fault_ as it was, so the fault counts only while the source is
    // unavailable.
    return !available_ && fault_ == SourceFault::cannot_read;
}

void BaseDataSource::mark_available()
{
    const std::lock_guard lock{mutex_};
    last_error_.reset();
    available_ = true;
}

std::chrono::seconds time_limit_of(const Json& config)
{
    constexpr int fallback = 30;
    try {
        // Anything below one second is raised to one, so -5 gives 1.
        return std::chrono::seconds{std::max(setting_nonzero_int(config, "TIMEOUT", fallback), 1)};
    } catch (const ValueError&) {
        // A TIMEOUT that cannot be read as a number must not fail the search that asks for the
        // limit, so the fallback of 30 seconds applies.
        return std::chrono::seconds{fallback};
    }
}

std::chrono::seconds BaseDataSource::answer_time_limit() const
{
    return time_limit_of(config());
}

void BaseDataSource::mark_unavailable(std::optional<std::string> error, SourceFault fault)
{
    // The error is shown on every page, and may quote what the peer sent.
    if (error)
        error = mask_secrets(*error, secret_values(config()));
    // Masking is finished before the lock is taken, so the mutex is held only for the assignments.
    // The three fields change under one lock, so cannot_read() never pairs a new fault with an old
    // availability. A call without an error erases the former one.
    const std::lock_guard lock{mutex_};
    last_error_ = std::move(error);
    fault_ = fault;
    available_ = false;
}

bool BaseDataSource::probe(std::string_view warning_prefix, const std::function<void()>& reach,
                           const std::function<void()>& read)
{
    // `fault` follows the progress: it changes only once reach() has returned, so the handler
    // knows which step threw. If reach() throws, read() is not run.
    SourceFault fault = SourceFault::unreachable;
    try {
        reach();
        fault = SourceFault::cannot_read;
        // `read` is empty by default, and calling an empty std::function would throw and be
        // recorded as cannot_read.
        if (read)
            read();
    } catch (const std::exception& error) {
        // Masked here as well as in mark_unavailable(), because the same text also goes to the
        // log.
        const std::string shown = mask_secrets(error.what(), secret_values(config()));
        mark_unavailable(shown, fault);
        logging::warning("{}{}{}", warning_prefix, fault == SourceFault::cannot_read ? "kann nicht lesen: " : "",
                         shown);
        return false;
    }
    mark_available();
    return true;
}

void BaseDataSource::warn_if_unencrypted(std::string_view url)
{
    const auto warning = unencrypted_connection_warning(url);
    {
        const std::lock_guard lock{mutex_};
        // Only the last address warned about is remembered. Starting with an unencrypted address A
        // logs, A again is silent, an address without a warning clears the memory, and A after
        // that logs once more.
        if (!warning || warned_url_ == url) {
            warned_url_ = warning ? std::string{url} : std::string{};
            return;
        }
        warned_url_ = url;
    }
    // Logged after the lock is released, so that status calls needing the mutex do not wait for
    // the log.
    logging::warning("Datenquelle '{}': {}", key_, *warning);
}

Json BaseDataSource::get_status() const
{
    Json status = {{"key", key_}, {"type", type_}, {"name", name()}, {"available", is_available()}};
    add_cannot_read(status);
    return status;
}

std::vector<Json> BaseDataSource::list_patients(const std::string& /*query*/, int /*limit*/)
{
    return {};
}

std::vector<std::vector<Json>> BaseDataSource::list_patients_for_each(const std::vector<std::string>& queries,
                                                                      int limit)
{
    std::vector<std::vector<Json>> answers;
    answers.reserve(queries.size());
    // The answer at index i belongs to queries[i]. An exception from one query ends the whole
    // call, and the answers collected before it are lost.
    for (const std::string& query : queries)
        answers.push_back(list_patients(query, limit));
    return answers;
}

std::optional<std::vector<Json>>
BaseDataSource::list_patients_of_card_numbers(const std::vector<std::string>& /*numbers*/)
{
    // No value differs from an empty list, which would claim that no patient has these numbers.
    return std::nullopt;
}

std::optional<Json> BaseDataSource::get_patient_details(const std::string& /*patient_id*/)
{
    return std::nullopt;
}

std::optional<Json> BaseDataSource::get_patient_by_guid(const std::string& /*guid*/)
{
    return std::nullopt;
}

std::vector<Json> BaseDataSource::list_patient_images_by_guid(const std::string& guid)
{
    const auto patient = get_patient_by_guid(guid);
    if (!patient)
        return {};
    // The record carries the global id, but get_patient_details() expects the local one, so the
    // key is removed first.
    const auto details = get_patient_details(parse_global_id(record_text(*patient, "id")));
    return details ? recordings_of(*details) : std::vector<Json>{};
}

// `source_id` holds the local id and `id` the global one: local id "7" under the key "a" gives
// "a:7". The card number is written under both `karteinummer` and `cardid`.
Json BaseDataSource::make_patient_record(const PatientFields& patient) const
{
    Json record = Json::object();
    record["source"] = key_;
    record["source_id"] = patient.local_id;
    record["id"] = make_global_id(patient.local_id);
    record["guid"] = patient.guid;
    record["nachname"] = patient.last_name;
    record["vorname"] = patient.first_name;
    record["geburtsdatum"] = patient.birth_date;
    record["karteinummer"] = patient.card_number;
    record["cardid"] = patient.card_number;
    record["letzte_aufnahme"] = patient.last_recording;
    return record;
}

std::optional<Json> BaseDataSource::find_listed_patient_by_guid(const std::string& guid, const std::string& query,
                                                                int limit)
{
    // An empty GUID would match the first row that has none, and so return an arbitrary patient.
    if (guid.empty())
        return std::nullopt;
    // Only the rows that this query and limit return are searched, so a patient beyond the limit
    // is not found. The list belongs to this loop, so the matching row can be moved out.
    for (Json& row : list_patients(query, limit)) {
        if (record_text(row, "guid") == guid)
            return std::move(row);
    }
    return std::nullopt;
}

bool BaseDataSource::can_handle_path(const std::string& /*path*/) const
{
    return false;
}

ImageResult BaseDataSource::get_image_stream(const std::string& path, const RequestedFormat& /*format*/)
{
    throw NotFoundError(path);
}

ImageResult BaseDataSource::get_original_dicom_stream(const std::string& path, DicomVariant /*variant*/)
{
    // Goes through the virtual call with no format stated, so a source that overrides only
    // get_image_stream() serves its originals too.
    return get_image_stream(path, {});
}

ImageResult BaseDataSource::get_thumbnail_stream(const std::string& path)
{
    throw NotFoundError(path);
}

std::optional<std::string> BaseDataSource::get_thumbnail_cache_key(const std::string& /*path*/) const
{
    return std::nullopt;
}

std::string BaseDataSource::image_identity(const std::string& /*path*/) const
{
    return {};
}

std::string BaseDataSource::standard_thumbnail_key(std::string_view path) const
{
    // The key comes first so that equal paths in two sources do not share a cached thumbnail.
    return fmt::format("{}:thumb:{}", key_, path);
}

std::string BaseDataSource::file_identity(const os::Blob& file)
{
    // A file whose modification time is unknown counts as changed at the epoch: 2048 bytes then
    // give "2048:0", and only the size tells versions apart.
    const auto modified = file.modified().value_or(std::chrono::system_clock::time_point{});
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
    return fmt::format("{}:{}", file.size(), nanoseconds.count());
}

Json BaseDataSource::get_metadata(const std::string& /*path*/)
{
    return Json::object();
}

std::vector<Json> BaseDataSource::get_findings_for_image_path(const std::string& /*path*/)
{
    return {};
}

Json BaseDataSource::get_viewer_capabilities(const std::string& path, const Json& record)
{
    return default_viewer_capabilities(key_, path, record);
}

Json BaseDataSource::enrich_record_viewer_capabilities(Json record)
{
    record = as_object(std::move(record));
    // Asked before the viewer fields are added, so the source sees the recording without them. The
    // path is taken from `orig` or `path`.
    const Json capabilities = get_viewer_capabilities(first_record_text(record, {"orig", "path"}), record);
    const Json& preview = text::field(capabilities, "preview");
    const Json& dicom = text::field(capabilities, "dicom");

    record["viewer_capabilities"] = capabilities;
    // Capabilities that name no modes leave a plain preview as the only mode and the preferred
    // one, and a preview counts as a raster image unless they say otherwise.
    record["viewer_modes"] = text::field_or(capabilities, "viewer_modes", Json::array({"preview"}));
    record["preferred_viewer_mode"] = text::field_or(capabilities, "preferred_mode", "preview");
    record["preview_is_raster"] = text::truthy(text::field_or(preview, "is_raster", true));
    record["preview_path"] = text::field(preview, "path");
    record["original_dicom_available"] = text::truthy(text::field(dicom, "available"));
    record["original_dicom_path"] = text::field(dicom, "path");
    return record;
}

Json BaseDataSource::store_image_for_patient(const std::string& /*patient_id*/, const UploadedImage& /*image*/,
                                             const Json& /*metadata*/)
{
    throw NotImplementedError("");
}

ImageResult BaseDataSource::get_volume_slice_stream(const std::string& /*path*/, const VolumeSliceRequest& /*request*/)
{
    throw NotImplementedError("");
}

ImageResult BaseDataSource::get_volume_panorama_stream(const std::string& /*path*/, const Json& /*payload*/,
                                                       const std::string& /*format*/)
{
    throw NotImplementedError("");
}

ImageResult BaseDataSource::get_volume_reformat_stream(const std::string& /*path*/, const Json& /*payload*/,
                                                       const std::string& /*format*/)
{
    throw NotImplementedError("");
}

Json BaseDataSource::prepare_volume(const std::string& /*path*/)
{
    // Null rather than an exception, since having nothing to prepare is a normal answer. No job id
    // is handed out, so the status query below throws.
    return nullptr;
}

Json BaseDataSource::get_volume_prepare_status(const std::string& /*job_id*/)
{
    throw NotImplementedError("");
}

Json BaseDataSource::get_volume_cache_status()
{
    return nullptr;
}

Json BaseDataSource::clear_volume_cache(const std::string& /*image_ref*/)
{
    return nullptr;
}

SettingsSchema BaseDataSource::get_settings_schema() const
{
    return {.title = name()};
}

ValidationResult BaseDataSource::validate_settings(const Json& /*config*/) const
{
    return {};
}

ConnectionTestResult BaseDataSource::test_settings(const Json& /*config*/)
{
    return {.message = "Verbindungstest nicht implementiert."};
}

} // namespace tavrinox

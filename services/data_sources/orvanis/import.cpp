// New images go into the import folder as DICOM files, from which the archive takes them over. Until it
// has, they are listed as pending recordings of their patient.
#include <algorithm>
#include <mutex>
#include <regex>
#include <set>

#include <fmt/core.h>

#include "core/images/dicom_wrapping.h"
#include "core/images/image_conversion.h"
#include "core/refused_links.h"
#include "platform/crypto/random.h"
#include "platform/dicom/file.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/logging/logging.h"
#include "platform/os/directory_walk.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/inside.h"
#include "platform/text/dates.h"
#include "platform/text/strings.h"
#include "services/data_sources/orvanis/source.h"

namespace tavrinox::orvanis {

namespace {

// A missing or null key gives the fallback.
std::string metadata_text(const Json& metadata, std::string_view key, std::string_view fallback)
{
    const Json& value = text::field(metadata, key);
    return value.is_null() ? std::string{fallback} : text::to_text(value);
}

void patch_dicom_metadata(dicom::DataSet& data, const Json& metadata)
{
    data.use_latin1();
    const std::string name = metadata_text(metadata, "patient_name", "Unbekannt");
    data.set(dicom::tag::PatientName, text::replace_all(text::replace_all(name, ", ", "^"), ",", "^"));
    data.set(dicom::tag::PatientID, metadata_text(metadata, "patient_cardid", "1"));
    // Day, month and year of "31.12.1999", taken by position.
    if (const std::string birth = metadata_text(metadata, "patient_birthdate", ""); birth.size() == 10)
        data.set(dicom::tag::PatientBirthDate, birth.substr(6, 4) + birth.substr(3, 2) + birth.substr(0, 2));
    if (!data.get(dicom::tag::StudyInstanceUID))
        data.set(dicom::tag::StudyInstanceUID, dicom::generate_uid());
    if (!data.get(dicom::tag::SeriesInstanceUID))
        data.set(dicom::tag::SeriesInstanceUID, dicom::generate_uid());
    if (data.text(dicom::tag::SOPInstanceUID).empty())
        data.set(dicom::tag::SOPInstanceUID, dicom::generate_uid());
}

// A digital X-ray for presentation, in 8-bit grey.
dicom::File convert_image_to_dicom(const os::Blob& upload, const Json& metadata)
{
    // Deep grey is stretched over its range instead of being clipped to white.
    const imaging::Image grey = imaging::to_grey(normalize_raster_image(imaging::decode(upload)));
    dicom::File file = dicom::File::from_image(grey, dicom::uid::digital_x_ray_image_storage_for_presentation);
    file.meta.set(dicom::tag::ImplementationClassUID, dicom::generate_uid());
    patch_dicom_metadata(file.data, metadata);

    const text::DateTime now = text::local_now();
    for (const dicom::Tag date : {dicom::tag::ContentDate, dicom::tag::StudyDate, dicom::tag::SeriesDate})
        file.data.set(date, text::format_datetime(now, "%Y%m%d"));
    for (const dicom::Tag time : {dicom::tag::ContentTime, dicom::tag::StudyTime, dicom::tag::SeriesTime})
        file.data.set(time, text::format_datetime(now, "%H%M%S"));
    file.data.set(dicom::tag::Modality, "PX");
    file.data.set(dicom::tag::PresentationIntentType, "FOR PRESENTATION");
    file.data.set(dicom::tag::RescaleIntercept, "0");
    file.data.set(dicom::tag::RescaleSlope, "1");
    file.data.set(dicom::tag::WindowCenter, "127");
    file.data.set(dicom::tag::WindowWidth, "255");
    file.data.set(dicom::tag::SOPInstanceUID, file.meta.text(dicom::tag::MediaStorageSOPInstanceUID));
    file.data.set(dicom::tag::SOPClassUID, file.meta.text(dicom::tag::MediaStorageSOPClassUID));
    return file;
}

// A staging folder that nothing has touched for this long belongs to an import that was killed: a running one
// writes its single file from memory and renames the folder within seconds.
constexpr auto abandoned_after = std::chrono::minutes(15);

// The names of the staging folders of the imports that run in this process, which are never removed whatever
// their age. Medium GUIDs are unique, so the name alone tells them apart.
class StagingClaim {
public:
    explicit StagingClaim(std::string name)
        : name_(std::move(name))
    {
        const std::scoped_lock lock(mutex());
        claimed().insert(name_);
    }
    ~StagingClaim()
    {
        const std::scoped_lock lock(mutex());
        claimed().erase(name_);
    }
    StagingClaim(const StagingClaim&) = delete;
    StagingClaim& operator=(const StagingClaim&) = delete;

    static bool is_claimed(const std::string& name)
    {
        const std::scoped_lock lock(mutex());
        return claimed().contains(name);
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::set<std::string, std::less<>>& claimed()
    {
        static std::set<std::string, std::less<>> instance;
        return instance;
    }

    std::string name_;
};

std::string staging_name(std::string_view medium_guid)
{
    return fmt::format(".{}.tmp", medium_guid);
}

constexpr char import_refusal[] = "Ungültiger Importpfad";

// Removes what imports killed half-way left in the import folder. Only folders named as this source names its
// staging folders are looked at, through the handle of the import folder: a link or junction of such a name, or one
// that leads elsewhere, is no staging folder, and nothing that it leads to is touched. A staging folder holds the
// medium's file alone, so only files are removed from it; what cannot be removed now is tried again next time.
void remove_abandoned_staging(const std::filesystem::path& import_folder)
{
    static const std::regex staging_pattern{R"(\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.tmp)"};
    const auto now = std::chrono::system_clock::now();
    try {
        if (!os::is_folder(import_folder))
            return;
        const os::File import = os::File::open_folder(import_folder);
        for (const os::FolderEntry& entry : os::list_folder(import)) {
            if (entry.kind != os::FolderEntry::Kind::folder || !std::regex_match(entry.name, staging_pattern)
                || StagingClaim::is_claimed(entry.name))
                continue;
            const os::Path name = os::path_from_utf8(entry.name);
            try {
                const os::File staging =
                    os::open_folder_inside(import, name, os::FolderOpening::existing_unlinked, import_refusal);
                const std::vector<os::FolderEntry> contents = os::list_folder(staging);
                auto latest = entry.modified;
                for (const os::FolderEntry& item : contents)
                    latest = std::max(latest, item.modified);
                if (now - latest < abandoned_after)
                    continue;
                for (const os::FolderEntry& item : contents) {
                    if (item.kind == os::FolderEntry::Kind::file)
                        os::remove_in(staging, os::path_from_utf8(item.name));
                }
                os::remove_in(import, name);
                logging::info("Abgebrochener Import entfernt: {}", os::utf8_of(import_folder / name));
            } catch (const os::OutsideFolderError& error) {
                log_refused_link(error);
            } catch (const std::exception& error) {
                logging::warning("Abgebrochener Import {} konnte nicht entfernt werden: {}", entry.name, error.what());
            }
        }
    } catch (const std::exception& error) {
        logging::warning("Abgebrochene Importe konnten nicht entfernt werden: {}", error.what());
    }
}

// The folders of an import, held open so that what is made, written and moved through them stays in the import
// folder: a patient's folder that is a link to elsewhere, or a staging folder swapped for one after it was made,
// takes the medium nowhere else.
struct ImportFolders {
    os::File import;
    // Made when missing, and found inside the import folder.
    os::File patient;
    // Made new beside it.
    os::File staging;
};

ImportFolders open_import_folders(const std::filesystem::path& import_folder, const os::Path& patient,
                                  const os::Path& staging)
{
    try {
        std::error_code error;
        std::filesystem::create_directories(import_folder, error);
        if (error)
            throw RuntimeError(error.message());
        os::File import = os::File::open_folder(import_folder);
        os::File patient_folder =
            os::open_folder_inside(import, patient, os::FolderOpening::made_when_missing, import_refusal);
        os::File staging_folder = os::File::open_folder_in(import, staging, os::FolderOpening::made_new);
        return {std::move(import), std::move(patient_folder), std::move(staging_folder)};
    } catch (const os::OutsideFolderError&) {
        throw;
    } catch (const RuntimeError& error) {
        throw RuntimeError(fmt::format("Importordner {} kann nicht angelegt werden: {}",
                                       os::utf8_of(import_folder / patient), error.what()));
    }
}

} // namespace

void OrvanisSource::remove_abandoned_imports() const
{
    const auto state = this->state();
    if (!setting_text(state->config, "IMPORT_PATH").empty())
        remove_abandoned_staging(folder_setting(*state, "IMPORT_PATH"));
}

Json OrvanisSource::store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                            const Json& metadata)
{
    // The patient and the import folder come from one configuration: a reload meanwhile must not file one
    // archive's patient in another archive's folder.
    const auto state = this->state();
    // The folder is named by what the archive itself says, never by a GUID that a browser sent.
    const auto details = patient_details(*state, make_global_id(patient_id));
    const std::string patient_guid = details ? record_text(*details, "guid") : "";
    if (patient_guid.empty())
        throw RuntimeError("Patient-GUID fehlt für Orvanis-Import");

    const Json values = metadata.is_object() ? metadata : Json::object();
    const os::Blob upload = image.content.in_memory();
    // Everything is decoded before anything is written, so an upload that is no image leaves nothing behind.
    const bool is_dicom = text::lower(image.filename).ends_with(".dcm");
    dicom::File file = is_dicom ? dicom::File::read(upload) : convert_image_to_dicom(upload, values);
    if (is_dicom)
        patch_dicom_metadata(file.data, values);
    const std::string bytes = file.write();

    const auto import_folder = folder_setting(*state, "IMPORT_PATH");
    const std::string medium_guid = text::ascii_upper(crypto::random_uuid());
    const std::string relative = fmt::format("{}\\{}\\{}.dcm", patient_guid, medium_guid, medium_guid);
    const auto target = os::resolve_inside(import_folder, relative, import_refusal);
    const auto medium_folder = target.parent_path();
    if (medium_folder.parent_path().parent_path() != import_folder)
        throw PermissionError(import_refusal);
    // The medium is written whole in a hidden folder of its own beside the patients' folders, and moved into
    // place by one rename: neither the archive's importer nor the pending list ever sees a medium without its
    // file, even when the program is killed or the disk is full half-way. No staging folder is shared; what a
    // killed import left is removed later, but never a folder that an import still uses.
    const StagingClaim claim(staging_name(medium_guid));
    const auto staging = os::path_from_utf8(staging_name(medium_guid));
    remove_abandoned_staging(import_folder);

    const ImportFolders folders = open_import_folders(import_folder, medium_folder.parent_path().filename(), staging);
    try {
        os::write_file_atomically(folders.staging, target.filename(), bytes);
        os::move_into(folders.import, staging, folders.patient, medium_folder.filename());
    } catch (...) {
        os::remove_in(folders.staging, target.filename());
        os::remove_in(folders.import, staging);
        throw;
    }

    return {{"status", "saved"},
            {"source", key()},
            {"path", make_image_ref("PENDING_IMPORT::" + relative)},
            {"dicom_info",
             {{"patient_name", file.data.text(dicom::tag::PatientName)},
              {"patient_id", file.data.text(dicom::tag::PatientID)},
              {"instance_uid", file.meta.text(dicom::tag::MediaStorageSOPInstanceUID)},
              {"size", fmt::format("{}x{}", file.data.text(dicom::tag::Rows), file.data.text(dicom::tag::Columns))}}}};
}

std::vector<Json> OrvanisSource::list_pending_images_by_guid(const std::string& guid) const
{
    return pending_images(*state(), guid);
}

std::vector<Json> OrvanisSource::pending_images(const State& state, const std::string& guid) const
{
    const auto import_folder = folder_setting(state, "IMPORT_PATH");
    std::filesystem::path patient_folder;
    try {
        patient_folder = os::resolve_inside(import_folder, guid, "");
    } catch (const PermissionError&) {
        return {};
    }
    if (guid.empty() || patient_folder.parent_path() != import_folder)
        return {};
    // The names and times of files elsewhere are no pending imports: the patient's folder is listed through the
    // handle that was found inside the import folder, whatever its name has come to mean since.
    std::vector<os::WalkedEntries> walked;
    try {
        const os::File import = os::File::open_folder(import_folder);
        walked = os::walk_folder(os::open_folder_inside(import, patient_folder.filename(), os::FolderOpening::existing,
                                                        "Pending-Pfad außerhalb des Importverzeichnisses"));
    } catch (const os::OutsideFolderError& error) {
        log_refused_link(error);
        return {};
    } catch (const RuntimeError&) {
        // What cannot be listed holds no pending imports.
        return {};
    }

    struct Pending {
        std::string relative;
        std::chrono::system_clock::time_point modified;
    };
    std::vector<Pending> pending;
    const std::string folder_name = os::utf8_of(patient_folder.filename());
    for (const os::WalkedEntries& folder : walked) {
        for (const os::FolderEntry& file : folder.files) {
            if (!text::lower(file.name).ends_with(".dcm"))
                continue;
            const auto relative = os::path_from_utf8(folder_name) / folder.path / os::path_from_utf8(file.name);
            std::vector<std::string> parts;
            for (const auto& part : relative.lexically_normal())
                parts.push_back(os::utf8_of(part));
            pending.push_back({text::join(parts, "\\"), file.modified});
        }
    }
    std::ranges::stable_sort(pending, std::greater{}, &Pending::modified);

    std::vector<Json> records;
    for (const Pending& file : pending) {
        const text::DateTime created = text::to_local(file.modified);
        const std::string image_ref = make_image_ref("PENDING_IMPORT::" + file.relative);
        Json record = Json::object();
        record["source"] = key();
        record["id"] = key() + ":pending:" + file.relative;
        record["source_id"] = "pending:" + file.relative;
        record["datum"] = text::format_datetime(created, "%d.%m.%Y");
        record["aufnahmezeit"] = text::format_datetime(created, "%H:%M:%S");
        record["typ"] = "Import ausstehend";
        record["path"] = image_ref;
        record["orig"] = image_ref;
        record["file_type"] = "pending";
        record["root_node"] = nullptr;
        record["ORVANIS"] = true;
        record["pending_import"] = true;
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace tavrinox::orvanis

// New images go into the import folder as DICOM files, from which the archive takes them over. Until it
// has, they are listed as pending recordings of their patient.
#include <fmt/core.h>

#include <algorithm>

#include "core/helper/image_conversion.h"
#include "platform/crypto/random.h"
#include "platform/dicom/file.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/os/directory_walk.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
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

} // namespace

Json OrvanisSource::store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                            const Json& metadata)
{
    // The folder is named by what the archive itself says, never by a GUID that a browser sent.
    const auto details = get_patient_details(make_global_id(patient_id));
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

    const auto import_folder = get_import_path();
    const std::string medium_guid = text::ascii_upper(crypto::random_uuid());
    const std::string relative = fmt::format("{}\\{}\\{}.dcm", patient_guid, medium_guid, medium_guid);
    const auto target = os::resolve_inside(import_folder, relative, "Ungültiger Importpfad");
    const auto medium_folder = target.parent_path();
    // The medium is written whole in a hidden folder of its own beside the patients' folders, and moved into
    // place by one rename: neither the archive's importer nor the pending list ever sees a medium without its
    // file, even when the program is killed or the disk is full half-way. No staging folder is shared, so no
    // import removes one that another is about to use.
    const auto staging = import_folder / fmt::format(".{}.tmp", medium_guid);

    std::error_code error;
    for (const auto& folder : {medium_folder.parent_path(), staging}) {
        std::filesystem::create_directories(folder, error);
        if (error)
            throw RuntimeError(
                fmt::format("Importordner {} kann nicht angelegt werden: {}", os::utf8_of(folder), error.message()));
    }
    try {
        os::write_file_atomically(staging / target.filename(), bytes);
        std::filesystem::rename(staging, medium_folder);
    } catch (...) {
        std::filesystem::remove_all(staging, error);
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
    const auto import_folder = get_import_path();
    std::filesystem::path patient_folder;
    try {
        patient_folder = os::resolve_inside(import_folder, guid, "");
    } catch (const PermissionError&) {
        return {};
    }
    if (guid.empty() || !os::is_folder(patient_folder))
        return {};

    struct Pending {
        std::string relative;
        std::chrono::system_clock::time_point modified;
    };
    std::vector<Pending> pending;
    const std::string folder_name = os::utf8_of(patient_folder.filename());
    for (const os::WalkedFolder& folder : os::walk_directory(patient_folder)) {
        for (const std::string& name : folder.files) {
            if (!text::lower(name).ends_with(".dcm"))
                continue;
            const auto relative = os::path_from_utf8(folder_name) / folder.path / os::path_from_utf8(name);
            std::error_code error;
            const auto modified =
                std::filesystem::last_write_time(patient_folder / folder.path / os::path_from_utf8(name), error);
            if (error)
                continue;
            std::vector<std::string> parts;
            for (const auto& part : relative.lexically_normal())
                parts.push_back(os::utf8_of(part));
            pending.push_back({text::join(parts, "\\"),
                               std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                   std::chrono::file_clock::to_sys(modified))});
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

/*
 * Wraps a raster image as a DICOM Secondary Capture file labelled with a patient.
 * convert_image_to_dicom() decodes the bytes, reduces them to grey or RGB and passes them to
 * wrap_as_dicom(), which fills the data set and serialises it. The character set is chosen from
 * the patient's texts and must be set before them.
 */
#include "core/images/dicom_wrapping.h"

#include "platform/dicom/character_sets.h"
#include "platform/dicom/file.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/logging/logging.h"
#include "platform/text/code_pages.h"
#include "platform/text/dates.h"

namespace tavrinox {

namespace {

using imaging::Image;

bool fits_latin1(std::string_view text)
{
    // The round trip shows whether anything is lost: "ü" comes back unchanged, while "ł" has no
    // place in ISO 8859-1 and cannot.
    return text::from_latin1(text::to_latin1(text)) == text;
}

std::string wrap_as_dicom(const Image& image, const DicomPatient& patient)
{
    namespace tag = dicom::tag;
    dicom::File file = dicom::File::from_image(image, dicom::uid::secondary_capture_image_storage);
    // First, since the texts are encoded as it says. Receivers that know no other character set keep theirs
    // wherever the names allow it.
    const bool is_latin1 = fits_latin1(patient.name) && fits_latin1(patient.id);
    file.data.set(tag::SpecificCharacterSet, is_latin1 ? dicom::latin1_character_set : dicom::utf8_character_set);
    // DICOM requires these two UIDs to equal those in the file's meta header, so they are copied
    // from there instead of being generated anew.
    file.data.set(tag::SOPClassUID, file.meta.text(tag::MediaStorageSOPClassUID));
    file.data.set(tag::SOPInstanceUID, file.meta.text(tag::MediaStorageSOPInstanceUID));
    file.data.set(tag::StudyInstanceUID, dicom::generate_uid());
    file.data.set(tag::SeriesInstanceUID, dicom::generate_uid());
    // A single reading of the clock keeps the dates and times consistent around midnight.
    const text::DateTime now = text::local_now();
    for (const dicom::Tag date : {tag::StudyDate, tag::ContentDate})
        file.data.set(date, text::format_datetime(now, "%Y%m%d"));
    for (const dicom::Tag time : {tag::StudyTime, tag::ContentTime})
        file.data.set(time, text::format_datetime(now, "%H%M%S"));
    file.data.set(tag::Modality, "XC");
    file.data.set(tag::ConversionType, "WSD");
    file.data.set(tag::PatientName, patient.name);
    file.data.set(tag::PatientID, patient.id);
    // What a secondary capture image must carry even where nothing is known of it, which is all of these.
    for (const dicom::Tag unknown :
         {tag::PatientBirthDate, tag::PatientSex, tag::AccessionNumber, tag::ReferringPhysicianName, tag::StudyID,
          tag::SeriesNumber, tag::InstanceNumber, tag::PatientOrientation})
        file.data.set(unknown, "");
    return file.write();
}

} // namespace

std::string convert_image_to_dicom(const os::Blob& image_bytes, const DicomPatient& patient)
{
    try {
        return wrap_as_dicom(imaging::to_grey_or_rgb(imaging::decode(image_bytes)), patient);
    } catch (const std::exception& error) {
        logging::error("Fehler bei PNG->DICOM Konvertierung: {}", error.what());
        // Rethrown without naming `error`, which would copy it as a plain std::exception and lose
        // its type.
        throw;
    }
}

} // namespace tavrinox

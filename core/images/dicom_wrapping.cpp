#include "core/images/dicom_wrapping.h"

#include "platform/dicom/file.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/logging/logging.h"
#include "platform/text/dates.h"

namespace tavrinox {

namespace {

using imaging::Image;

std::string wrap_as_dicom(const Image& image, const DicomPatient& patient)
{
    namespace tag = dicom::tag;
    dicom::File file = dicom::File::from_image(image, dicom::uid::secondary_capture_image_storage);
    const text::DateTime now = text::local_now();
    for (const dicom::Tag date : {tag::StudyDate, tag::ContentDate})
        file.data.set(date, text::format_datetime(now, "%Y%m%d"));
    for (const dicom::Tag time : {tag::StudyTime, tag::ContentTime})
        file.data.set(time, text::format_datetime(now, "%H%M%S"));
    file.data.set(tag::Modality, "XC");
    file.data.set(tag::ConversionType, "WSD");
    file.data.set(tag::PatientName, patient.name);
    file.data.set(tag::PatientID, patient.id);
    file.data.set(tag::PatientBirthDate, "");
    file.data.set(tag::PatientSex, "");
    return file.write();
}

} // namespace

std::string convert_image_to_dicom(const os::Blob& image_bytes, const DicomPatient& patient)
{
    try {
        return wrap_as_dicom(imaging::to_grey_or_rgb(imaging::decode(image_bytes)), patient);
    } catch (const std::exception& error) {
        logging::error("Fehler bei PNG->DICOM Konvertierung: {}", error.what());
        throw;
    }
}

} // namespace tavrinox

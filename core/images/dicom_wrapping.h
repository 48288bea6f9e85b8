#pragma once

// Wraps a raster image as a DICOM file. Stateless and thread-safe.

#include <string>

#include "platform/os/blob.h"

namespace tavrinox {

// The patient that a wrapped image is labelled with. The defaults stand for "no patient selected".
struct DicomPatient {
    std::string name = "Patient^Unbekannt";
    // A valid Patient ID: at most 64 characters, no backslash.
    std::string id = "000000";
};

// The bytes of a Secondary Capture file that holds the raster's pixels as 8-bit grey or RGB, with new UIDs of its
// own study, series and instance. Its texts are ISO 8859-1 where they fit, and UTF-8 otherwise, as the file declares.
// A failure is logged and then thrown.
std::string convert_image_to_dicom(const os::Blob& image_bytes, const DicomPatient& patient);

} // namespace tavrinox

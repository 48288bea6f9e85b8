// One DBSWIN image straight from its virtual path, without the registry: a small JPEG preview, or the stored image
// as TIFF. The program mounts neither at any address; images reach the browser through the registry. Thread-safe.
#pragma once

#include <string>

#include "platform/os/file.h"

namespace tavrinox::dbswin {

// The answer of a request: the image, or the error's text as plain text with 400, 404 or 500.
struct DirectAnswer {
    int status = 200;
    std::string body;
    std::string mimetype;
    // The download name; empty when there is none. The image is always shown inline.
    std::string filename{};
};

// The image within 300 x 300 pixels as JPEG of quality 85; layouts other than 8-bit grey and RGB become RGB.
DirectAnswer patient_thumbnail(const os::Path& pr1_path, const std::string& virtual_path);

// The image at its own size and layout as TIFF, named "<stem>.tiff".
DirectAnswer get_dicom_raw(const os::Path& pr1_path, const std::string& virtual_path);

} // namespace tavrinox::dbswin

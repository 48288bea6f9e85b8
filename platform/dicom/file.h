#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dicom/data_set.h"
#include "platform/dicom/uids.h"
#include "platform/imaging/image.h"
#include "platform/os/blob.h"

namespace tavrinox::dicom {

// Where the pixel data lies. It is read only when it is decoded or written.
struct StoredPixels {
    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    os::Blob source{};
    std::string vr{};
    bool encapsulated = false;
    // Native data: one range. Encapsulated data: the offset table, then the fragments.
    std::vector<Range> ranges{};
};

// Where it is optional, a source without "DICM" is read as a bare little-endian data set.
enum class Preamble { required, optional };

// A DICOM file: preamble, file meta information and data set. Any number of threads may read one at once.
// Input is untrusted: every fault in it is reported as imaging::ImageError.
class File {
public:
    // Checks the structure of the whole file. The pixel data stays in `source`, which the result shares.
    static File read(const os::Blob& source, Preamble preamble = Preamble::required);

    // Stops before the pixel data.
    static File read_header(const os::Blob& source, Preamble preamble = Preamble::required);

    // A file in Explicit VR Little Endian that holds an 8-bit grey or RGB image and its pixel description.
    // The meta information names `sop_class` and a new instance UID; the data set holds no UID yet.
    static File from_image(const imaging::Image& image, std::string_view sop_class);

    // The whole file, in the transfer syntax that `meta` names.
    std::string write() const;

    // Empty when the meta information names none.
    std::string transfer_syntax() const { return meta.text(tag::TransferSyntaxUID); }

    DataSet meta;
    // Everything but the pixel data.
    DataSet data;
    std::optional<StoredPixels> pixels;
};

} // namespace tavrinox::dicom

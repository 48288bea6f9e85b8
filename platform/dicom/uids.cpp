/*
 * Makes random UIDs and answers two questions about transfer syntaxes: how to name them and
 * whether their pixel data is compressed.
 */
#include "platform/dicom/uids.h"

#include <map>

#include "platform/crypto/random.h"

namespace tavrinox::dicom {

// The first digit is drawn without zero because a UID component must not start with one. With the
// root this makes 43 characters, within the 64 that a UID may have.
std::string generate_uid()
{
    // 38 digits stay below 2^128, as this root demands.
    return "2.25." + crypto::random_text(1, "123456789") + crypto::random_text(37, "0123456789");
}

std::string transfer_syntax_name(std::string_view transfer_syntax)
{
    // Built once, on the first call. The keys and names are views of constants, so they stay valid
    // as long as the map.
    static const std::map<std::string_view, std::string_view> names{
        {uid::implicit_vr_little_endian, "Implicit VR Little Endian"},
        {uid::explicit_vr_little_endian, "Explicit VR Little Endian"},
        {uid::deflated_explicit_vr_little_endian, "Deflated Explicit VR Little Endian"},
        {uid::explicit_vr_big_endian, "Explicit VR Big Endian"},
        {uid::jpeg_baseline, "JPEG Baseline (Process 1)"},
        {uid::jpeg_extended, "JPEG Extended (Process 2 and 4)"},
        {uid::jpeg_lossless, "JPEG Lossless, Non-Hierarchical (Process 14)"},
        {uid::jpeg_lossless_first_order,
         "JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection Value 1])"},
        {uid::jpeg_ls_lossless, "JPEG-LS Lossless Image Compression"},
        {uid::jpeg_ls_near_lossless, "JPEG-LS Lossy (Near-Lossless) Image Compression"},
        {uid::jpeg_2000_lossless, "JPEG 2000 Image Compression (Lossless Only)"},
        {uid::jpeg_2000, "JPEG 2000 Image Compression"},
        {uid::rle_lossless, "RLE Lossless"},
    };
    // An unknown UID comes back unchanged, and an empty one as empty text.
    const auto found = names.find(transfer_syntax);
    return std::string{found == names.end() ? transfer_syntax : found->second};
}

bool is_compressed(std::string_view transfer_syntax)
{
    // The deflated syntax counts as native because its whole data set is deflated, not the pixels
    // in it. A UID that is not listed here counts as compressed.
    return !transfer_syntax.empty() && transfer_syntax != uid::implicit_vr_little_endian
        && transfer_syntax != uid::explicit_vr_little_endian && transfer_syntax != uid::explicit_vr_big_endian
        && transfer_syntax != uid::deflated_explicit_vr_little_endian;
}

} // namespace tavrinox::dicom

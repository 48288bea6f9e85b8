// The export of images as one ZIP archive: which files, under which names, in which of three forms.
// Everything here is thread-safe and keeps no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/image_format.h"
#include "platform/text/json.h"
#include "platform/zip/writer.h"

namespace tavrinox::ausgabe {

// "dicom", "tif", "jpg" or "png"; anything unknown, and an empty value, is DICOM.
// Throws ValueError for a value that is neither text nor empty.
TargetFormat normalize_image_format(const Json& value);
// "dcm" for DICOM, else the format's word.
std::string detect_extension(TargetFormat image_format);

// The query with every "format=" part replaced by one for `image_format` at the end.
std::string force_query_format(std::string_view query, TargetFormat image_format);
// The path and query under which an image URL of the page is requested from the program itself. Of an absolute
// URL only its path and query count, so the export never leaves the program.
std::string internal_request_path(std::string_view original_url, TargetFormat image_format);

// Only ASCII letters, digits, ".", "_" and "-", no separator at either end, at most 80 characters.
std::string sanitize_filename(std::string_view value);
// "007_Aufnahme.png": the position padded to three digits, the cleaned label (or "bild_" and the position).
std::string make_archive_name(std::size_t position, std::string_view label, TargetFormat image_format);

enum class ZipForm { plain, aes, zipcrypto };

// Only "zipcrypto" chooses the weak traditional cipher; every other mode of an encrypted archive is AES.
ZipForm zip_form(bool encrypted, std::string_view encryption_mode);
// "Export_dicom.zip", "Export_jpg_windows_kompatibel.zip", "Export_png_aes_verschluesselt.zip".
std::string make_zip_filename(TargetFormat image_format, ZipForm form);

// One file of an export: where it is requested, its name in the archive, and how the user knows it: the page's label,
// else "Bild" and the position.
struct ExportEntry {
    std::string request_path;
    std::string name;
    std::string label;
};

// The entries for the elements of `images` (records with `original` and `label`), in order, each named by its
// position; an element without `original` is left out but keeps its position. Throws ValueError for an element that
// is no record.
std::vector<ExportEntry> plan_export(const Json& images, TargetFormat image_format);

// How the archive of `form` is made and locked.
zip::Options zip_options(ZipForm form, const std::string& password);

// Five words of a list of plain German words and a number from 10 to 99, joined by "-", from a secure source.
std::string generate_memorable_password(int word_count = 5, bool add_number = true);

} // namespace tavrinox::ausgabe

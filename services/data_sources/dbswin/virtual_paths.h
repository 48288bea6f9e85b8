// The image references of a DBSWIN archive, the patient GUID and the date texts. Stateless and thread-safe.
//
// An image is addressed by a virtual path: "DBSWIN::", the type "XTF" (X-ray, folder "XrayImg") or "VTF" (camera,
// folder "VidImg"), "::", the folder, a backslash and the file name. A recording has two: its original, with the
// file name as stored, and its preview, with the stem and ".jpg". Both lead to the stored file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/blob.h"
#include "platform/os/file.h"
#include "platform/sql/value.h"

namespace tavrinox::dbswin {

inline constexpr std::string_view virtual_prefix = "DBSWIN::";

struct RecordingPaths {
    std::string item_id; // "dbswin-xtf-XrayImg\<stem>.jpg"
    std::string orig; // "DBSWIN::XTF::XrayImg\<file name>"
    std::string path; // "DBSWIN::XTF::XrayImg\<stem>.jpg"
};

// Nothing for an empty name or one that is neither ".xtf" nor ".vtf". A folder in `orgfile` is dropped.
std::optional<RecordingPaths> dbswin_paths(std::string_view orgfile);

struct ResolvedImage {
    std::string original_type; // "XTF" or "VTF"
    os::Path original_path; // The stored file, which exists.
    os::Path base_path; // The same without its extension.
    os::Blob content; // The stored file, opened where it lies within the practice folder.
};

// The stored file below the practice folder `pr1_path`: the relative file with the type as its extension, in upper
// case, else in lower case. Throws ValueError "missing path", "invalid path", "invalid path format",
// "unsupported original type: <type>" or "invalid file path" (outside the practice folder, or a name that Windows
// would not take literally), and NotFoundError "file not found: <upper-case candidate>". A file that is a link
// out of the practice folder is refused with os::OutsideFolderError.
ResolvedImage resolve_dbswin_virtual_path(const os::Path& pr1_path, std::string_view virtual_path);

// A stored file by its name alone: "<pr1>\XrayImg\<name>" or "<pr1>\VidImg\<name>" by its extension.
std::optional<os::Path> find_media_file(const os::Path& pr1_path, std::string_view filename);

// The values of a patient row, as read.
struct PatientLike {
    sql::Value pnr;
    sql::Value gdate;
    sql::Value pnname;
    sql::Value pvname;
};

// The MD5 of "<pnr>|<pnname>|<pvname>|<dd.mm.yyyy>" (trimmed; names in lower case) in upper-case groups of
// 8-4-4-4-12. The same row gives the same GUID on every installation.
std::string make_patient_guid(const PatientLike& patient);

// "%d.%m.%Y" and "%H:%M:%S"; nothing for null or the empty text. Throws DataError for other text.
std::optional<std::string> format_date(const sql::Value& value);
std::optional<std::string> format_time(const sql::Value& value);

// A file name's stem and extension, split at the last point unless only points precede it.
std::string_view file_stem(std::string_view name);

} // namespace tavrinox::dbswin

// The labels of a recording's codes: `subtyp` names its kind, `sekobjekte` lists its objects, of which 1 to 32 are
// teeth in the archive's running numbering and a few others are kinds of whole images. Stateless and thread-safe;
// nothing here fails for what the database delivers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/value.h"

namespace tavrinox::dbswin {

// A cell as text: empty for null, numbers in decimal. Not trimmed.
std::string safe_text(const sql::Value& value);
// A large object of bytes as text: every byte is the Latin-1 character of its number.
std::string blob_text(const sql::Value& value);

// "209" is "Panorama", 1 to 32 the FDI tooth ("11" to "48"), anything else itself, trimmed.
std::string dbswin_object_label(std::string_view code);
// The labels of a comma-separated list, joined with ",".
std::string dbswin_object_list_label(std::string_view codes);
// Empty when the recording has no area, or one that merely repeats its type.
std::string dbswin_area_label(std::string_view sekobjekte, std::string_view subtyp);
// The FDI tooth numbers of the type and the area, ascending and distinct.
std::vector<std::int64_t> dbswin_anatomic_regions(std::string_view sekobjekte, std::string_view subtyp);

} // namespace tavrinox::dbswin

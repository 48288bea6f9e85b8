// What the two Romexis sources share: the archive's dates and times, patient GUIDs, and the conversion of
// its person and image objects into patient rows, details and recordings. Pure functions.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/json.h"
#include "services/data_sources/source/viewer_capabilities.h"

namespace tavrinox::romexis {

// Through the server's JSON interface, or through the bridge program.
enum class Access { json_interface, bridge };

// "romexis" or "romexis_rmi": the type name, which also begins every GUID input.
std::string_view type_name(Access access);

// A date sent as the eight digits YYYYMMDD, as number or text, in the form "31.12.2024". An empty value gives
// the empty text; anything that is no such date comes back as its text (a number without leading zeros).
std::string format_date(const Json& value);

// A time sent as HHMMSSmmm, as number or text, in the form "23:59:59". Shorter values are read as if padded
// with zeros on the left; nothing is checked. An empty value gives the empty text.
std::string format_time(const Json& value);

// 40 hexadecimal digits from the access, the instance key and the person id (of a person object or of a row).
std::string patient_guid(Access access, std::string_view key, const Json& patient);

// The card number of a person: externalId, else displayId, else the person id. Numbers as decimal text.
std::string card_number(const Json& person);

// One person of a patient list as a patient row.
Json person_to_row(Access access, std::string_view key, const Json& person);

// A person with its recordings. `addresses` and `attributes` are handed on as they are.
Json person_to_details(Access access, std::string_view key, const Json& person, Json addresses, Json attributes,
                       std::vector<Json> recordings);

// One image of a patient as a recording whose preview and original are "thumbnail:<id>" and "fullimage:<id>".
Json image_to_recording(Access access, std::string_view key, const Json& image);

// The teeth that the bridge gives with an image or its image info, set on `record`: "anatomic_regions" and
// "teeth" (an empty list when missing), "toothMask" and "toothMaskChild" (0 when missing).
void add_teeth(Json& record, const Json& image);

// The MIME type of a format word such as "jpg" or "dcm"; "application/octet-stream" when unknown.
std::string mime_for_format(const Json& format);

// The elements of a list reply; an empty reply is an empty list. Throws RuntimeError for anything but a
// list of objects.
std::vector<Json> object_list(const Json& reply, std::string_view what);

// The query of a single-sign-on look-up: the patient number, else the last name, else the first name.
std::string sso_query(const Json& patid, const Json& firstname, const Json& lastname);

// The first row whose card number equals `patid` and whose names equal the given ones without regard to
// letter case, each condition only when its argument is not empty; with `name` and `birthday` added.
std::optional<Json> sso_match(const std::vector<Json>& rows, const Json& patid, const Json& firstname,
                              const Json& lastname);

// The first `limit` rows, where an empty or zero limit means 20.
std::vector<Json> first_rows(std::vector<Json> rows, const Json& limit);
// How many rows first_rows() keeps at most: all for a negative limit, which counts from the end.
std::size_t first_rows_bound(const Json& limit);

// A virtual image path "<kind>:<image id>". NotFoundError with `path` when the kind is not one of `kinds`.
std::pair<std::string, std::string> split_virtual_path(std::string_view path,
                                                       std::initializer_list<std::string_view> kinds);

// Every Romexis image is a raster: its preview and the best rendering of its original, never DICOM.
ViewerCapabilities viewer_capabilities(std::string_view key, const std::string& path, const Json& record);

// The fields that both sources give a raster image of unknown window, after source and image id.
struct RasterFacts {
    Json format;
    long long rows = 0;
    long long cols = 0;
    long long frames = 1;
    long long bit_depth = 8;
    double pixel_size = 0.0;
};
Json raster_metadata(std::string_view key, const std::string& image_id, const RasterFacts& facts);

// Text that is safe inside a file name and a header: ASCII letters and digits, "-", "_", ".", and characters
// beyond ASCII other than white space stay; every other character becomes "_".
std::string file_name_part(std::string_view text);

// Whether a value counts as missing: null, false, zero, and the empty text, array or object.
bool is_empty(const Json& value);

// The first value under `keys` that is not empty; null when there is none.
Json first_present(const Json& record, std::initializer_list<std::string_view> keys);

} // namespace tavrinox::romexis

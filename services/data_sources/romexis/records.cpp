/*
 * Turns replies of the archive into the records used elsewhere: patient rows, patient details and
 * recordings. Raw replies pass through object_list, whose entries then go to the person and image
 * converters; these share the helpers for empty values, dates, times and guids, so a patient looks
 * the same in a list and in the details. A recording carries virtual paths, and split_virtual_path
 * takes the part after the key prefix apart again. For a direct call-up, sso_query chooses one
 * search term and sso_match filters the resulting rows. Nothing here keeps state; `Access` alone
 * decides which extra fields a record gets.
 */
#include "services/data_sources/romexis/records.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/text/dates.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "services/data_sources/source/records.h"

namespace tavrinox::romexis {
namespace {

// The text of a value as the archive sent it: a text unchanged, a number in decimal, null as "None".
std::string text_of(const Json& value)
{
    return text::to_text(value);
}

// The value itself when it is not empty, else the empty text.
Json value_or_empty_text(const Json& value)
{
    return is_empty(value) ? Json("") : value;
}

// ROMEXIS_RMI is left out rather than set to false for the other access, so a reader has to treat
// a missing key as no.
void add_access_flags(Json& record, Access access)
{
    record["ROMEXIS"] = true;
    if (access == Access::bridge)
        record["ROMEXIS_RMI"] = true;
}

} // namespace

bool is_empty(const Json& value)
{
    return !text::truthy(value);
}

// Skips keys whose value is empty, not only missing ones, so an empty externalId still lets
// displayId win. Returns a copy, or null when no key has a value; callers test for that null to
// choose their own fallback.
Json first_present(const Json& record, std::initializer_list<std::string_view> keys)
{
    for (const std::string_view key : keys) {
        const Json& value = text::field(record, key);
        if (!is_empty(value))
            return value;
    }
    return nullptr;
}

// Works on code points, not bytes, so a letter of several bytes is kept or replaced as a whole.
// "Müller 7/8" becomes "Müller_7_8". Different texts can give the same result, as "a b" and "a/b"
// both do, so it must not serve as a unique key.
std::string file_name_part(std::string_view text)
{
    std::u32string kept;
    for (const char32_t code_point : text::to_code_points(text)) {
        const bool ascii_word = (code_point >= U'a' && code_point <= U'z') || (code_point >= U'A' && code_point <= U'Z')
            || (code_point >= U'0' && code_point <= U'9') || code_point == U'-' || code_point == U'_'
            || code_point == U'.';
        // Letters outside ASCII stay, but the replacement character U+FFFD and wide or no-break
        // spaces become an underscore like other unwanted characters.
        const bool beyond_ascii = code_point > 0x7F && code_point != 0xFFFD && !text::is_white_space(code_point);
        kept.push_back(ascii_word || beyond_ascii ? code_point : U'_');
    }
    return text::from_code_points(kept);
}

// These words are hashed into every guid by patient_guid; changing one changes the guids of all
// patients of that access.
std::string_view type_name(Access access)
{
    return access == Access::bridge ? "romexis_rmi" : "romexis";
}

// Expects a date as a number or text of the form YYYYMMDD, such as 20240305. What does not fit is
// passed on instead of failing: a text that is no integer comes back unchanged, and a number of
// another length or with an impossible month, such as 20241305, comes back as its digits.
std::string format_date(const Json& value)
{
    if (is_empty(value))
        return "";
    const auto number = text::try_integer(value);
    if (!number)
        return text_of(value);
    const std::string digits = std::to_string(*number);
    // The digit test matters beside the length: -1234567 also has eight characters.
    if (digits.size() != 8 || !text::is_digits(digits))
        return digits;
    const auto date = text::parse_datetime(digits, "%Y%m%d");
    return date ? text::format_datetime(*date, text::german_date) : digits;
}

// Reads the value as nine digits, HHMMSS and three more that are dropped. A number loses its
// leading zero, so 93015123 is first padded to 093015123 and then gives "09:30:15". Without the
// padding the hour would swallow a digit of the minutes.
std::string format_time(const Json& value)
{
    if (is_empty(value))
        return "";
    std::string digits = text_of(value);
    if (digits.size() < 9)
        digits.insert(0, 9 - digits.size(), '0');
    return digits.substr(0, 2) + ":" + digits.substr(2, 2) + ":" + digits.substr(4, 2);
}

// The guid is the SHA-1 of "type:key:id" and thus the same on every call for the same patient. It
// accepts a raw person with personId as well as a finished row with source_id, and both lead to
// the same text, since source_id is the text of personId.
std::string patient_guid(Access access, std::string_view key, const Json& patient)
{
    Json id = first_present(patient, {"personId", "source_id"});
    if (id.is_null())
        id = text::field(patient, "externalId");
    const std::string input = fmt::format("{}:{}:{}", type_name(access), key, text_of(id));
    return text::to_hex(crypto::sha1(input));
}

std::string card_number(const Json& person)
{
    const Json card = first_present(person, {"externalId", "displayId"});
    // A card number is text everywhere else, and the registry matches patients by it.
    return card.is_null() ? text::text_or(text::field(person, "personId")) : text_of(card);
}

// The row's cardid is what sso_match compares, and its source_id can be fed back to patient_guid.
// Without a personId the local id is empty and `id` ends in the colon.
Json person_to_row(Access access, std::string_view key, const Json& person)
{
    const Json& person_id = text::field(person, "personId");
    const std::string local_id = person_id.is_null() ? "" : text_of(person_id);
    const Json card = first_present(person, {"externalId", "displayId"});
    const std::string card_text = card.is_null() ? local_id : text_of(card);

    Json row = Json::object();
    row["source"] = key;
    row["source_id"] = local_id;
    row["id"] = fmt::format("{}:{}", key, local_id);
    row["guid"] = patient_guid(access, key, person);
    row["nachname"] = value_or_empty_text(text::field(person, "lastName"));
    row["vorname"] = value_or_empty_text(text::field(person, "firstName"));
    row["geburtsdatum"] = format_date(text::field(person, "dateOfBirth"));
    row["karteinummer"] = card_text;
    row["cardid"] = card_text;
    row["letzte_aufnahme"] = format_date(text::field(person, "updatedDate"));
    row["image_count"] = text::field_or(person, "imageCount", 0);
    add_access_flags(row, access);
    return row;
}

// Unlike person_to_row, this needs a person with a personId: a null one would turn into the text
// "None" in source_id and id. The three collections are taken over as they are, so recordings must
// already have been converted.
Json person_to_details(Access access, std::string_view key, const Json& person, Json addresses, Json attributes,
                       std::vector<Json> recordings)
{
    const std::string local_id = text_of(text::field(person, "personId"));
    const std::string card = card_number(person);

    Json details = Json::object();
    details["source"] = key;
    details["source_id"] = local_id;
    details["id"] = fmt::format("{}:{}", key, local_id);
    details["guid"] = patient_guid(access, key, person);
    details["cardid"] = card;
    details["karteinummer"] = card;
    details["geburtsdatum"] = format_date(text::field(person, "dateOfBirth"));
    details["nachname"] = value_or_empty_text(text::field(person, "lastName"));
    details["vorname"] = value_or_empty_text(text::field(person, "firstName"));
    details["addresses"] = std::move(addresses);
    details["personAttributes"] = std::move(attributes);
    details["aufnahmen"] = std::move(recordings);
    add_access_flags(details, access);
    return details;
}

std::string mime_for_format(const Json& format)
{
    const std::string word = format.is_null() ? "" : text::lower(text_of(format));
    if (word == "jpg" || word == "jpeg")
        return "image/jpeg";
    if (word == "png")
        return "image/png";
    if (word == "dcm")
        return "application/dicom";
    if (word == "tif" || word == "tiff")
        return "image/tiff";
    return "application/octet-stream";
}

// `path` and `orig` are virtual paths, not files: key "main" and image 17 give
// "main::thumbnail:17" and "main::fullimage:17". The kind words must match those passed to
// split_virtual_path by whoever resolves them.
Json image_to_recording(Access access, std::string_view key, const Json& image)
{
    const Json& image_id = text::field(image, "imageId");
    const std::string id = image_id.is_null() ? "" : text_of(image_id);
    const Json& type = text::field(image, "imageType");
    const Json& sub_type = text::field(image, "imageSubType");
    const std::string type_text =
        fmt::format("Romexis {}/{}", type.is_null() ? "" : text_of(type), sub_type.is_null() ? "" : text_of(sub_type));
    const Json& format = text::field(image, "imageFormat");

    Json recording = Json::object();
    recording["source"] = key;
    recording["source_id"] = id;
    recording["id"] = fmt::format("{}:{}", key, id);
    recording["datum"] = format_date(first_present(image, {"imageDate", "updatedDate"}));
    recording["aufnahmezeit"] = format_time(first_present(image, {"imageTime", "updatedTime"}));
    recording["typ"] = text::trim(type_text);
    recording["path"] = fmt::format("{}::thumbnail:{}", key, id);
    recording["orig"] = fmt::format("{}::fullimage:{}", key, id);
    if (access == Access::bridge) {
        recording["mime_type"] = mime_for_format(format);
        recording["file_ext"] = is_empty(format) ? "png" : text::lower(text_of(format));
    } else {
        // The server converts every image it sends to PNG.
        recording["mime_type"] = "image/png";
        recording["file_ext"] = "png";
    }
    // Holds the format named by the archive even where mime_type says PNG, so the two may differ
    // for one recording.
    recording["file_type"] = is_empty(format) ? Json("romexis") : format;
    recording["root_node"] = nullptr;
    add_access_flags(recording, access);
    recording["image_info"] = image;
    if (access == Access::bridge)
        add_teeth(recording, image);
    return recording;
}

// The same list is stored under two names, and a missing one becomes an empty array, so readers
// can iterate without testing for null.
void add_teeth(Json& record, const Json& image)
{
    const Json teeth = text::value_or(text::field(image, "teeth"), Json::array());
    record["anatomic_regions"] = teeth;
    record["teeth"] = teeth;
    record["toothMask"] = text::field_or(image, "toothMask", 0);
    record["toothMaskChild"] = text::field_or(image, "toothMaskChild", 0);
}

// An empty reply counts as no entries, while another value that is no array throws. One entry that
// is not an object rejects the whole reply, so the converters can rely on getting objects. `what`
// becomes the subject of the German message.
std::vector<Json> object_list(const Json& reply, std::string_view what)
{
    if (is_empty(reply))
        return {};
    if (!reply.is_array())
        throw RuntimeError(fmt::format("Romexis: {} ist keine Liste", what));
    std::vector<Json> items;
    items.reserve(reply.size());
    for (const Json& item : reply) {
        if (!item.is_object())
            throw RuntimeError(fmt::format("Romexis: {} enthält einen Eintrag, der kein Objekt ist", what));
        items.push_back(item);
    }
    return items;
}

// Only one term is searched for, the most selective first: patid, then last name, then first name.
// The criteria not used here are checked afterwards by sso_match.
std::string sso_query(const Json& patid, const Json& firstname, const Json& lastname)
{
    if (!is_empty(patid))
        return text_of(patid);
    if (!is_empty(lastname))
        return text_of(lastname);
    return is_empty(firstname) ? "" : text_of(firstname);
}

// Returns a copy of the first row that meets every given criterion, with name and birthday added.
// Empty criteria are not checked, so with all three empty the first row matches. Card numbers must
// be equal as text, so 123 matches "123" but not "0123"; names ignore case.
std::optional<Json> sso_match(const std::vector<Json>& rows, const Json& patid, const Json& firstname,
                              const Json& lastname)
{
    const auto name_differs = [](const Json& row, std::string_view key, const Json& wanted) {
        if (is_empty(wanted))
            return false;
        const Json& value = text::field(row, key);
        const std::string have = is_empty(value) ? "" : text_of(value);
        return text::lower(have) != text::lower(text_of(wanted));
    };
    for (const Json& row : rows) {
        if (!is_empty(patid) && text_of(text::field(row, "cardid")) != text_of(patid))
            continue;
        if (name_differs(row, "vorname", firstname) || name_differs(row, "nachname", lastname))
            continue;
        Json match = row;
        const auto part = [&](std::string_view key) {
            const Json& value = text::field(row, key);
            return value.is_null() ? std::string{} : text_of(value);
        };
        match["name"] = last_comma_first(part("nachname"), part("vorname"));
        match["birthday"] = part("geburtsdatum");
        return match;
    }
    return std::nullopt;
}

namespace {

// An empty limit and zero both mean 20. A negative count is kept, as first_rows gives it a meaning
// of its own.
std::int64_t first_rows_count(const Json& limit)
{
    const std::int64_t count = is_empty(limit) ? 0 : text::to_integer(limit);
    return count == 0 ? 20 : count;
}

} // namespace

// How many rows a reader has to take in before first_rows can cut them. A negative limit counts
// from the end, which is known only once all rows are there, hence no bound.
std::size_t first_rows_bound(const Json& limit)
{
    const std::int64_t count = first_rows_count(limit);
    return count < 0 ? SIZE_MAX : static_cast<std::size_t>(count);
}

// With ten rows, a limit of 3 keeps the first three, -3 drops the last three and keeps seven, and
// -12 leaves none.
std::vector<Json> first_rows(std::vector<Json> rows, const Json& limit)
{
    const std::int64_t count = first_rows_count(limit);
    // The size test keeps resize from growing the list with null rows when there are fewer than
    // asked for.
    if (count > 0 && static_cast<std::uint64_t>(count) < rows.size())
        rows.resize(static_cast<std::size_t>(count));
    else if (count < 0)
        rows.resize(rows.size() - std::min<std::size_t>(rows.size(), static_cast<std::size_t>(-count)));
    return rows;
}

// Expects the path without its key prefix: "thumbnail:17" gives {"thumbnail", "17"}. A path
// without a colon or with a kind not in `kinds` throws NotFoundError, so callers never see an
// unknown kind.
std::pair<std::string, std::string> split_virtual_path(std::string_view path,
                                                       std::initializer_list<std::string_view> kinds)
{
    const auto parts = text::split_once(path, ":");
    if (!parts)
        throw NotFoundError(std::string{path});
    for (const std::string_view kind : kinds) {
        if (parts->first == kind)
            return {std::string{parts->first}, std::string{parts->second}};
    }
    throw NotFoundError(std::string{path});
}

// A record without `path` or `orig` falls back to the requested path. A view whose path is still
// empty is marked unavailable and carries no path.
ViewerCapabilities viewer_capabilities(std::string_view key, const std::string& path, const Json& record)
{
    const std::string preview = text::text_or(text::field(record, "path"), path);
    const std::string original = text::text_or(text::field(record, "orig"), path);
    const auto view = [](const std::string& view_path) {
        return RasterView{.available = !view_path.empty(),
                          .path = view_path.empty() ? std::nullopt : std::optional{view_path},
                          .formats = {"png", "jpg", "webp"},
                          .recommended_format = "png"};
    };
    return {.source = std::string{key},
            .preview = view(preview),
            .raster_best = view(original),
            .dicom = DicomView{},
            .viewer_modes = {"preview", "raster_best"},
            .preferred_mode = "raster_best",
            .quality_levels = {"preview", "raster_best"}};
}

Json raster_metadata(std::string_view key, const std::string& image_id, const RasterFacts& facts)
{
    constexpr auto largest = std::numeric_limits<long long>::max();
    long long max_value = 0;
    // The largest value is 2^depth - 1: 255 for 8 bits, 4095 for 12. From 63 bits on the shift
    // would overflow a signed 64-bit number, so the limit is set directly; a negative depth leaves
    // 0.
    if (facts.bit_depth >= 63)
        max_value = largest;
    else if (facts.bit_depth >= 0)
        max_value = (1LL << facts.bit_depth) - 1;

    Json metadata = Json::object();
    metadata["source"] = key;
    metadata["imageId"] = image_id;
    // The type is tested first because the format need not be a text, and reading another type as
    // one would throw.
    metadata["isDicom"] = facts.format.is_string() && facts.format.get<std::string>() == "dcm";
    metadata["fileType"] = facts.format;
    metadata["rows"] = facts.rows;
    metadata["cols"] = facts.cols;
    metadata["numFrames"] = facts.frames;
    metadata["bitsStored"] = facts.bit_depth;
    metadata["bitsAllocated"] = facts.bit_depth;
    metadata["photometricInterpretation"] = "MONOCHROME2";
    // The window is fixed and does not follow the bit depth, unlike maxPixelValue.
    metadata["windowCenter"] = 127;
    metadata["windowWidth"] = 255;
    metadata["minPixelValue"] = 0;
    metadata["maxPixelValue"] = max_value;
    metadata["spacing"] = Json::array({facts.pixel_size, facts.pixel_size, 1.0});
    return metadata;
}

} // namespace tavrinox::romexis

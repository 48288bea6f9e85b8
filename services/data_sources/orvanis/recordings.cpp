// The recordings and findings of a patient.
#include <algorithm>
#include <array>
#include <map>

#include <fmt/core.h>

#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"
#include "services/data_sources/orvanis/archive_database.h"
#include "services/data_sources/orvanis/models.h"
#include "services/data_sources/orvanis/queries.h"
#include "services/data_sources/orvanis/source.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox::orvanis {

namespace {

// What the details list, and what the list by GUID first chooses and then lists.
constexpr std::array<std::string_view, 6> details_extensions{".tif", ".tiff", ".dcm", ".jpg", ".jpeg", ".dxm"};
// A .dxm counts for the listing but not for the choice. If the newest row of a group is a .dxm and
// an older one a .jpg, the .jpg is shown; a .dxm that is alone in its group is still listed. A
// .jpeg is in neither set, so only the details show it.
constexpr std::array<std::string_view, 4> guid_choice_extensions{".tif", ".tiff", ".dcm", ".jpg"};
constexpr std::array<std::string_view, 5> guid_listing_extensions{".tif", ".tiff", ".dcm", ".jpg", ".dxm"};

// The columns of the recording query, in this order.
enum RecordingColumn { creation_date, short_name, preview_file, media_file, media_id, regions, file_type, root_node };

template <std::size_t count>
bool has_supported_file(const sql::Row& row, const std::array<std::string_view, count>& extensions)
{
    // The endings are written in lower case, so the path is lowered first: "SCAN.TIF" passes as
    // ".tif".
    const std::string file = text::lower(row[media_file].text());
    return !file.empty()
        && std::ranges::any_of(extensions, [&](std::string_view ending) { return file.ends_with(ending); });
}

// One row per recording: the newest of those that share a root node, unless an older one has a file that the
// newest lacks. Newest first; rows without a file of the listing set are left out.
template <std::size_t choice_count, std::size_t listing_count>
std::vector<const sql::Row*> representatives(const std::vector<sql::Row>& rows,
                                             const std::array<std::string_view, choice_count>& choice,
                                             const std::array<std::string_view, listing_count>& listing)
{
    // The pointers lead into `rows`, so the caller has to keep that vector alive and unchanged for
    // as long as it uses the result.
    std::vector<const sql::Row*> groups;
    std::map<std::string, std::size_t> group_of_node;
    for (const sql::Row& row : rows) {
        std::string node = row[root_node].text();
        // Without a key of their own, all rows that lack a root node would fall into one group and
        // only one of them would be shown.
        if (node.empty())
            node = "standalone_" + row[media_id].text();
        // The map stores the index that the row gets when it is pushed next. This holds because
        // `groups` grows only for a new node and nothing is removed before the loop ends.
        const auto [place, is_new] = group_of_node.try_emplace(node, groups.size());
        // The query returns the newest recording first, so the first row of a node is its newest.
        // An older row can take the place only once, since the group then has a supported file: of
        // .pdf, .jpg and .tif, from new to old, the .jpg stays.
        if (is_new)
            groups.push_back(&row);
        else if (has_supported_file(row, choice) && !has_supported_file(*groups[place->second], choice))
            groups[place->second] = &row;
    }
    // After a swap the older recording stands at the place of the newest one, so the groups are
    // sorted again by the date of the row that was chosen. Rows with equal dates keep the order of
    // the query, and a row without a date compares as a default DateTime.
    std::ranges::stable_sort(groups, std::greater{}, [](const sql::Row* row) {
        return (*row)[creation_date].date_time().value_or(text::DateTime{});
    });
    // This has to follow the loop, because removing entries shifts the indexes in group_of_node. A
    // group goes as a whole when its chosen row fails.
    std::erase_if(groups, [&](const sql::Row* row) { return !has_supported_file(*row, listing); });
    return groups;
}

} // namespace

// Turns the text of the column into a list: semicolons count as commas, empty parts are dropped,
// and whole numbers become integers while other parts stay text. "12; 14,,left" gives [12, 14,
// "left"]. Null gives an empty list, and a value that is already a list is returned unchanged.
Json parse_anatomic_regions(const Json& value)
{
    if (value.is_array())
        return value;
    Json items = Json::array();
    if (value.is_null())
        return items;
    for (const std::string& part : text::split(text::replace_all(text::to_text(value), ";", ","), ",")) {
        const std::string item = text::trim(part);
        if (item.empty())
            continue;
        if (const auto number = text::parse_integer(item))
            items.push_back(*number);
        else
            items.push_back(item);
    }
    return items;
}

// Judges by the name alone and never opens the file. "A.TIFF" gives image/tiff and "tif". An
// extension that is not in the table keeps its own letters, so "a.dxm" gives
// application/octet-stream and "dxm"; a name without an extension gives an empty second value.
std::pair<std::string, std::string> record_file_metadata(std::string_view path)
{
    static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> types{
        {".dcm", {"application/dicom", "dcm"}}, {".tif", {"image/tiff", "tif"}},  {".tiff", {"image/tiff", "tif"}},
        {".jpg", {"image/jpeg", "jpg"}},        {".jpeg", {"image/jpeg", "jpg"}}, {".png", {"image/png", "png"}},
    };
    const std::string extension = text::lower(text::windows_path::extension(path));
    if (const auto known = types.find(extension); known != types.end())
        return known->second;
    return {"application/octet-stream", extension.empty() ? "" : extension.substr(1)};
}

// `select` must come from recordings_query or recordings_query_by_guid, because the cells are read
// through RecordingColumn. `listing` decides both which extensions count and which keys a record
// gets, so it has to fit the statement.
std::vector<Json> OrvanisSource::recordings(const State& state, const sql::Select& select, Listing listing)
{
    const bool by_guid = listing == Listing::by_guid;
    const std::vector<sql::Row> rows = database(state).query(select);

    const auto chosen = by_guid ? representatives(rows, guid_choice_extensions, guid_listing_extensions)
                                : representatives(rows, details_extensions, details_extensions);
    std::vector<Json> records;
    for (const sql::Row* chosen_row : chosen) {
        const sql::Row& row = *chosen_row;
        const std::string preview = row[preview_file].text();
        const auto [mime_type, file_ext] = record_file_metadata(row[media_file].text());
        Json record = Json::object();
        record["source"] = key();
        // Both branches set the same keys, except that source_id appears only in the details and
        // ORVANIS only in the list by GUID. A key meant for both has to be added twice.
        if (!by_guid) {
            record["datum"] = row[creation_date].format_date("%d.%m.%Y", "---");
            record["aufnahmezeit"] = row[creation_date].format_date("%H:%M:%S");
            record["typ"] = row[short_name].text();
            // Without a preview file the reference carries the word GENERATE_LATER, so `path` is
            // set either way but does not always name a file.
            record["path"] = make_image_ref(preview.empty() ? "GENERATE_LATER" : preview);
            record["orig"] = make_image_ref(row[media_file].text());
            record["id"] = row[media_id].integer();
            // The same column as `id`, here as text instead of a number.
            record["source_id"] = row[media_id].text();
            record["file_type"] = row[file_type].text_or_null();
            record["root_node"] = row[root_node].text();
            record["anatomic_regions_raw"] = row[regions].text_or_null();
            record["anatomic_regions"] = parse_anatomic_regions(row[regions].text_or_null());
            record["mime_type"] = mime_type;
            record["file_ext"] = file_ext;
        } else {
            record["id"] = row[media_id].integer();
            record["datum"] = row[creation_date].format_date("%d.%m.%Y", "---");
            record["aufnahmezeit"] = row[creation_date].format_date("%H:%M:%S");
            record["typ"] = row[short_name].text();
            record["path"] = make_image_ref(preview.empty() ? "GENERATE_LATER" : preview);
            record["orig"] = make_image_ref(row[media_file].text());
            record["mime_type"] = mime_type;
            record["file_ext"] = file_ext;
            record["file_type"] = row[file_type].text_or_null();
            record["anatomic_regions_raw"] = row[regions].text_or_null();
            record["anatomic_regions"] = parse_anatomic_regions(row[regions].text_or_null());
            record["root_node"] = row[root_node].text();
            record["ORVANIS"] = true;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Takes one snapshot of the State for the whole call, so the patient and the recordings come from
// the same database even if configure() publishes a new State in between.
std::optional<Json> OrvanisSource::get_patient_details(const std::string& patient_id)
{
    return patient_details(*state(), patient_id);
}

std::optional<Json> OrvanisSource::patient_details(const State& state, const std::string& patient_id)
{
    // The id comes from a browser; one that is no number names no patient.
    const auto local_id = text::parse_integer(parse_global_id(patient_id));
    if (!local_id)
        return std::nullopt;

    // The patient is looked up before the recordings, so an unknown id ends here without a second
    // statement.
    const auto found = first_row(state, patient_query(*local_id));
    if (!found)
        return std::nullopt;
    const sql::Row& row = *found;
    const std::string guid = row[patient_column::guid].text();

    Json details = Json::object();
    details["source"] = key();
    details["source_id"] = row[patient_column::id].text();
    details["guid"] = guid;
    // The global id is what callers send back as `patient_id`; parse_global_id above takes it
    // apart again.
    details["id"] = make_global_id(row[patient_column::id].text());
    details["cardid"] = row[patient_column::card_id].text_or_null();
    details["vorname"] = row[patient_column::first_name].text();
    details["nachname"] = row[patient_column::last_name].text();
    details["geburtsdatum"] = row[patient_column::birthday].format_date("%d.%m.%Y");
    // Pages, the export and the practice-software interface see the archive's own recordings only; an image that
    // waits in the import folder is reached through the reference that its upload answered.
    std::vector<Json> listed = recordings(state, recordings_query(*local_id), Listing::details);
    details["aufnahmen"] = std::move(listed);
    return details;
}

// Unlike the details, this list also holds the images that still wait for import. They come first,
// and the archive's recordings follow, newest first; the two parts are not sorted into each other.
std::vector<Json> OrvanisSource::list_patient_images_by_guid(const std::string& guid)
{
    const auto state = this->state();
    std::vector<Json> records = pending_images(*state, guid);
    for (Json& record : recordings(*state, recordings_query_by_guid(guid), Listing::by_guid))
        records.push_back(std::move(record));
    return records;
}

// `path` is an image reference as make_image_ref builds it, not a plain file name. A reference
// that yields no file, or a file that no undeleted recording has, gives an empty list rather than
// an error.
std::vector<Json> OrvanisSource::get_findings_for_image_path(const std::string& path)
{
    const std::string file = parse_image_ref(path);
    if (file.empty())
        return {};

    const auto state = this->state();
    ArchiveDatabase& archive = database(*state);
    sql::Select image(archive_schema(), "MediaBase");
    image.columns({"MediaBaseId"}).where("MediaFile", file).where("IsDeleted", false).page(0, 1);
    const auto images = archive.query(image);
    if (images.empty())
        return {};

    // Findings hang on the id of the recording and not on its file, hence the lookup before this
    // one.
    sql::Select findings(archive_schema(), "Finding");
    findings.columns({"Id", "AnatomicRegions", "Description", "CreationTimeStamp"})
        .where("AssociatedMediaId", images.front()[0].integer())
        .where("IsDeleted", false)
        .order_by_descending("CreationTimeStamp");
    std::vector<Json> records;
    for (const sql::Row& row : archive.query(findings)) {
        // The indexes follow the order of the column list above: Id, AnatomicRegions, Description,
        // CreationTimeStamp.
        records.push_back({{"id", row[0].integer()},
                           {"region", row[1].text_or_null()},
                           {"description", row[2].text_or_null()},
                           {"date", row[3].format_date("%d.%m.%Y %H:%M", "-")}});
    }
    return records;
}

Json OrvanisSource::get_anatomic_regions_for_path(const std::string& path)
{
    return anatomic_regions(*state(), path);
}

// The file is compared with both the image and the preview column, so the `orig` as well as the
// `path` of a recording leads to its regions.
Json OrvanisSource::anatomic_regions(const State& state, const std::string& path)
{
    const std::string file = parse_image_ref(path);
    sql::Select select(archive_schema(), "MediaBase");
    select.columns({"AnatomicRegions"})
        .where_any({"MediaFile", "PreviewFilePath"}, sql::Select::Match::equal, file)
        .where("IsDeleted", false)
        .page(0, 1);
    const auto rows = database(state).query(select);
    if (rows.empty())
        return {{"raw", nullptr}, {"items", Json::array()}};
    const Json raw = rows.front()[0].text_or_null();
    // `raw` is the column as stored and may be null, while `items` is a list in either case, so a
    // caller can loop over it without a check.
    return {{"raw", raw}, {"items", parse_anatomic_regions(raw)}};
}

} // namespace tavrinox::orvanis

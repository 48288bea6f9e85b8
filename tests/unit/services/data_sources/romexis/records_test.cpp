#include "services/data_sources/romexis/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox::romexis {
namespace {

TEST(RomexisValues, DatesAreReadAsYearMonthDayAndAnythingElseComesBackAsText)
{
    const std::vector<std::pair<Json, std::string>> cases{
        {20240229, "29.02.2024"},
        {"20240229", "29.02.2024"},
        {" 20240115 ", "15.01.2024"},
        {20230229, "20230229"},
        {"00240115", "240115"},
        {"2024-01-15", "2024-01-15"},
        {202401150, "202401150"},
        {20241301, "20241301"},
        {"00000000", "0"},
        {20240115.9, "15.01.2024"},
        {0, ""},
        {nullptr, ""},
        {"", ""},
        {"0", "0"},
        {-2024011, "-2024011"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(format_date(value), expected) << value;
}

TEST(RomexisValues, TimesArePaddedToNineDigitsAndCutAfterTheSeconds)
{
    const std::vector<std::pair<Json, std::string>> cases{
        {93015123, "09:30:15"},
        {"161530250", "16:15:30"},
        {"101530", "00:01:01"},
        {1234567890, "12:34:56"},
        {"1200", "00:00:01"},
        {"0", "00:00:00"},
        {0, ""},
        {nullptr, ""},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(format_time(value), expected) << value;
}

TEST(RomexisValues, GuidsDependOnTheAccessTheKeyAndThePersonId)
{
    // SHA-1 of "romexis:romexis:7" and of "romexis:romexis:None".
    const Json person = {{"personId", 7}, {"lastName", "Weiß"}};
    EXPECT_EQ(patient_guid(Access::json_interface, "romexis", person), "476862c9a73a53339e7fb6f368f402b8fb33cfac");
    const Json row = person_to_row(Access::json_interface, "romexis", person);
    const std::string row_guid = row["guid"].get<std::string>();
    EXPECT_EQ(row_guid, "476862c9a73a53339e7fb6f368f402b8fb33cfac");
    EXPECT_EQ(patient_guid(Access::json_interface, "romexis", row), row_guid);
    EXPECT_NE(patient_guid(Access::json_interface, "romexis_2", person), row_guid);
    EXPECT_NE(patient_guid(Access::bridge, "romexis", person), row_guid);

    const Json nobody = person_to_row(Access::json_interface, "romexis", Json::object());
    EXPECT_EQ(nobody["source_id"], "");
    EXPECT_EQ(nobody["guid"], "4589367af0bcf6fb299f47ce814af56d7935dc04");
}

TEST(RomexisRecords, CardNumbersAreTextAndFallBackToTheIdsThatTheArchiveShows)
{
    struct Case {
        Json person;
        std::string card;
    };
    for (const auto& [person, card] : std::vector<Case>{
             {{{"personId", 5}, {"externalId", 815}}, "815"},
             {{{"personId", 5}, {"externalId", ""}, {"displayId", "D12"}}, "D12"},
             {{{"personId", 5}, {"externalId", 0}, {"displayId", nullptr}}, "5"},
         }) {
        const Json row = person_to_row(Access::bridge, "rmi", person);
        EXPECT_EQ(row["cardid"], card);
        EXPECT_EQ(row["karteinummer"], card);
        const Json details = person_to_details(Access::bridge, "rmi", person, Json::array(), Json::object(), {});
        EXPECT_EQ(details["cardid"], card);
    }
    const Json row = person_to_row(Access::json_interface, "romexis", {{"personId", 1}, {"imageCount", nullptr}});
    EXPECT_EQ(row["image_count"], nullptr);
    EXPECT_FALSE(row.contains("ROMEXIS_RMI"));
    EXPECT_EQ(person_to_row(Access::bridge, "rmi", {{"personId", 1}})["image_count"], 0);
}

TEST(RomexisRecords, ImagesBecomeRecordingsWithPreviewAndOriginal)
{
    const Json image = {{"imageId", 5},         {"imageType", 4},          {"imageSubType", "142  "},
                        {"imageDate", 0},       {"updatedDate", 20240105}, {"imageTime", 93015123},
                        {"imageFormat", "JPG"}, {"extra", "kept"}};
    const Json json_recording = image_to_recording(Access::json_interface, "romexis", image);
    EXPECT_EQ(json_recording["typ"], "Romexis 4/142");
    EXPECT_EQ(json_recording["path"], "romexis::thumbnail:5");
    EXPECT_EQ(json_recording["orig"], "romexis::fullimage:5");
    EXPECT_EQ(json_recording["datum"], "05.01.2024");
    EXPECT_EQ(json_recording["aufnahmezeit"], "09:30:15");
    EXPECT_EQ(json_recording["mime_type"], "image/png");
    EXPECT_EQ(json_recording["file_type"], "JPG");
    EXPECT_EQ(json_recording["image_info"], image);

    const Json bridge_recording = image_to_recording(Access::bridge, "rmi", image);
    EXPECT_EQ(bridge_recording["mime_type"], "image/jpeg");
    EXPECT_EQ(bridge_recording["file_ext"], "jpg");
    EXPECT_EQ(bridge_recording["teeth"], Json::array());
    EXPECT_EQ(bridge_recording["toothMask"], 0);

    const Json bare = image_to_recording(Access::bridge, "rmi", Json::object());
    EXPECT_EQ(bare["typ"], "Romexis /");
    EXPECT_EQ(bare["id"], "rmi:");
    EXPECT_EQ(bare["path"], "rmi::thumbnail:");
    EXPECT_EQ(bare["mime_type"], "application/octet-stream");
    EXPECT_EQ(bare["file_ext"], "png");
    EXPECT_EQ(bare["file_type"], "romexis");
}

TEST(RomexisRecords, SingleSignOnMatchesTheCardNumberAndTheNamesInAnyLetterCase)
{
    const std::vector<Json> rows{
        {{"cardid", "815"}, {"vorname", "Anna"}, {"nachname", "Mueller"}, {"geburtsdatum", "01.02.1990"}},
        {{"cardid", "815"}, {"vorname", "Anna"}, {"nachname", "MÜLLER"}, {"geburtsdatum", "01.02.1990"}},
    };
    const auto match = sso_match(rows, 815, "ANNA", "müller");
    ASSERT_TRUE(match);
    EXPECT_EQ((*match)["nachname"], "MÜLLER");
    EXPECT_EQ((*match)["name"], "MÜLLER, Anna");
    EXPECT_EQ((*match)["birthday"], "01.02.1990");
    EXPECT_FALSE(sso_match(rows, "0815", "", ""));
    EXPECT_EQ((*sso_match(rows, "", "", ""))["nachname"], "Mueller");

    EXPECT_EQ(sso_query(815, "Anna", "Müller"), "815");
    EXPECT_EQ(sso_query("", "Anna", "Müller"), "Müller");
    EXPECT_EQ(sso_query(nullptr, "Anna", ""), "Anna");
}

TEST(RomexisRecords, ListsAreCutAtTheLimitAndRefusedWhenTheyHoldNoObjects)
{
    const std::vector<Json> rows(35, Json::object());
    EXPECT_EQ(first_rows(rows, 40).size(), 35u);
    EXPECT_EQ(first_rows(rows, 0).size(), 20u);
    EXPECT_EQ(first_rows(rows, nullptr).size(), 20u);
    EXPECT_EQ(first_rows(rows, "5").size(), 5u);
    EXPECT_THROW(first_rows(rows, "viele"), ValueError);

    EXPECT_TRUE(object_list(Json::object(), "x").empty());
    EXPECT_TRUE(object_list(nullptr, "x").empty());
    EXPECT_THROW(object_list(Json::array({1}), "x"), RuntimeError);
    EXPECT_THROW(object_list("text", "x"), RuntimeError);
}

TEST(RomexisRecords, VirtualPathsNameAKindAndAnIdThatMayHoldColons)
{
    const auto [kind, id] = split_virtual_path("fullimage:12:3", {"fullimage"});
    EXPECT_EQ(kind, "fullimage");
    EXPECT_EQ(id, "12:3");
    EXPECT_EQ(split_virtual_path("thumbnail:", {"thumbnail"}).second, "");
    for (const char* path : {"4711", "Thumbnail:1", "romexis::thumbnail:1", "patientphoto:1"})
        EXPECT_THROW(split_virtual_path(path, {"thumbnail", "fullimage"}), NotFoundError) << path;

    const Json empty = Json(viewer_capabilities("rmi", "", Json::object()));
    EXPECT_EQ(empty["preview"]["available"], false);
    EXPECT_EQ(empty["raster_best"]["path"], nullptr);
    const Json recorded =
        Json(viewer_capabilities("rmi", "x", {{"path", "rmi::thumbnail:1"}, {"orig", "rmi::fullimage:1"}}));
    EXPECT_EQ(recorded["preview"]["path"], "rmi::thumbnail:1");
    EXPECT_EQ(recorded["raster_best"]["path"], "rmi::fullimage:1");
    EXPECT_THAT(recorded["preview"]["formats"], testing::ElementsAre("png", "jpg", "webp"));
    EXPECT_EQ(recorded["dicom"]["transport"], "none");
}

TEST(RomexisRecords, FileNamePartsCannotLeaveTheirNameOrBreakAHeader)
{
    EXPECT_EQ(file_name_part("12:3/../a\"b\r\nc"), "12_3_.._a_b__c");
    EXPECT_EQ(file_name_part("Röntgen-7"), "Röntgen-7");
}

} // namespace
} // namespace tavrinox::romexis

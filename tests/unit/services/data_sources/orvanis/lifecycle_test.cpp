/*
 * Runs Orvanis sources against temporary test archives, first through the registry and then on a
 * single source. The registry tests depend on the order load, configure, initialize; afterwards
 * reload swaps the settings of running instances and returns the new status. What goes through the
 * registry carries the instance key in front: "orvanis:" before a patient number, "orvanis::"
 * before a file path. The last test asks one source directly for its form schema, its validation
 * and its connection test.
 */
#include <fmt/core.h>
#include <gmock/gmock.h>

#include "platform/imaging/codecs.h"
#include "platform/text/encoding.h"
#include "services/data_sources/orvanis/icon.h"
#include "services/data_sources/registry/registry.h"
#include "services/data_sources/source_types/source_types.h"
#include "tests/unit/services/data_sources/orvanis/archive_fixture.h"

namespace tavrinox::orvanis {
namespace {

using namespace std::chrono_literals;

TEST(OrvanisLifecycle, EveryInstanceReadsItsOwnDatabaseAndFollowsChangedSettings)
{
    TestArchive first;
    TestArchive second;
    first.add_patient("Erste", "Praxis");
    second.add_patient("Zweite", "Praxis");
    const TemporaryFolder cache;
    DataSourceRegistry registry(all_source_types(), {{"eins", first.settings()}, {"zwei", second.settings()}},
                                cache.path());
    registry.load();
    // After load alone an instance is known by key and name but not yet available. That is no
    // error, so the field stays null.
    EXPECT_EQ(registry.get_status()["eins"],
              Json::parse(R"({"key": "eins", "name": "Orvanis", "available": false, "error": null})"));
    registry.configure();
    registry.initialize();

    // Captures the registry by reference, so a later call sees the settings then in force. Both
    // patients are found through the first name "Praxis".
    const auto names = [&] {
        std::vector<std::string> result;
        for (const Json& patient : registry.list_patients("Praxis", 10))
            result.push_back(record_text(patient, "source") + " " + record_text(patient, "nachname"));
        std::ranges::sort(result);
        return result;
    };
    EXPECT_THAT(names(), testing::ElementsAre("eins Erste", "zwei Zweite"));

    // Both now name the second database; the change takes effect at once.
    registry.reload({{"eins", second.settings()}, {"zwei", second.settings()}});
    // No further initialize call is needed. "eins" has left its first archive, and since both
    // instances now read the same one, its patient turns up once for each.
    EXPECT_THAT(names(), testing::ElementsAre("eins Zweite", "zwei Zweite"));

    // A database that cannot be opened leaves the other instance alone.
    Json broken = first.settings();
    broken["DATABASE"]["DRIVER"] = "Kein Treiber";
    const Json status = registry.reload({{"eins", broken}, {"zwei", second.settings()}});
    EXPECT_EQ(status["eins"]["available"], false);
    EXPECT_THAT(status["eins"]["error"].get<std::string>(), testing::HasSubstr("Kein Treiber"));
    EXPECT_EQ(status["zwei"]["available"], true);
    EXPECT_THAT(names(), testing::ElementsAre("zwei Zweite"));
}

TEST(OrvanisLifecycle, TheRegistryRoutesImagesAndCachesPendingThumbnails)
{
    TestArchive archive;
    const auto patient = archive.add_patient("Bild", "Berta", {{"Guid", "5D0C1B2A-0000-4000-8000-000000000001"}});
    imaging::Image image(imaging::Mode::grey8, 8, 8);
    archive.write_file("P_1\\a.png", imaging::encode_png(image));
    archive.add_media(patient, "P_1\\a.tif", "2024-01-01 10:00:00", {{"PreviewFilePath", "P_1\\a.png"}});
    Json settings = archive.settings();
    settings["WRITE_ENABLED"] = true;
    const TemporaryFolder cache;
    DataSourceRegistry registry(all_source_types(), {{"orvanis", settings}}, cache.path());
    registry.load();
    registry.configure();
    registry.initialize();

    const auto details = registry.get_patient_details("orvanis:" + std::to_string(patient));
    ASSERT_TRUE(details);
    const Json recording = recordings_of(*details).at(0);
    EXPECT_EQ(recording["source_icon_url"], "/data-sources/icon/orvanis");
    EXPECT_EQ(recording["viewer_modes"], Json::parse(R"(["preview", "raster_best"])"));
    EXPECT_EQ(registry.get_image_stream("orvanis::P_1\\a.png").mimetype, "image/png");
    // From P_1 the first ".." leads back to the base folder and the second one above it, so the
    // path is refused with a PermissionError instead of being reported as missing.
    EXPECT_THROW(registry.get_image_stream("orvanis::P_1\\..\\..\\x.png"), PermissionError);

    const Json stored = registry.store_image_for_patient(
        "orvanis:" + std::to_string(patient), {"a.png", os::Blob{imaging::encode_png(image)}}, Json::object());
    EXPECT_EQ(stored["status"], "saved");
    // Requested with the path that the store call returned. The thumbnail comes as JPEG although a
    // PNG was stored.
    const ImageResult thumbnail = registry.get_thumbnail_stream(record_text(stored, "path"));
    EXPECT_TRUE(thumbnail.cacheable);
    EXPECT_EQ(thumbnail.mimetype, "image/jpeg");
    // Two recordings: the row added by hand and the one created by storing the image.
    EXPECT_EQ(registry.list_patient_images_by_guid("5D0C1B2A-0000-4000-8000-000000000001").size(), 2U);
}

TEST(OrvanisSettings, TheFormValidationAndTest)
{
    // With no settings and an empty key the source falls back to "orvanis" as its key, and the
    // form schema can still be built.
    OrvanisSource source(Json::object(), "");
    EXPECT_EQ(source.key(), "orvanis");
    EXPECT_EQ(source.name(), "Orvanis");

    const Json schema = source.get_settings_schema();
    EXPECT_EQ(schema["title"], "Orvanis");
    EXPECT_EQ(schema["icon"], "fa-solid fa-x-ray");
    std::vector<std::string> keys;
    for (const Json& field : schema["fields"])
        keys.push_back(field["key"]);
    EXPECT_THAT(keys,
                testing::ElementsAre("ENABLED", "MATCH_BY_PATIENT_ID", "WRITE_ENABLED", "WRITE_PRIORITY", "BASE_PATH",
                                     "IMPORT_PATH", "DATABASE.DRIVER", "DATABASE.SERVER", "DATABASE.DATABASE",
                                     "DATABASE.UID", "DATABASE.PWD", "DATABASE.TRUSTED_CONNECTION"));
    // Fields are addressed by their place in the key list above: 1 is MATCH_BY_PATIENT_ID, 6 is
    // DATABASE.DRIVER and 11 is DATABASE.TRUSTED_CONNECTION. Inserting a field shifts these
    // indices.
    EXPECT_EQ(schema["fields"][1]["default"], true);
    // The drivers offered are those for SQL Server; the machine may have none.
    Json offered = Json::array();
    for (const std::string& driver : sql::installed_odbc_drivers()) {
        if (driver.find("SQL Server") != std::string::npos || driver.find("ODBC Driver") != std::string::npos)
            offered.push_back({{"value", driver}, {"label", driver}});
    }
    Json driver_field = {{"key", "DATABASE.DRIVER"}, {"label", "ODBC Treiber"}, {"type", "text"}, {"required", true}};
    if (!offered.empty()) {
        driver_field["type"] = "select";
        driver_field["options"] = offered;
    }
    EXPECT_EQ(schema["fields"][6], driver_field);
    EXPECT_THAT(sql::installed_odbc_drivers(), testing::Contains("SQLite3"));
    EXPECT_EQ(schema["fields"][11]["options"],
              Json::parse(R"([{"value": "yes", "label": "Ja"}, {"value": "no", "label": "Nein"}])"));

    // The icon is a Windows icon of one 48 by 48 image with 32 bits per pixel.
    const std::string icon = text::from_base64(ICON).value();
    // The explicit length of 6 keeps the zero bytes, at which a string built from the literal
    // alone would end.
    EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    EXPECT_EQ(static_cast<unsigned char>(icon[6]), 48);
    EXPECT_EQ(static_cast<unsigned char>(icon[7]), 48);
    EXPECT_EQ(static_cast<unsigned char>(icon[12]), 32);

    TestArchive archive;
    Json settings = archive.settings();
    settings["IMPORT_PATH"] = "";
    // An empty import path is a warning and not an error: the settings stay valid, and the
    // connection test below still succeeds while passing one warning on.
    EXPECT_EQ(Json(source.validate_settings(settings)), Json::parse(R"({"valid": true, "errors": [],
                              "warnings": ["Importpfad fehlt. Bildimport ist dann nicht möglich."]})"));
    const ConnectionTestResult tested = source.test_settings(settings);
    EXPECT_TRUE(tested.success) << tested.message;
    EXPECT_EQ(tested.warnings.size(), 1U);

    // DRIVER and SERVER are looked up inside the DATABASE object, so at the top level they count
    // as missing. With the empty base path and the absent database name that makes four errors.
    const Json flat = {{"BASE_PATH", ""}, {"DRIVER", "SQLite3"}, {"SERVER", "x"}};
    EXPECT_THAT(source.validate_settings(flat).errors,
                testing::ElementsAre("Bilddatenpfad fehlt.", "ODBC Treiber fehlt.", "Server / Instanz fehlt.",
                                     "Datenbank fehlt."));
    const ConnectionTestResult refused = source.test_settings(flat);
    EXPECT_EQ(refused.message, "Validierung fehlgeschlagen.");
    EXPECT_EQ(refused.errors.size(), 4U);

    settings["DATABASE"]["DRIVER"] = "Kein Treiber";
    const ConnectionTestResult failed = source.test_settings(settings);
    EXPECT_FALSE(failed.success);
    // When validation passes but the connection fails, the message itself is the single entry of
    // the error list.
    EXPECT_THAT(failed.errors, testing::ElementsAre(failed.message));
}

} // namespace
} // namespace tavrinox::orvanis

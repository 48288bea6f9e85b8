#include "services/data_sources/romexis/rmi/source.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/text/strings.h"
#include "tests/unit/services/data_sources/romexis/stand_ins.h"

namespace tavrinox::romexis {
namespace {

using testing::ElementsAre;

class RomexisRmiSourceTest : public testing::Test {
protected:
    RomexisRmiSourceTest() { os::write_file_atomically(program_, "not really a Java archive"); }

    std::unique_ptr<RomexisRmiSource> source(Json more = {{"ASYNC_INITIALIZE", false}})
    {
        auto made = std::make_unique<RomexisRmiSource>(bridge_settings(archive_, std::move(more)), "rmi",
                                                       [this](const Json&) { return program_; });
        made->configure();
        made->initialize();
        return made;
    }

    size_t starts()
    {
        size_t count = 0;
        for (const Json& entry : archive_.log())
            count += entry.contains("event");
        return count;
    }

    StandInArchive archive_;
    const os::Path program_ = archive_.folder() / "Kestrova-0.2.1.jar";
};

TEST_F(RomexisRmiSourceTest, PatientsComeWithTheirRecordingsAndImageReferences)
{
    const auto rmi = source();
    ASSERT_TRUE(rmi->is_available());
    const std::vector<Json> rows = rmi->list_patients("", 4);
    ASSERT_EQ(rows.size(), 4u);
    const Json& third = rows[2];
    EXPECT_EQ(third["id"], "rmi:103");
    // SHA-1 of "romexis_rmi:rmi:101".
    EXPECT_EQ(rows[0]["guid"], "a884dd233eb7eec2a0e30766307d87558f794dc0");
    // The archive keeps this card number as a number.
    EXPECT_EQ(third["cardid"], "1003");
    EXPECT_EQ(third["karteinummer"], "1003");
    EXPECT_EQ(third["geburtsdatum"], "23.07.1990");
    EXPECT_EQ(third["ROMEXIS_RMI"], true);

    const auto found = rmi->get_patient_by_guid(rows[1]["guid"].get<std::string>());
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["id"], "rmi:102");
    EXPECT_FALSE(rmi->get_patient_by_guid(text::upper(rows[1]["guid"].get<std::string>())));

    const auto details = rmi->get_patient_details("rmi:101");
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["nachname"], "Müller");
    EXPECT_EQ((*details)["addresses"], Json::array());
    const Json& recording = (*details)["aufnahmen"].at(0);
    EXPECT_EQ(recording["path"], "rmi::thumbnail:501");
    EXPECT_EQ(recording["orig"], "rmi::fullimage:501");
    EXPECT_EQ(recording["typ"], "Romexis 4/142");
    EXPECT_EQ(recording["datum"], "18.01.2024");
    EXPECT_EQ(recording["aufnahmezeit"], "09:30:15");
    EXPECT_EQ(recording["mime_type"], "image/png");
    EXPECT_EQ(recording["teeth"], Json::array({36}));
    EXPECT_EQ(rmi->list_patient_images_by_guid(rows[0]["guid"].get<std::string>()).size(), 2u);
    EXPECT_FALSE(rmi->get_patient_details("999"));
    // A reply about somebody else is never shown as the patient asked for.
    archive_.set_faults({{"impostor", true}});
    EXPECT_THROW(rmi->get_patient_details("rmi:101"), RuntimeError);
    archive_.set_faults({});

    const auto match = rmi->find_patient_for_sso("1001", "", "MÜLLER");
    ASSERT_TRUE(match);
    EXPECT_EQ((*match)["name"], "Müller, Jürgen");
}

TEST_F(RomexisRmiSourceTest, ImagesThumbnailsAndMetadataComeFromTheBridge)
{
    const auto rmi = source();
    const ImageResult original = rmi->get_image_stream("fullimage:501", parse_requested_format("png"));
    EXPECT_EQ(original.stream.read(), archive_.image_bytes("501"));
    EXPECT_EQ(original.mimetype, "image/png");
    EXPECT_EQ(original.filename, "romexis_501.png");
    EXPECT_FALSE(original.cacheable);

    const ImageResult preview = rmi->get_image_stream("thumbnail:501", {});
    EXPECT_EQ(preview.filename, "romexis_501_thumb.jpg");
    EXPECT_TRUE(preview.cacheable);

    // An original's path gives the preview of the same image, cached under the local form of the path once the
    // recording is known.
    ASSERT_TRUE(rmi->get_patient_details("rmi:101"));
    for (const auto& [path, cache_key] : std::vector<std::pair<std::string, std::string>>{
             {"rmi::fullimage:502", "rmi:thumb:fullimage:502:"}, {"thumbnail:502", "rmi:thumb:thumbnail:502:"}}) {
        const ImageResult thumbnail = rmi->get_thumbnail_stream(path);
        EXPECT_EQ(thumbnail.stream.read(), archive_.thumbnail_bytes("502"));
        EXPECT_EQ(thumbnail.mimetype, "image/jpeg");
        EXPECT_THAT(thumbnail.cache_key, testing::StartsWith(cache_key));
        EXPECT_TRUE(thumbnail.cacheable);
    }
    EXPECT_EQ(rmi->get_thumbnail_cache_key("rmi::thumbnail:7"), std::nullopt);

    // An image that the bridge does not know has no bytes, which is no image.
    EXPECT_THROW(rmi->get_image_stream("fullimage:4711", {}), NotFoundError);
    for (const std::string path : {"patientphoto:5", "other::thumbnail:1", "4711", "rmi::Thumbnail:1"}) {
        EXPECT_FALSE(rmi->can_handle_path(path)) << path;
        EXPECT_THROW(rmi->get_metadata(path), NotFoundError) << path;
    }
    EXPECT_TRUE(rmi->can_handle_path("rmi::thumbnail:4711"));

    const Json metadata = rmi->get_metadata("rmi::thumbnail:501");
    EXPECT_EQ(metadata, rmi->get_metadata("fullimage:501"));
    EXPECT_EQ(metadata["rows"], 120);
    EXPECT_EQ(metadata["cols"], 160);
    EXPECT_EQ(metadata["maxPixelValue"], 255);
    EXPECT_THAT(metadata["spacing"], ElementsAre(0.1, 0.1, 1.0));
    EXPECT_EQ(metadata["patientInfo"]["modality"], "IO");
    EXPECT_EQ(metadata["patientInfo"]["time"], "09:30:15");
    EXPECT_EQ(metadata["romexis"]["attrByType"]["141"]["intValue"], 120);
    EXPECT_EQ(metadata["anatomic_regions"], Json::array());
    EXPECT_EQ(metadata["teeth"], Json::array());
    EXPECT_EQ(metadata["toothMaskChild"], 0);

    const Json capabilities = rmi->get_viewer_capabilities("thumbnail:501", Json::object());
    EXPECT_EQ(capabilities["preferred_mode"], "raster_best");
    EXPECT_EQ(capabilities["raster_best"]["path"], "thumbnail:501");
    EXPECT_EQ(capabilities["dicom"]["available"], false);
}

// The file that the stand-in sends for the faults "large" and "oversized".
std::string stand_in_file(int size)
{
    std::string bytes;
    for (int index = 0; index < size; ++index)
        bytes += static_cast<char>(index < size / 256 * 256 ? index % 256 : 0);
    return bytes;
}

TEST_F(RomexisRmiSourceTest, LargeOriginalsArriveWhole)
{
    const auto rmi = source();
    // The second is spooled to disk as it arrives, and stays there.
    for (const int size : {300000, 3000001}) {
        const std::string expected = stand_in_file(size);
        for (const bool slashes : {false, true}) {
            archive_.set_faults({{"large", size}, {"slashes", slashes}});
            const ImageResult original = rmi->get_image_stream("fullimage:502", {});
            EXPECT_EQ(original.stream.read(), expected) << size << slashes;
            EXPECT_EQ(original.stream.is_in_memory(), size < 1000000) << size << slashes;
            EXPECT_EQ(original.filename, "romexis_502.png");
            EXPECT_EQ(original.mimetype, "image/png");
        }
    }

    // A file that cannot be read fails its request alone.
    archive_.set_faults({{"garbled", {"imagebytes"}}});
    EXPECT_THROW(rmi->get_image_stream("fullimage:502", {}), DataError);
    archive_.set_faults({});
    EXPECT_EQ(rmi->get_image_stream("fullimage:501", {}).stream.read(), archive_.image_bytes("501"));
    EXPECT_EQ(starts(), 1u);
}

TEST_F(RomexisRmiSourceTest, AFileBeyondItsLimitIsRefusedAndTheBridgeStaysInStep)
{
    const auto rmi = source();
    constexpr int limit = 4 << 20;
    archive_.set_faults({{"oversized", {{"thumbnail", limit}}}});
    EXPECT_EQ(rmi->get_thumbnail_stream("thumbnail:502").stream.read(), stand_in_file(limit));
    // Decoded until it is too large, and a line too long to hold such a file at all.
    for (const auto& [size, slashes] : {std::pair{limit + 1, false}, {limit + 1, true}, {10 << 20, false}}) {
        archive_.set_faults({{"oversized", {{"thumbnail", size}}}, {"slashes", slashes}});
        EXPECT_THROW(rmi->get_thumbnail_stream("thumbnail:502"), DataError) << size << slashes;
        EXPECT_THROW(rmi->get_image_stream("thumbnail:501", {}), DataError) << size << slashes;
    }
    archive_.set_faults({});
    EXPECT_EQ(rmi->get_thumbnail_stream("thumbnail:502").stream.read(), archive_.thumbnail_bytes("502"));
    EXPECT_EQ(starts(), 1u);
}

TEST_F(RomexisRmiSourceTest, TheBridgeStartsInTheBackgroundAndTheStatusSaysSo)
{
    archive_.set_faults({{"greeting", 1.5}});
    const auto began = std::chrono::steady_clock::now();
    const auto rmi = source({{"ASYNC_INITIALIZE", true}});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds{1});
    Json status = rmi->get_status();
    EXPECT_EQ(status["initializing"], true);
    EXPECT_EQ(status["error"], "Kestrova wird gestartet...");
    EXPECT_EQ(status["available"], false);
    rmi->initialize();
    while (rmi->is_initializing())
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    status = rmi->get_status();
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(status["bridge_running"], true);
    EXPECT_EQ(starts(), 1u);
}

TEST_F(RomexisRmiSourceTest, HealthChecksReportWhyTheBridgeIsNotReady)
{
    const auto rmi = source();
    archive_.set_faults({{"dead", true}});
    EXPECT_FALSE(rmi->healthcheck());
    EXPECT_EQ(rmi->last_error(), "Kestrova nicht bereit");
    archive_.set_faults({{"crash", {"health"}}});
    EXPECT_FALSE(rmi->healthcheck());
    EXPECT_EQ(rmi->last_error(), "Kestrova wurde unerwartet beendet");
    archive_.set_faults({});
    rmi->reconnect();
    EXPECT_TRUE(rmi->is_available());

    // After a reload the bridge runs with the new settings.
    rmi->reload(bridge_settings(archive_, {{"RMI_PORT", 2099}, {"ASYNC_INITIALIZE", false}}));
    EXPECT_TRUE(rmi->is_available());
    EXPECT_EQ(archive_.log().back()["command"], "health");
    std::vector<Json> starts_seen;
    for (const Json& entry : archive_.log()) {
        if (entry.contains("event"))
            starts_seen.push_back(entry["argv"][5]);
    }
    EXPECT_EQ(starts_seen.back(), "2099");

    rmi->shutdown();
    EXPECT_FALSE(rmi->get_status()["bridge_running"]);
    EXPECT_THROW(rmi->list_patients("", 20), RuntimeError);
}

TEST_F(RomexisRmiSourceTest, ASettingsTestRunsABridgeOfItsOwn)
{
    const auto rmi = source();
    const auto before = starts();
    ConnectionTestResult result = rmi->test_settings(bridge_settings(archive_));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Romexis RMI Verbindung erfolgreich.");
    EXPECT_EQ(result.details["alive"], true);
    EXPECT_EQ(starts(), before + 1);
    EXPECT_TRUE(rmi->get_status()["bridge_running"]);
    EXPECT_TRUE(rmi->is_available());

    const std::string missing = (archive_.folder() / "no-java").string();
    result = rmi->test_settings(bridge_settings(archive_, {{"JAVA_BIN", missing}}));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Java Runtime nicht gefunden: " + missing);
    EXPECT_THAT(result.errors, ElementsAre(result.message));

    archive_.set_faults({{"dead", true}});
    result = rmi->test_settings(bridge_settings(archive_));
    EXPECT_EQ(result.message, "Romexis RMI Verbindung fehlgeschlagen.");
    EXPECT_THAT(result.errors, ElementsAre("Bridge meldet nicht alive."));
    EXPECT_TRUE(rmi->is_available());

    EXPECT_EQ(rmi->validate_settings({{"TYPE", "romexis_rmi"}}).warnings.size(), 4u);
    EXPECT_TRUE(rmi->validate_settings(bridge_settings(archive_)).warnings.empty());
    EXPECT_EQ(rmi->get_settings_schema().fields.size(), 12u);
}

TEST_F(RomexisRmiSourceTest, TimeOutsFollowTheRuleThatZeroMeansTheDefault)
{
    EXPECT_EQ(RomexisRmiSource::timeout_setting({{"TIMEOUT", "0"}}), 20);
    EXPECT_EQ(RomexisRmiSource::timeout_setting({{"TIMEOUT", ""}}), 20);
    EXPECT_EQ(RomexisRmiSource::timeout_setting({{"TIMEOUT", 7.9}}), 7);
    EXPECT_THROW(RomexisRmiSource({{"TIMEOUT", "bald"}}, "rmi"), ValueError);
}

} // namespace
} // namespace tavrinox::romexis

#include "services/data_sources/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "services/data_sources/romexis/rmi/provisioning.h"
#include "services/data_sources/romexis/rmi/source.h"
#include "services/data_sources/source_types/source_types.h"
#include "tests/unit/services/data_sources/romexis/stand_ins.h"

namespace tavrinox::romexis {
namespace {

// One Romexis archive, reached both through its server and through the bridge.
class RomexisRegistryTest : public testing::Test {
protected:
    RomexisRegistryTest()
    {
        os::write_file_atomically(jar_, "the bridge");
        os::write_file_atomically(control_, "{}");
        Json config = {
            {"romexis",
             {{"ENABLED", true},
              {"TYPE", "romexis"},
              {"HOST", "127.0.0.1"},
              {"PORT", server_.port()},
              {"USERNAME", "romexis"},
              {"PASSWORD", "geheim"},
              {"WRITE_ENABLED", true}}},
            {"rmi",
             bridge_settings(archive_,
                             {{"ENABLED", true},
                              {"TYPE", "romexis_rmi"},
                              {"ASYNC_INITIALIZE", false},
                              {"KESTROVA_REPO_URL", releases_.url("/api/v1/repos/p/k/releases")},
                              {"KESTROVA_SHA256", crypto::sha256_hex("the bridge")}})},
        };
        // The bridge's program goes to this test's folder, not to the data directory.
        SourceTypes types = all_source_types();
        for (SourceType& type : types) {
            if (type.name == "romexis_rmi")
                type.create = [this](Json settings, std::string key) {
                    return std::make_shared<RomexisRmiSource>(
                        std::move(settings), std::move(key), [this](const Json& entry) {
                            return provide_bridge_program(entry, archive_.folder() / "runtime");
                        });
                };
        }
        registry_ = std::make_unique<DataSourceRegistry>(types, config, cache_.path());
        registry_->load();
        registry_->configure();
        registry_->initialize();
    }

    size_t bridge_requests(const std::string& command)
    {
        size_t count = 0;
        for (const Json& entry : archive_.log())
            count += entry.value("command", "") == command;
        return count;
    }

    StandInArchive archive_;
    const os::Path jar_ = archive_.folder() / "served.jar";
    const os::Path control_ = archive_.folder() / "control.json";
    StandInServer server_{{"json", archive_.file().string()}};
    StandInServer releases_{{"releases", jar_.string(), control_.string()}};
    TemporaryFolder cache_;
    std::unique_ptr<DataSourceRegistry> registry_;
};

TEST_F(RomexisRegistryTest, BothWaysToTheArchiveGiveOnePatientListAndShareTheThumbnailCache)
{
    EXPECT_TRUE(os::is_file(archive_.folder() / "runtime" / "Kestrova-0.2.1.jar"));
    const Json status = registry_->get_status();
    ASSERT_EQ(status["romexis"]["available"], true) << status;
    ASSERT_EQ(status["rmi"]["available"], true) << status;

    // The same persons through both sources are merged into one row each.
    EXPECT_EQ(registry_->list_patients("", 20).size(), 6u);

    // Listed, so that the recording is known.
    ASSERT_TRUE(registry_->get_patient_details("rmi:101"));
    const ImageResult first = registry_->get_thumbnail_stream("rmi::thumbnail:501");
    EXPECT_EQ(first.stream.read(), archive_.thumbnail_bytes("501"));
    const size_t asked = bridge_requests("thumbnail");
    const ImageResult again = registry_->get_thumbnail_stream("rmi::thumbnail:501");
    EXPECT_EQ(again.from_cache, true);
    EXPECT_EQ(bridge_requests("thumbnail"), asked);

    const auto details = registry_->get_patient_details("rmi:101");
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["aufnahmen"].at(0)["viewer_capabilities"]["preferred_mode"], "raster_best");
    EXPECT_EQ(registry_->get_image_stream("romexis::fullimage:502").stream.read(), archive_.image_bytes("502"));

    const Json types = registry_->get_available_source_types();
    EXPECT_EQ(types["romexis_rmi"]["title"], "Romexis RMI");
    EXPECT_FALSE(registry_->get_settings_schemas()["romexis"]["image_icon"].get<std::string>().empty());
}

TEST_F(RomexisRegistryTest, AnUploadThroughTheRegistryReachesTheServer)
{
    archive_.clear_log();
    const std::string bytes = "\xff\xd8\xff\xe0 a picture";
    const Json result =
        registry_->store_image_for_patient("romexis:102", {.filename = "x.jpeg", .content = os::Blob{bytes}});
    EXPECT_EQ(result["status"], "saved") << result;
    const Json request = archive_.log().back();
    EXPECT_EQ(request["query"][0][1],
              R"({"patientId":102,"imageType":1,"imageSubType":142,"format":"jpg","bitDepth":24,"operatorId":1})");
    EXPECT_EQ(text::from_base64(request["body"].get<std::string>()), bytes);
    // The bridge source writes nothing.
    EXPECT_THROW(registry_->store_image_for_patient("rmi:102", {.filename = "x.jpeg", .content = os::Blob{bytes}}),
                 RuntimeError);
}

} // namespace
} // namespace tavrinox::romexis

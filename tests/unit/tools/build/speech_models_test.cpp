#include "tools/build/speech_models.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os/files.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::build {
namespace {

std::string output_of_preparing(const std::filesystem::path& project_root)
{
    testing::internal::CaptureStdout();
    prepare_speech_models(project_root);
    return testing::internal::GetCapturedStdout();
}

// Voice commands are optional, and the voice server names a missing model when they are switched on.
TEST(SpeechModels, ABuildWithoutModelsToUnpackWarnsOfNothing)
{
    const TemporaryFolder project;
    EXPECT_THAT(output_of_preparing(project.path()), testing::Not(testing::HasSubstr("WARNUNG")));

    // A folder of models that holds none is a mistake worth a line.
    const TemporaryFolder other;
    std::filesystem::create_directory(other / "vosk");
    os::write_file_atomically(other / "vosk" / "README.txt", "no model");
    EXPECT_THAT(output_of_preparing(other.path()), testing::HasSubstr("WARNUNG: Keine 'vosk-model-*.tar.gz'"));
}

} // namespace
} // namespace tavrinox::build

#include "platform/speech/speech.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/environment.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::speech {
namespace {

// The library that the build puts beside the program. A missing library is shown by the program itself: the
// library, once loaded, stays for the rest of the process.
os::Path shipped_library()
{
    return os::executable_path().parent_path() / "bin" / "runtime" / "vosk" / library_file_name();
}

TEST(SpeechLibrary, TheShippedOneLoadsAndRefusesAFolderThatHoldsNoModel)
{
    const TemporaryFolder folder;
    for (const os::Path& model : {folder / "missing", folder.path()}) {
        try {
            Model::load(shipped_library(), model);
            ADD_FAILURE() << "a model was loaded from " << model;
        } catch (const RuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find("Sprachmodell"), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace tavrinox::speech

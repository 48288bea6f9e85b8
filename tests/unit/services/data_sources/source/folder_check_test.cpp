#include "services/data_sources/source/folder_check.h"

#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

namespace fs = std::filesystem;

TEST(FolderCheck, AFolderThatCannotServeIsNamedWithWhatIsWrong)
{
    const TemporaryFolder folder;
    std::ofstream(folder / "datei.txt") << "kein Ordner";
    struct Case {
        fs::path path;
        FolderUse use;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {folder.path(), FolderUse::read, std::nullopt},
        {folder.path(), FolderUse::write, std::nullopt},
        {folder / "fehlt", FolderUse::read, "Ordner nicht gefunden: " + (folder / "fehlt").string()},
        {folder / "datei.txt", FolderUse::write, "Ordner nicht gefunden: " + (folder / "datei.txt").string()},
        // Listed by everyone and written by nobody, not even by an administrator.
        {"/proc", FolderUse::read, std::nullopt},
        {"/proc", FolderUse::write, "Ordner ist nicht beschreibbar: /proc: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        if (!c.problem) {
            EXPECT_NO_THROW(check_folder(c.path, "Ordner", c.use));
            continue;
        }
        EXPECT_THAT([&] { check_folder(c.path, "Ordner", c.use); },
                    testing::ThrowsMessage<RuntimeError>(testing::StartsWith(*c.problem)));
    }
    // The trial leaves nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

} // namespace
} // namespace tavrinox

#include "platform/os/files.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/blob.h"
#include "platform/os/inside.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::os {
namespace {

TEST(Files, AFailedWriteKeepsTheOldContentAndLeavesNothingBehind)
{
    const TemporaryFolder folder;
    write_file_atomically(folder / "a", "old");
    const auto write_half = [](File& file) {
        file.write("ne");
        throw RuntimeError("disk full");
    };
    EXPECT_THROW(write_file_atomically(folder / "a", write_half), RuntimeError);
    EXPECT_EQ(read_file(folder / "a"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(Files, ReferencesFindTheirFileInAnyLetterCase)
{
    const TemporaryFolder folder;
    std::filesystem::create_directory(folder / "Röntgen");
    write_file_atomically(folder / "Röntgen/a.TIF", "image");
    EXPECT_EQ(read_file(resolve_inside(folder.path(), R"(RÖNTGEN\A.tif)", "")), "image");
    EXPECT_THROW(read_file(resolve_inside(folder.path(), "Röntgen", "")), NotFoundError);
    EXPECT_THROW(resolve_inside(folder / "Röntgen", R"(..\a.tif)", ""), PermissionError);
}

TEST(Files, AFileIsOpenedInItsFolderOnlyWhereItsLinksLeadIntoIt)
{
    const TemporaryFolder folder;
    const Path share = folder / "share";
    const Path outside = folder / "outside";
    std::filesystem::create_directories(share / "P_1");
    std::filesystem::create_directories(outside);
    write_file_atomically(share / "P_1" / "a.dcm", "image");
    write_file_atomically(outside / "config.json", "secret");
    std::filesystem::create_symlink("a.dcm", share / "P_1" / "same.dcm");
    std::filesystem::create_directory_symlink(share / "P_1", share / "P_2");
    std::filesystem::create_symlink(outside / "config.json", share / "P_1" / "scan1.dcm");
    std::filesystem::create_directory_symlink(outside, share / "P_3");
    std::filesystem::create_directory_symlink(share, folder / "linked share");

    for (const Path& inside : {share / "P_1" / "same.dcm", share / "P_2" / "a.dcm", folder / "linked share/P_1/a.dcm"})
        EXPECT_EQ(Blob(open_inside(share, inside, "refused")).read(), "image") << inside;
    EXPECT_EQ(Blob(open_inside(folder / "linked share", share / "P_1" / "a.dcm", "refused")).read(), "image");
    check_inside(share, share / "P_2", "refused");

    for (const Path& escaping : {share / "P_1" / "scan1.dcm", share / "P_3" / "config.json"}) {
        try {
            open_inside(share, escaping, "refused");
            ADD_FAILURE() << escaping;
        } catch (const OutsideFolderError& error) {
            EXPECT_EQ(std::string(error.what()), "refused");
            EXPECT_EQ(error.path(), escaping);
            EXPECT_EQ(error.location(), location_of(outside / "config.json"));
        }
    }
    EXPECT_THROW(check_inside(share, share / "P_3", "refused"), OutsideFolderError);
    // A folder whose name begins like the share's is no part of it.
    std::filesystem::create_directories(folder / "share2");
    write_file_atomically(folder / "share2" / "b.dcm", "other");
    std::filesystem::create_symlink(folder / "share2" / "b.dcm", share / "b.dcm");
    EXPECT_THROW(open_inside(share, share / "b.dcm", "refused"), OutsideFolderError);
    EXPECT_THROW(open_inside(share, share / "P_1" / "missing.dcm", "refused"), NotFoundError);
}

TEST(Blob, KeepsTheContentOfAReplacedFileAndNoticesATruncatedOne)
{
    const TemporaryFolder folder;
    write_file_atomically(folder / "a", "0123456789");
    const Blob replaced = Blob::open(folder / "a");
    write_file_atomically(folder / "a", "abcdefghij");
    EXPECT_EQ(replaced.slice(2, 6).slice(3, 100).read(), "567");
    EXPECT_EQ(replaced.in_memory().slice(2, 6).slice(3, 100).read(), "567");

    const Blob truncated = Blob::open(folder / "a");
    std::filesystem::resize_file(folder / "a", 3);
    EXPECT_THROW(truncated.read(), RuntimeError);
}

} // namespace
} // namespace tavrinox::os

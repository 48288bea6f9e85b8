#include "platform/os/files.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/blob.h"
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

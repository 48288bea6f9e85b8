#include "platform/os/files.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/blob.h"
#include "platform/os/directory_walk.h"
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
    EXPECT_EQ(open_folder_inside(File::open_folder(share), "P_2", FolderOpening::existing, "refused").location(),
              location_of(share / "P_1"));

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
    EXPECT_THROW(open_folder_inside(File::open_folder(share), "P_3", FolderOpening::existing, "refused"),
                 OutsideFolderError);
    // A folder whose name begins like the share's is no part of it.
    std::filesystem::create_directories(folder / "share2");
    write_file_atomically(folder / "share2" / "b.dcm", "other");
    std::filesystem::create_symlink(folder / "share2" / "b.dcm", share / "b.dcm");
    EXPECT_THROW(open_inside(share, share / "b.dcm", "refused"), OutsideFolderError);
    EXPECT_THROW(open_inside(share, share / "P_1" / "missing.dcm", "refused"), NotFoundError);
}

// A share with a folder outside it, into which nothing may be written and of which nothing may be listed.
class FoldersInside : public testing::Test {
protected:
    FoldersInside()
    {
        std::filesystem::create_directories(share_);
        std::filesystem::create_directories(outside_);
        write_file_atomically(outside_ / "secret.dcm", "secret");
    }

    // What another program with write access to the share does between a check and a use: it moves the folder
    // away within the share and puts a link to the folder outside in its place.
    void swap_for_link(const Path& name, const Path& moved_to)
    {
        std::filesystem::rename(share_ / name, share_ / moved_to);
        std::filesystem::create_directory_symlink(outside_, share_ / name);
    }

    void expect_outside_unchanged() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(outside_))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"secret.dcm"});
    }

    const TemporaryFolder folder_;
    const Path share_ = folder_ / "share";
    const Path outside_ = folder_ / "outside";
};

TEST_F(FoldersInside, AreMadeOrOpenedOnlyWhereTheirNamesLeadIntoTheShare)
{
    std::filesystem::create_directories(share_ / "P_1");
    std::filesystem::create_directory_symlink(share_ / "P_1", share_ / "P_2");
    std::filesystem::create_directory_symlink(outside_, share_ / "P_3");
    std::filesystem::create_directory_symlink(outside_ / "new", share_ / "P_4");
    using enum FolderOpening;
    struct Case {
        const char* name;
        FolderOpening opening;
        // What the opened folder is, or the error.
        const char* outcome;
    };
    for (const Case& tried : {
             Case{"P_1", made_when_missing, "P_1"},
             Case{"P_2", made_when_missing, "P_1"},
             Case{"P_2", existing, "P_1"},
             Case{"P_5", made_when_missing, "P_5"},
             Case{"P_3", made_when_missing, "outside"},
             Case{"P_3", existing, "outside"},
             // A link to nowhere makes nothing where it leads.
             Case{"P_4", made_when_missing, "not found"},
             Case{"P_6", existing, "not found"},
             Case{"P_2", existing_unlinked, "not found"},
             Case{"P_1", existing_unlinked, "P_1"},
             Case{".new.tmp", made_new, ".new.tmp"},
             // A folder made new is the one made: neither a folder nor a link that has its name already.
             Case{"P_1", made_new, "error"},
             Case{"P_3", made_new, "error"},
         }) {
        std::string outcome;
        try {
            const File opened = open_folder_inside(File::open_folder(share_), tried.name, tried.opening, "refused");
            outcome = opened.location().lexically_relative(location_of(share_)).string();
        } catch (const OutsideFolderError&) {
            outcome = "outside";
        } catch (const NotFoundError&) {
            outcome = "not found";
        } catch (const RuntimeError&) {
            outcome = "error";
        }
        EXPECT_EQ(outcome, tried.outcome) << tried.name << " " << static_cast<int>(tried.opening);
    }
    expect_outside_unchanged();
    EXPECT_THROW(File::open_folder_in(File::open_folder(share_), "../outside", existing), ValueError);
}

TEST_F(FoldersInside, KeepWhatIsWrittenAndMovedThroughThemWhenTheirNamesAreSwappedForLinks)
{
    const File share = File::open_folder(share_);
    const File patient = open_folder_inside(share, "P_1", FolderOpening::made_when_missing, "refused");
    const File staging = File::open_folder_in(share, ".stage.tmp", FolderOpening::made_new);

    swap_for_link(".stage.tmp", "stage moved");
    write_file_atomically(staging, "M.dcm", "image");
    EXPECT_EQ(read_file(share_ / "stage moved" / "M.dcm"), "image");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(share_ / "stage moved"), {}), 1);

    swap_for_link("P_1", "P_1 moved");
    move_into(share, "stage moved", patient, "M");
    EXPECT_EQ(read_file(share_ / "P_1 moved" / "M" / "M.dcm"), "image");
    expect_outside_unchanged();

    // What a failed import leaves is removed, a link as itself.
    remove_in(share, ".stage.tmp");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(share_ / ".stage.tmp")));
    expect_outside_unchanged();
}

TEST_F(FoldersInside, AreListedThroughTheirHandlesWhateverTheirNamesLeadToMeanwhile)
{
    const auto time = std::chrono::file_clock::now() - std::chrono::hours(5);
    std::filesystem::create_directories(share_ / "P_1" / "x" / "y");
    write_file_atomically(share_ / "P_1" / "b.dcm", "image");
    write_file_atomically(share_ / "P_1" / "x" / "y" / "a.dcm", "image");
    std::filesystem::last_write_time(share_ / "P_1" / "x" / "y" / "a.dcm", time);
    // Links in it are passed over, whatever they lead to.
    std::filesystem::create_symlink(outside_ / "secret.dcm", share_ / "P_1" / "c.dcm");
    std::filesystem::create_symlink(share_ / "P_1" / "b.dcm", share_ / "P_1" / "d.dcm");
    std::filesystem::create_directory_symlink(outside_, share_ / "P_1" / "z");
    const File patient = open_folder_inside(File::open_folder(share_), "P_1", FolderOpening::existing, "refused");

    swap_for_link("P_1", "P_1 moved");
    std::vector<std::pair<std::string, std::vector<std::string>>> listed;
    for (const WalkedEntries& folder : walk_folder(patient)) {
        listed.emplace_back(folder.path.generic_string(), std::vector<std::string>{});
        for (const FolderEntry& file : folder.files)
            listed.back().second.push_back(file.name);
    }
    using Listed = decltype(listed);
    EXPECT_EQ(listed, (Listed{{"", {"b.dcm"}}, {"x", {}}, {"x/y", {"a.dcm"}}}));
    EXPECT_EQ(walk_folder(patient).back().files.at(0).modified, std::chrono::file_clock::to_sys(time));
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

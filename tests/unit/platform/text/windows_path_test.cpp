/*
 * Checks the handling of Windows paths as pure text, so it gives the same results on any system.
 * Paths are resolved against a root, normalised, taken apart, and names made fit for a Windows
 * folder. Either slash separates names on input, and normalised paths use the backslash.
 */
#include "platform/text/windows_path.h"

#include <gtest/gtest.h>

#include "platform/text/strings.h"

namespace tavrinox::text::windows_path {
namespace {

using namespace std::string_view_literals;

TEST(WindowsPath, NothingLeavesTheRoot)
{
    // Several refusals rest on how Windows reads a name: D:a.tif is relative to the drive's
    // current folder, a blank after the dots is ignored, a colon opens a stream, and COM1.tif is a
    // device. The literal with a zero byte needs its sv suffix, or the view would end at a.ini.
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {R"(D:\Archiv)", R"(P_1\.\x\..//a.tif)", "P_1|a.tif"},
        {R"(D:\Archiv\)", R"(d:/ARCHIV/a.tif)", "a.tif"},
        {R"(D:\)", "a.tif", "a.tif"},
        {"/", "a.tif", "a.tif"},
        {"/srv/archiv", R"(P_1\a.tif)", "P_1|a.tif"},
        {R"(\\nas\bilder)", R"(\\NAS\bilder\a.tif)", "a.tif"},
        {R"(\\nas\bilder)", R"(\\nas\andere\a.tif)", "refused"},
        {R"(D:\Archiv)", R"(P_1\..\..\a.tif)", "refused"},
        {R"(D:\Archiv)", R"(..\Archiv2\a.tif)", "refused"},
        {R"(D:\Archiv)", R"(C:\Archiv\a.tif)", "refused"},
        {R"(D:\Archiv)", R"(\Archiv\a.tif)", "refused"},
        {R"(D:\Archiv)", "D:a.tif", "refused"},
        {R"(D:\Archiv)", R"(.. \a.tif)", "refused"},
        {R"(D:\Archiv)", "a.tif:stream", "refused"},
        {R"(D:\Archiv)", R"(P_1\COM1.tif)", "refused"},
        {R"(D:\Archiv)", "a.ini\0.tif"sv, "refused"},
        {"archiv", "../../a.tif", "refused"},
        {".", "../a.tif", "refused"},
    };
    for (const auto& [root, path, expected] : cases) {
        const auto components = components_inside(root, path);
        EXPECT_EQ(components ? join(*components, "|") : "refused", expected) << root << " + " << path;
    }
}

TEST(WindowsPath, NamesAreSplitAtEitherSeparator)
{
    EXPECT_EQ(normalize("../a//b/../c/"), R"(..\a\c)");
    // A server without a share, and what normalising it again gives.
    EXPECT_EQ(normalize(R"(\\server)"), R"(\\server\)");
    EXPECT_EQ(normalize(R"(\\server\)"), R"(\\server\)");
    EXPECT_EQ(normalize(R"(\\server/share/a/..)"), R"(\\server\share\)");
    // The empty share name must stay, or a would move up and become the share.
    EXPECT_EQ(normalize(R"(\\server\\a)"), R"(\\server\\a)");
    // Only a letter names a drive.
    EXPECT_EQ(normalize(R"(\a\..\::\b)"), R"(\::\b)");
    EXPECT_EQ(normalize(R"(\::\b)"), R"(\::\b)");
    EXPECT_EQ(file_name(R"(a/b\c.tif)"), "c.tif");
    // The root keeps its backslash, since C: alone means the current folder of that drive.
    EXPECT_EQ(parent(R"(C:\a)"), R"(C:\)");
    EXPECT_EQ(parent(R"(a\b\c)"), R"(a\b)");
    EXPECT_EQ(extension(R"(a.b\c.d.TIF)"), ".TIF");
    EXPECT_EQ(extension(R"(a.b\.hidden)"), "");
}

TEST(WindowsPath, SafeFileNamesAreTakenAsTheyStandOnWindows)
{
    const std::string long_stem(300, 'x');
    // Of 106 bytes, .jpg takes 4 and leaves 102. The 99 letters and one ä fill 101; a second ä
    // would need 103, so it goes whole.
    const std::string long_umlauts = std::string(99, 'a') + "ääää";
    const std::pair<std::string, std::string> cases[] = {
        {"Zähne Öl.jpg", "Zähne Öl.jpg"},
        {"CON", "_CON"},
        {"aux.jpg", "_aux.jpg"},
        {"COM1.jpg", "_COM1.jpg"},
        {"lpt9 .tar.gz", "_lpt9 .tar.gz"},
        {"console.jpg", "console.jpg"},
        {"ende.", "ende"},
        {"leer ", "leer"},
        {"a. . ", "a"},
        {R"(w*i?n<d>o|w"s.jpg)", "w_i_n_d_o_w_s.jpg"},
        {"a:b.jpg", "a_b.jpg"},
        {"tab\tund\x7f.jpg", "tabund.jpg"},
        {" . ", ""},
        {"", ""},
        {long_stem + ".jpg", std::string(196, 'x') + ".jpg"},
        {long_stem + "." + std::string(20, 'e'), std::string(200, 'x')},
        // Never between the bytes of one character.
        {long_umlauts + ".jpg", std::string(99, 'a') + "ä.jpg"},
    };
    // The limit counts bytes. At 200, .jpg leaves 196 for the stem, while an ending of 20 letters
    // is not kept as an extension and is cut off with the rest.
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(safe_file_name(name, name.starts_with("aaa") ? 106 : 200), safe) << name;
}

} // namespace
} // namespace tavrinox::text::windows_path

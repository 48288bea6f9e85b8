#include "tools/build/build_executable.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox::build {
namespace {

TEST(BuildExecutable, SwitchesCountOnEitherSideOfTheTargetAndTheRestIsExtra)
{
    struct Case {
        Words words;
        std::string target;
        bool prepare;
        Words extra;
    };
    // Preparing is on by default for "orvanis" and off for "vdds", where "--prepare-vdds" turns it
    // on. A "--no-prepare" after that switch turns it off again. The first "--" directly after the
    // target is dropped and makes the rest extra, even a word that looks like a switch. Once an
    // extra word has come, a later "--" is kept: "-DA=1 -- -DB=2" stays three words.
    const std::vector<Case> cases = {
        {{"orvanis"}, "orvanis", true, {}},
        {{"--no-prepare", "orvanis"}, "orvanis", false, {}},
        {{"orvanis", "--no-prepare", "-DX=1"}, "orvanis", false, {"-DX=1"}},
        {{"orvanis", "--prepare-vdds"}, "orvanis", true, {}},
        {{"remote_proxy", "--prepare-vdds"}, "remote_proxy", true, {}},
        {{"vdds"}, "vdds", false, {}},
        {{"--prepare-vdds", "vdds"}, "vdds", true, {}},
        {{"--prepare-vdds", "--no-prepare", "vdds"}, "vdds", false, {}},
        {{"orvanis", "--", "-DA=1", "-DB=2"}, "orvanis", true, {"-DA=1", "-DB=2"}},
        {{"orvanis", "-DA=1", "-DB=2"}, "orvanis", true, {"-DA=1", "-DB=2"}},
        {{"orvanis", "--", "--no-prepare", "--"}, "orvanis", true, {"--no-prepare", "--"}},
        {{"orvanis", "-DA=1", "--", "-DB=2"}, "orvanis", true, {"-DA=1", "--", "-DB=2"}},
    };
    for (const Case& c : cases) {
        const BuildRequest request = parse_build_request(c.words);
        EXPECT_EQ(request.target->key, c.target);
        EXPECT_EQ(request.prepare, c.prepare) << c.words.front() << " " << c.words.back();
        EXPECT_EQ(request.extra, c.extra);
    }
}

TEST(BuildExecutable, AMissingOrUnknownTargetOrSwitchIsRefused)
{
    // In turn: no words, a switch without a target, an unknown target, an unknown switch, and a
    // "--" where the target should stand.
    for (const Words& words :
         std::vector<Words>{{}, {"--no-prepare"}, {"windows"}, {"--fast", "orvanis"}, {"--", "orvanis"}})
        EXPECT_THROW(parse_build_request(words), ValueError);
}

TEST(BuildExecutable, TheCommandsCarryTheVersionTheProductAndTheExtraWordsLast)
{
    const BuildSettings settings{"/no/such/tree", "1.2.3.4", "abc123-dirty", "Praxisbedarf GmbH"};
    const auto commands = build_commands(parse_build_request({"--no-prepare", "orvanis", "-DX=1"}), settings);
    // Stops the test here if the count differs, as both commands are indexed below.
    ASSERT_EQ(commands.size(), 2U);
    const Words& configure = commands[0];
    // Extra words close the configure command, so for cmake they win over an earlier -D of the
    // same name.
    EXPECT_EQ(configure.back(), "-DX=1");
    for (const std::string expected : {"-DTAVRINOX_PREPARE=OFF", "-DTAVRINOX_COMPANY_NAME=Praxisbedarf GmbH",
                                       "-DTAVRINOX_PRODUCT_NAME=Orvanis 4 Web", "-DTAVRINOX_FILE_VERSION=1.2.3.4",
                                       "-DTAVRINOX_FILE_DESCRIPTION=Orvanis 4 Web (abc123-dirty)"})
        EXPECT_NE(std::find(configure.begin(), configure.end(), expected), configure.end()) << expected;
    // The icon lies in no tree here, so no option names it.
    EXPECT_EQ(std::find_if(configure.begin(), configure.end(),
                           [](const std::string& word) { return word.starts_with("-DTAVRINOX_ICON="); }),
              configure.end());
    // Compares the whole command, so this also shows that "-DX=1" goes to the configure step
    // alone. The build folder ends in the target's key, while the cmake target is "tavrinox".
    EXPECT_EQ(commands[1], (Words{"cmake", "--build", "build/executable/orvanis", "--target", "tavrinox"}));
}

TEST(BuildExecutable, TheSiblingProgramsAreComposedButTheirSourceIsMissing)
{
    const BuildSettings settings{std::filesystem::temp_directory_path(), "1.2.3.4", "abc", "Orvanis"};
    for (const char* target : {"remote_proxy", "vdds"}) {
        const BuildRequest request = parse_build_request({target});
        // Composing the commands does not need the sources; only build_executable fails without
        // them.
        EXPECT_EQ(build_commands(request, settings).size(), 2U);
        // The command lines go to the console for someone to run in the sibling's own repository; here they are
        // kept from the test run's output and checked.
        testing::internal::CaptureStdout();
        // ADD_FAILURE records the failure without leaving the block, so the capture is ended below
        // whether or not the expected error comes.
        try {
            build_executable(request, settings);
            ADD_FAILURE() << target;
        } catch (const RuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find("fehlt in diesem Repository"), std::string::npos);
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        // The text was captured from a call that threw, so the commands must be printed before the
        // error is raised.
        EXPECT_NE(printed.find(fmt::format("cmake --build build/executable/{} --target tavrinox", target)),
                  std::string::npos)
            << printed;
    }
}

TEST(BuildExecutable, EveryLibraryIsLookedForInTheFoldersOfTheBuild)
{
    // The prefix is read from the extra words: "/opt/w" puts "/opt/w/include" first, with the
    // MinGW folder still among the others.
    const auto windows = library_header_folders(parse_build_request({"orvanis", "-DTAVRINOX_WINDOWS_PREFIX=/opt/w"}));
    EXPECT_EQ(windows.front(), std::filesystem::path("/opt/w/include"));
    EXPECT_NE(std::find(windows.begin(), windows.end(), "/usr/x86_64-w64-mingw32/include"), windows.end());
    EXPECT_EQ(library_header_folders(parse_build_request({"orvanis"})).front(), "/usr/include");

    const auto folder = std::filesystem::temp_directory_path() / "tavrinox-library-check";
    // The folder has a fixed name, so headers left by an aborted run would otherwise count as
    // found.
    std::filesystem::remove_all(folder);
    const auto add = [&](const char* header) {
        std::filesystem::create_directories((folder / header).parent_path());
        std::ofstream(folder / header).put('\n');
    };
    // Searches anew on each call. The first folder does not exist, which must not stop the search
    // in the second.
    const auto missing = [&] { return missing_libraries({folder / "missing", folder}); };
    // The 16 headers added next and the two libraries still missing after them make up these 18.
    EXPECT_EQ(missing().size(), 18U);
    for (const char* header : {"boost/beast.hpp", "openssl/ssl.h", "curl/curl.h", "dcmtk/dcmdata/dctk.h",
                               "openjpeg-2.5/openjpeg.h", "jpeglib.h", "png.h", "tiffio.h", "webp/decode.h", "zlib.h",
                               "zip.h", "sqlite3.h", "sql.h", "ibase.h", "utf8proc.h", "fmt/format.h"})
        add(header);
    EXPECT_EQ(missing(), (std::vector<std::string>{"gumbo", "nlohmann JSON"}));
    // A folder of that name is no header.
    std::filesystem::create_directories(folder / "gumbo.h");
    add("nlohmann/json.hpp");
    EXPECT_EQ(missing(), (std::vector<std::string>{"gumbo"}));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tavrinox::build

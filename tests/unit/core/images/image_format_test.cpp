/*
 * Checks that a format word typed by a user is parsed into a target format and that each format
 * has one word that leads back to it.
 */
#include "core/images/image_format.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrinox {
namespace {

TEST(RequestedFormat, WordsNameFormatsWhateverTheirCaseAndSpacing)
{
    struct Case {
        std::string word;
        bool stated;
        std::optional<TargetFormat> format;
    };
    // Three outcomes are told apart. Blank input, even a lone tab, is not stated; a known word is
    // stated and has a format; an unknown word such as "gif" is stated without one, so a caller
    // can reject it and need not treat it as left out. Words match whole, so "png8" is not png.
    const std::vector<Case> cases{
        {"", false, std::nullopt},          {" \t", false, std::nullopt},        {"dicom", true, TargetFormat::dicom},
        {"DCM", true, TargetFormat::dicom}, {" jpeg ", true, TargetFormat::jpg}, {"Jpg", true, TargetFormat::jpg},
        {"png", true, TargetFormat::png},   {"WEBP", true, TargetFormat::webp},  {"tiff", true, TargetFormat::tif},
        {"tif", true, TargetFormat::tif},   {"gif", true, std::nullopt},         {"png8", true, std::nullopt},
    };
    for (const Case& c : cases) {
        const RequestedFormat parsed = parse_requested_format(c.word);
        EXPECT_EQ(parsed.stated, c.stated) << '"' << c.word << '"';
        EXPECT_EQ(parsed.format, c.format) << '"' << c.word << '"';
    }
}

TEST(RequestedFormat, EachFormatIsWrittenAsOneWordAndReadBackFromIt)
{
    // Of several accepted spellings only one is written: "jpeg" and "tiff" are read above, but jpg
    // and tif come out.
    const std::pair<TargetFormat, std::string_view> cases[] = {{TargetFormat::dicom, "dicom"},
                                                               {TargetFormat::jpg, "jpg"},
                                                               {TargetFormat::png, "png"},
                                                               {TargetFormat::webp, "webp"},
                                                               {TargetFormat::tif, "tif"}};
    for (const auto& [format, word] : cases) {
        EXPECT_EQ(format_word(format), word);
        EXPECT_EQ(normalize_target_format(format_word(format)), format) << word;
    }
}

} // namespace
} // namespace tavrinox

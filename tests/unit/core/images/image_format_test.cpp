#include "core/images/image_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrinox {
namespace {

TEST(RequestedFormat, WordsNameFormatsWhateverTheirCaseAndSpacing)
{
    struct Case {
        std::string word;
        bool stated;
        std::optional<TargetFormat> format;
    };
    const std::vector<Case> cases{
        {"", false, std::nullopt},          {" \t", false, std::nullopt},        {"dicom", true, TargetFormat::Dicom},
        {"DCM", true, TargetFormat::Dicom}, {" jpeg ", true, TargetFormat::Jpg}, {"Jpg", true, TargetFormat::Jpg},
        {"png", true, TargetFormat::Png},   {"WEBP", true, TargetFormat::Webp},  {"tiff", true, TargetFormat::Tif},
        {"tif", true, TargetFormat::Tif},   {"gif", true, std::nullopt},         {"png8", true, std::nullopt},
    };
    for (const Case& c : cases) {
        const RequestedFormat parsed = parse_requested_format(c.word);
        EXPECT_EQ(parsed.stated, c.stated) << '"' << c.word << '"';
        EXPECT_EQ(parsed.format, c.format) << '"' << c.word << '"';
    }
}

TEST(RequestedFormat, EachFormatIsReadBackFromItsWord)
{
    for (const TargetFormat format :
         {TargetFormat::Dicom, TargetFormat::Jpg, TargetFormat::Png, TargetFormat::Webp, TargetFormat::Tif})
        EXPECT_EQ(normalize_target_format(format_word(format)), format) << format_word(format);
}

} // namespace
} // namespace tavrinox

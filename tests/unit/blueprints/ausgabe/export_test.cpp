/*
 * Checks the steps that turn a list of images into a download: the format word is normalised,
 * labels become file names, and each image address becomes a request path on this server that asks
 * for the export format. plan_export joins these steps into one entry per image. The names of the
 * ZIP file and the generated password are tested on their own.
 */
#include "blueprints/ausgabe/export.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/text/strings.h"

namespace tavrinox::ausgabe {
namespace {

TEST(ExportNames, FormatsAreNormalisedToFour)
{
    // Unknown words, the empty string, null and false all fall back to DICOM; a number is refused
    // instead.
    const std::pair<Json, std::string_view> cases[] = {
        {" JPEG ", "jpg"}, {"jpg", "jpg"},    {"TIFF", "tif"}, {"tif", "tif"},     {"png", "png"},
        {"dcm", "dicom"},  {"webp", "dicom"}, {"", "dicom"},   {nullptr, "dicom"}, {false, "dicom"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(format_word(normalize_image_format(value)), expected) << value;
    EXPECT_THROW(normalize_image_format(7), ValueError);
}

TEST(ExportNames, LabelsAreCleanedForEveryFileSystem)
{
    // Each run of characters outside the allowed set becomes one "_", so " | " gives a single one,
    // and so do the two bytes of "ö". Dots and underscores at the ends are then removed, which is
    // why "../../etc/passwd" loses its leading steps and "äöü" leaves nothing.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zahnfilm | 04.03.2025 10:00:00", "Zahnfilm_04.03.2025_10_00_00"},
        {"  ../../etc/passwd ", "etc_passwd"},
        {"äöü", ""},
        {"...", ""},
        {"Röntgen", "R_ntgen"},
        {"a\\b:c*d?e", "a_b_c_d_e"},
    };
    for (const auto& [label, expected] : cases)
        EXPECT_EQ(sanitize_filename(label), expected) << label;
    // The limit of 80 applies after the ends are trimmed.
    EXPECT_EQ(sanitize_filename(std::string(100, 'x')), std::string(80, 'x'));
    // A cut that lands on "_" leaves it at the end.
    EXPECT_EQ(sanitize_filename(std::string(79, 'x') + "  y"), std::string(79, 'x') + "_");
}

TEST(ExportNames, EntriesBeginWithTheirPosition)
{
    // The position is padded to three digits but never cut, so 1234 keeps all four. A label that
    // is empty after cleaning is replaced by "bild_" and the unpadded position.
    EXPECT_EQ(make_archive_name(7, "Zahnfilm", TargetFormat::dicom), "007_Zahnfilm.dcm");
    EXPECT_EQ(make_archive_name(42, "", TargetFormat::png), "042_bild_42.png");
    EXPECT_EQ(make_archive_name(4, "ßß", TargetFormat::jpg), "004_bild_4.jpg");
    EXPECT_EQ(make_archive_name(1234, "a", TargetFormat::tif), "1234_a.tif");
}

TEST(ExportNames, DownloadNamesTellTheForm)
{
    EXPECT_EQ(make_zip_filename(TargetFormat::dicom, zip_form(false, "zipcrypto")), "Export_dicom.zip");
    EXPECT_EQ(make_zip_filename(TargetFormat::jpg, zip_form(true, "zipcrypto")), "Export_jpg_windows_kompatibel.zip");
    EXPECT_EQ(make_zip_filename(TargetFormat::png, zip_form(true, "aes")), "Export_png_aes_verschluesselt.zip");
    // The mode is compared exactly: with a password, anything but the lower-case "zipcrypto" gives
    // AES, so an unknown word never ends in the weaker form.
    EXPECT_EQ(zip_form(true, "ZIPCRYPTO"), ZipForm::aes) << "the routes lower-case the mode";
    EXPECT_EQ(zip_form(true, "rot13"), ZipForm::aes);
}

TEST(ExportRequests, TheExportFormatReplacesAnyOther)
{
    // The parameter name matches in any case. "formats" is another parameter, and a bare "format"
    // without "=" stays, as do empty parts. The new format goes last.
    const std::tuple<std::string_view, TargetFormat, std::string_view> cases[] = {
        {"path=a&format=png", TargetFormat::jpg, "path=a&format=jpg"},
        {"FORMAT=png&path=a", TargetFormat::jpg, "path=a&format=jpg"},
        {"formats=1&format", TargetFormat::png, "formats=1&format&format=png"},
        {"", TargetFormat::dicom, "format=dicom"},
        {"a=1&&b=2", TargetFormat::tif, "a=1&&b=2&format=tif"},
    };
    for (const auto& [query, format, expected] : cases)
        EXPECT_EQ(force_query_format(query, format), expected) << query;
}

TEST(ExportRequests, OnlyThePathAndQueryOfAnAddressAreRequested)
{
    // Scheme, host, port and fragment are dropped, also from an address that begins with "//", so
    // the result cannot lead to another server. A missing leading slash is added, and an address
    // without a path becomes "/".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/patient/api/get_dicom_raw?path=x&variant=v", "/patient/api/get_dicom_raw?path=x&variant=v&format=png"},
        {"patient/api/get_dicom_raw?path=x", "/patient/api/get_dicom_raw?path=x&format=png"},
        {"https://elsewhere.example:8443/patient/api/get_dicom_raw?path=x&format=jpg#frag",
         "/patient/api/get_dicom_raw?path=x&format=png"},
        {"//elsewhere.example/a?b=1", "/a?b=1&format=png"},
        {"http://elsewhere.example", "/?format=png"},
        {"/a", "/a?format=png"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(internal_request_path(url, TargetFormat::png), expected) << url;
}

TEST(ExportPlan, ElementsWithoutImageKeepTheirPositions)
{
    // The second element has no "original" and yields no entry, yet the third is still named 003,
    // so names match positions in the list. The numbers 4 and 5 are taken as text, giving "/4" and
    // "004_5.png".
    const Json images = Json::parse(R"([{"original": "/i?p=1", "label": "eins"}, {"label": "ohne"},
        {"original": "/i?p=2"}, {"original": 4, "label": 5}])");
    std::vector<std::pair<std::string, std::string>> planned;
    for (const ExportEntry& entry : plan_export(images, TargetFormat::png))
        planned.emplace_back(entry.request_path, entry.name);
    EXPECT_EQ(planned,
              (std::vector<std::pair<std::string, std::string>>{
                  {"/i?p=1&format=png", "001_eins.png"},
                  {"/i?p=2&format=png", "003_bild_3.png"},
                  {"/4?format=png", "004_5.png"},
              }));
    EXPECT_THROW(plan_export(Json::parse(R"([7])"), TargetFormat::png), ValueError);
}

TEST(ExportPassword, FiveListedWordsAndTwoDigits)
{
    std::map<std::string, int> counts;
    for (int draw = 0; draw < 3000; ++draw) {
        // Five words and the number make six parts; this also requires that no listed word
        // contains a hyphen.
        const std::vector<std::string> parts = text::split(generate_memorable_password(), "-");
        ASSERT_EQ(parts.size(), 6U);
        const int number = std::stoi(parts.back());
        EXPECT_TRUE(number >= 10 && number <= 99) << number;
        for (std::size_t index = 0; index < 5; ++index) {
            EXPECT_TRUE(parts[index].find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos);
            ++counts[parts[index]];
        }
    }
    // Without words the two digits stand alone, with no hyphen before them.
    EXPECT_EQ(generate_memorable_password(0, true).size(), 2U);
    EXPECT_EQ(generate_memorable_password(0, false), "");
    EXPECT_EQ(text::split(generate_memorable_password(5, false), "-").size(), 5U);
    // "taste" stands three times in the list, "auto" once: 15000 draws make about 126 and 42, more than six
    // standard deviations apart.
    EXPECT_GT(counts["taste"], counts["auto"]);
}

} // namespace
} // namespace tavrinox::ausgabe

/*
 * Checks how volume metadata is completed for the viewer: rows, columns and frame count are read
 * from several possible names, converted to whole numbers and added beside the members already
 * there.
 */
#include "blueprints/volume/routes.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrinox {
namespace {

TEST(VolumeMetadata, TakesTheCountsFromTheirUsualNamesAndAddsWhatIsMissing)
{
    // In the third case a numFrames of 0 gives way to "frames", 7.9 is cut to 7, and the text " 8
    // " is read as 8. In the fourth, isVolume stays false despite 300 frames and the null stays
    // null: members that are present are not recomputed.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", R"({"rows":0,"cols":0,"numFrames":1,"isVolume":false,"supportedStreaming":true,
                     "sliceAxes":["axial","sagittal","coronal"]})"},
        {R"({"Rows":512,"Columns":"400","NumberOfFrames":300})",
         R"({"Rows":512,"Columns":"400","NumberOfFrames":300,"rows":512,"cols":400,"numFrames":300,"isVolume":true,
             "supportedStreaming":true,"sliceAxes":["axial","sagittal","coronal"]})"},
        {R"({"numFrames":0,"frames":240,"rows":7.9,"cols":" 8 "})",
         R"({"numFrames":240,"frames":240,"rows":7,"cols":8,"isVolume":true,"supportedStreaming":true,
             "sliceAxes":["axial","sagittal","coronal"]})"},
        {R"({"numFrames":300,"isVolume":false,"supportedStreaming":null,"sliceAxes":["axial"],"own":1})",
         R"({"numFrames":300,"isVolume":false,"supportedStreaming":null,"sliceAxes":["axial"],"own":1,"rows":0,
             "cols":0})"},
    };
    for (const auto& [metadata, expected_text] : cases) {
        const Json normalised = normalize_volume_metadata(Json::parse(metadata));
        const Json expected = Json::parse(expected_text);
        // Whatever the order of the members.
        for (const auto& [key, value] : expected.items())
            EXPECT_EQ(text::field_or(normalised, key, "absent"), value) << metadata << " " << key;
        // The loop looks only for expected members; equal sizes rule out additional ones.
        EXPECT_EQ(normalised.size(), expected.size()) << metadata;
    }
    // A fraction is cut when it is a number, but refused when it is text.
    EXPECT_THROW(normalize_volume_metadata(Json::parse(R"({"rows":"12.5"})")), DataError);
}

} // namespace
} // namespace tavrinox

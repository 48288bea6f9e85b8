#include "services/data_sources/source/records.h"

#include <fmt/format.h>

#include "platform/text/strings.h"

namespace tavrinox {

std::string record_text(const Json& record, std::string_view key)
{
    const Json& value = text::field(record, key);
    if (value.is_string())
        return value.get<std::string>();
    // 12.0 has to read "12": as "12.0" it would be matched with the card number 120.
    if (value.is_number_float())
        return fmt::format("{}", value.get<double>());
    return value.is_number() ? value.dump() : std::string{};
}

std::string first_record_text(const Json& record, std::initializer_list<std::string_view> keys)
{
    for (const std::string_view key : keys) {
        if (std::string value = record_text(record, key); !value.empty())
            return value;
    }
    return {};
}

void add_pixel_layout(Json& metadata, const PixelLayout& layout)
{
    metadata["numFrames"] = layout.frames;
    metadata["rows"] = layout.rows;
    metadata["cols"] = layout.cols;
    metadata["spacing"] = layout.spacing;
    metadata["pixelRepresentation"] = layout.pixel_representation;
    metadata["bitsAllocated"] = layout.bits_allocated;
    metadata["bitsStored"] = layout.bits_stored;
    metadata["highBit"] = layout.high_bit;
    metadata["photometricInterpretation"] = layout.photometric_interpretation;
    metadata["windowCenter"] = layout.window.center;
    metadata["windowWidth"] = layout.window.width;
    metadata["rescaleSlope"] = layout.rescale_slope;
    metadata["rescaleIntercept"] = layout.rescale_intercept;
    metadata["minPixelValue"] = layout.min_pixel_value;
    metadata["maxPixelValue"] = layout.max_pixel_value;
    metadata["recommended2D"] = {{"windowCenter", layout.recommended_window.center},
                                 {"windowWidth", layout.recommended_window.width}};
}

std::string last_comma_first(std::string_view last_name, std::string_view first_name)
{
    std::string name{last_name};
    name += ", ";
    name += first_name;
    return name;
}

std::string patient_display_name(const Json& patient)
{
    return text::trim(last_comma_first(record_text(patient, "nachname"), record_text(patient, "vorname")), ", ");
}

std::string patient_card_number(const Json& patient)
{
    return first_record_text(patient, {"cardid", "karteinummer"});
}

std::vector<Json> recordings_of(const Json& details)
{
    const Json& recordings = text::field(details, "aufnahmen");
    return recordings.is_array() ? recordings.get_ref<const Json::array_t&>() : std::vector<Json>{};
}

} // namespace tavrinox

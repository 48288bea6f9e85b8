#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/json.h"

// Patients and recordings are JSON objects, because they go to the browser as they are and a
// remote peer may add keys of its own. Dates read "31.12.2024", times "23:59:00".
//
//   patient    source, source_id, id, guid, nachname, vorname, geburtsdatum, karteinummer, cardid,
//              letzte_aufnahme
//   details    a patient (letzte_aufnahme and karteinummer may be missing) with its `aufnahmen`
//   recording  source, id, datum, aufnahmezeit, typ, path (preview), orig (original), file_type,
//              mime_type, file_ext and whatever the archive adds
//   finding    id, region, description, date
//   metadata   source, the keys of a PixelLayout, and whatever the archive adds
//
// A patient's `id` is "<source key>:<local id>", an image reference "<source key>::<local path>".
// Names, dates and times may be null, so read them with record_text().

namespace tavrinox {

// What an archive knows of a patient. The values are text, or null where the archive has none.
struct PatientFields {
    std::string local_id{};
    Json guid = "";
    Json last_name = "";
    Json first_name = "";
    Json birth_date = "";
    Json card_number = "";
    Json last_recording = "";
};

// A window of grey values. Each number is whole or a fraction, as the archive gives it, and goes to the
// viewer as such.
struct GreyWindow {
    Json center;
    Json width;
};

// How an image's pixels are stored, and how the viewer first shows them.
struct PixelLayout {
    std::int64_t frames = 1;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::array<double, 3> spacing{};
    std::int64_t pixel_representation = 0;
    std::int64_t bits_allocated = 8;
    std::int64_t bits_stored = 8;
    std::int64_t high_bit = 7;
    std::string photometric_interpretation = "MONOCHROME2";
    GreyWindow window{};
    double rescale_slope = 1.0;
    double rescale_intercept = 0.0;
    std::int64_t min_pixel_value = 0;
    std::int64_t max_pixel_value = 255;
    GreyWindow recommended_window{};
};

// Appends to an image's metadata, in this order: numFrames, rows, cols, spacing, pixelRepresentation,
// bitsAllocated, bitsStored, highBit, photometricInterpretation, windowCenter, windowWidth, rescaleSlope,
// rescaleIntercept, minPixelValue, maxPixelValue and recommended2D {windowCenter, windowWidth}.
void add_pixel_layout(Json& metadata, const PixelLayout& layout);

// A text as it is, a number in decimal, and anything else as the empty text.
std::string record_text(const Json& record, std::string_view key);

// The first of these fields whose record_text() is not empty.
std::string first_record_text(const Json& record, std::initializer_list<std::string_view> keys);

// "Müller, Max": the last name, a comma, a blank and the first name, also where one of them is empty.
std::string last_comma_first(std::string_view last_name, std::string_view first_name);

// "Müller, Max", or the one name that the patient has.
std::string patient_display_name(const Json& patient);

// `cardid`, else `karteinummer`.
std::string patient_card_number(const Json& patient);

// The `aufnahmen` of a patient's details; none when they are missing.
std::vector<Json> recordings_of(const Json& details);

} // namespace tavrinox

/*
 * Turns the codes of a recording into labels and tooth numbers. A single code is trimmed, looked
 * up among the fixed names, then tried as a running tooth number, and otherwise returned as it is.
 * The list label and the anatomic regions are both built on that one translation, so a new code
 * needs to be added in one place only.
 */
#include "services/data_sources/dbswin/labels.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text/code_pages.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"

namespace tavrinox::dbswin {

namespace {

// Looked up before the tooth numbers. Each key lies above 32, so none of them hides a tooth.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> special_codes{{
    {"60", "Bissflügel"},
    {"153", "Foto"},
    {"183", "OP-Ortho"},
    {"209", "Panorama"},
    {"231", "FRS"},
}};

// Blank pieces vanish and the order stays: " 3,,5 " gives "3" and "5".
std::vector<std::string> codes_of(std::string_view list)
{
    std::vector<std::string> codes;
    for (const std::string& piece : text::split(list, ",")) {
        std::string code = text::trim(piece);
        if (!code.empty())
            codes.push_back(std::move(code));
    }
    return codes;
}

// An optional sign and decimal digits, nothing else.
std::optional<std::int64_t> whole_number(std::string_view code)
{
    // The sign is cut off for the test of the digits only. For the parsing a plus is dropped and a
    // minus kept, so "+5" gives 5, while "-5" gives -5 and then fails the range test of the
    // caller.
    const std::string_view digits = code.starts_with('+') || code.starts_with('-') ? code.substr(1) : code;
    if (!text::is_digits(digits))
        return std::nullopt;
    return text::parse_integer(code.starts_with('+') ? digits : code);
}

} // namespace

std::string safe_text(const sql::Value& value)
{
    return value.text();
}

std::string blob_text(const sql::Value& value)
{
    return text::from_latin1(value.text());
}

std::string dbswin_object_label(std::string_view raw_code)
{
    const std::string code = text::trim(raw_code);
    if (code.empty())
        return code;
    for (const auto& [key, label] : special_codes) {
        if (code == key)
            return std::string{label};
    }
    const auto number = whole_number(code);
    if (!number || *number < 1 || *number > 32)
        return code;
    // Counted from zero, each quadrant takes eight numbers: 1 gives "11", 8 gives "18", 9 gives
    // "21", 17 gives "31" (16 / 8 + 1 and 16 % 8 + 1), and 32 gives "48".
    const std::int64_t index = *number - 1;
    return std::to_string(index / 8 + 1) + std::to_string(index % 8 + 1);
}

std::string dbswin_object_list_label(std::string_view codes)
{
    std::vector<std::string> labels;
    for (const std::string& code : codes_of(codes))
        labels.push_back(dbswin_object_label(code));
    return text::join(labels, ",");
}

std::string dbswin_area_label(std::string_view sekobjekte, std::string_view subtyp)
{
    const std::string area = text::trim(sekobjekte);
    // Compared as trimmed text before any translation, so "209" against " 209" counts as a
    // repetition and yields no area.
    if (area.empty() || area == text::trim(subtyp))
        return {};
    return dbswin_object_list_label(area);
}

std::vector<std::int64_t> dbswin_anatomic_regions(std::string_view sekobjekte, std::string_view subtyp)
{
    std::vector<std::string> candidates;
    if (std::string type = text::trim(subtyp); !type.empty())
        candidates.push_back(std::move(type));
    // The type is already among the candidates, so an area that repeats it adds nothing.
    for (std::string& code : codes_of(sekobjekte)) {
        if (std::ranges::find(candidates, code) == candidates.end())
            candidates.push_back(std::move(code));
    }
    std::vector<std::int64_t> regions;
    for (const std::string& candidate : candidates) {
        // Labels that are words, such as "Panorama", drop out here. Two codes can still give the
        // same number, "1" and "01" for instance both giving 11, so duplicates are removed again
        // at the end.
        const std::string label = dbswin_object_label(candidate);
        // Numbers too long for 64 bits name no tooth either; parsing would saturate them.
        if (!text::is_digits(label) || label.size() > 18)
            continue;
        if (const auto number = text::parse_integer(label))
            regions.push_back(*number);
    }
    // std::ranges::unique() only drops equal neighbours, so the sorting has to come first.
    std::ranges::sort(regions);
    regions.erase(std::ranges::unique(regions).begin(), regions.end());
    return regions;
}

} // namespace tavrinox::dbswin

/*
 * Checks the conversions between text and values: JSON, numbers, Unicode strings, Base64, percent
 * escapes and dates. Parsers of numbers, Base64 and dates answer unusable text with an empty
 * optional, while JSON and conversions of values throw ValueError. Most tests walk a table of
 * inputs and name the failing one in the message.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/text/dates.h"
#include "platform/text/encoding.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"

namespace tavrinox::text {
namespace {

TEST(Values, TruthAndTextForm)
{
    // A string is true when it is not empty, whatever it says, so "0" and "false" count as true.
    // Null and the truth values take the form None and False, and 0.0 keeps its decimal place.
    const std::tuple<const char*, bool, const char*> cases[] = {
        {"null", false, "None"}, {"false", false, "False"},     {"0", false, "0"},   {"0.0", false, "0.0"},
        {R"("")", false, ""},    {"[]", false, "[]"},           {"{}", false, "{}"}, {R"("0")", true, "0"},
        {"-2.5", true, "-2.5"},  {R"("false")", true, "false"},
    };
    for (const auto& [document, is_true, form] : cases) {
        EXPECT_EQ(truthy(parse_json(document)), is_true) << document;
        EXPECT_EQ(to_text(parse_json(document)), form);
    }
}

TEST(Values, NumbersAreReadStrictlyAndSaturate)
{
    for (const char* text : {"", " ", "1.5", "12abc", "0x10", "+-1", "1 2", "1e3"})
        EXPECT_EQ(parse_integer(text), std::nullopt) << text;
    for (const char* text : {"", "1,5", "1.5mm", "0x10", "nan(1)"})
        EXPECT_EQ(parse_float(text), std::nullopt) << text;
    // Blanks around the number, a plus sign and leading zeros are accepted, and 042 is decimal,
    // not octal. Numbers too large for the type stop at its limit, and ones too small for a float
    // become zero; only what is no number at all throws.
    EXPECT_EQ(parse_integer(" +042\n"), 42);
    EXPECT_EQ(parse_integer("-99999999999999999999"), INT64_MIN);
    EXPECT_EQ(parse_float("-1e999"), -INFINITY);
    EXPECT_EQ(parse_float("1e-999"), 0.0);
    EXPECT_EQ(to_integer(-2.9), -2);
    EXPECT_EQ(to_integer(1e30), INT64_MAX);
    EXPECT_THROW(to_integer(NAN), ValueError);
    EXPECT_THROW(to_float(nullptr), ValueError);
}

TEST(Values, JsonDepthIsBoundedOutsideStringsOnly)
{
    const std::string brackets(5000, '[');
    EXPECT_THROW(parse_json(brackets + std::string(5000, ']')), ValueError);
    // The escaped quote leaves the string open, so the 5000 brackets after it are text and add no
    // depth. A count that took that quote for the end would refuse the document.
    EXPECT_EQ(parse_json(R"("\")" + brackets + '"'), '"' + brackets);
}

// The text of the ValueError that `parse` throws; empty when it throws none.
std::string refusal_of(const std::function<void()>& parse)
{
    try {
        parse();
    } catch (const ValueError& error) {
        return error.what();
    }
    return {};
}

TEST(Values, APeersListIsBuiltOnlyAsFarAsItWasAskedFor)
{
    // Whatever the kind of element, and beside members and lists of the same name elsewhere, which stay whole.
    const std::string document = R"({"rows": [{"id": 1, "rows": [1, 2, 3]}, [2], "drei", 4, {"id": 5}, null],)"
                                 R"( "total": 6, "more": {"rows": [7, 8, 9]}})";
    // Only the outermost rows is cut: two of its six elements stay and four are counted as
    // dropped. The lists of that name inside the first element and under more keep all their
    // elements.
    const PartialJson first_two = parse_json_keeping_first(document, "rows", 2);
    EXPECT_EQ(first_two.value,
              parse_json(R"({"rows": [{"id": 1, "rows": [1, 2, 3]}, [2]], "total": 6,)"
                         R"( "more": {"rows": [7, 8, 9]}})"));
    EXPECT_EQ(first_two.dropped, 4U);

    const PartialJson all = parse_json_keeping_first(document, "rows", 6);
    EXPECT_EQ(all.value, parse_json(document));
    EXPECT_EQ(all.dropped, 0U);
    EXPECT_EQ(parse_json_keeping_first(document, "rows", 0).value["rows"], Json::array());
    EXPECT_EQ(parse_json_keeping_first("[1, 2, 3]", "rows", 1).value, parse_json("[1, 2, 3]"));

    // Without a key, the list is the document itself; the lists inside it stay whole.
    const PartialJson top = parse_json_keeping_first(R"([{"id": 1, "rows": [1, 2]}, [2, 3], 4])", "", 2);
    EXPECT_EQ(top.value, parse_json(R"([{"id": 1, "rows": [1, 2]}, [2, 3]])"));
    EXPECT_EQ(top.dropped, 1U);
    EXPECT_EQ(parse_json_keeping_first(R"({"": [1, 2, 3]})", "", 1).value, parse_json(R"({"": [1, 2, 3]})"));

    // What is left out is read all the same: broken JSON is refused wherever the break is, as parse_json() does.
    for (const char* broken : {R"({"rows": [1, 2, {"id": }]})", R"({"rows": [1, 2, 1e999]})", R"({"rows": [1, 2]} x)",
                               R"({"rows": [1, 2, "\q"]})"}) {
        // Each break lies beyond the single element kept, so a parser that stopped there would
        // miss it. The messages must match too, so that a caller sees the same refusal from either
        // function.
        const std::string refusal = refusal_of([&] { parse_json(broken); });
        EXPECT_FALSE(refusal.empty()) << broken;
        EXPECT_EQ(refusal_of([&] { parse_json_keeping_first(broken, "rows", 1); }), refusal) << broken;
    }
    EXPECT_THROW(
        parse_json_keeping_first(R"({"rows": )" + std::string(200, '[') + std::string(200, ']') + "}", "rows", 1),
        ValueError);
}

TEST(Strings, UnicodeRulesLeaveInvalidBytesAlone)
{
    EXPECT_EQ(trim("\u00A0\t Müller Öz\u2003\n"), "Müller Öz");
    EXPECT_EQ(trim(" \u00A0 "), "");
    EXPECT_EQ(lower("ÄRZTIN \xFF"), "ärztin \xFF");
    // Upper case can lengthen a text: ß becomes two letters.
    EXPECT_EQ(upper("Größe"), "GRÖSSE");
    EXPECT_EQ(to_valid_utf8("a\xC3"), "a\uFFFD");
}

TEST(Encoding, Base64AndPercentEscapes)
{
    EXPECT_EQ(to_base64("\xFB\xFF"), "+/8=");
    EXPECT_EQ(to_base64_url("\xFB\xFF"), "-_8");
    EXPECT_EQ(from_base64("Zm9v\r\nYg==\n"), "foob");
    for (const char* broken : {"Zm9vY", "Zm=9v", "Zm9v!"})
        EXPECT_EQ(from_base64(broken), std::nullopt) << broken;
    EXPECT_EQ(percent_encode("ä /\\~", "/"), "%C3%A4%20/%5C~");
    // Malformed escapes stay as they are, and the result is not decoded again: in %4%41 the lone
    // %4 stays, %41 becomes A, and the %4A this makes is left alone. A plus sign does not become a
    // blank.
    EXPECT_EQ(percent_decode("%c3%A4+%zz%4%41%4"), "ä+%zz%4A%4");
}

TEST(Encoding, Base64RulesDifferOnlyInWhatStraysFromTheAlphabet)
{
    using enum Base64Rules;
    struct Case {
        std::string text;
        std::optional<std::string> strict_bytes;
        std::optional<std::string> skipping_bytes;
    };
    // The strict rules allow line breaks, missing padding and the URL alphabet, but no other
    // stray. Skipping drops strays, yet needs the padding and stops at it, hence AB from QUI=QUJD.
    // It also drops - and _ as strays, and the 8= left of -_8= is too short to decode.
    const Case cases[] = {
        {"QUJD", "ABC", "ABC"},
        {"Zm9v\r\nYg==\n", "foob", "foob"},
        {"QQ==", "A", "A"},
        {"QQ", "A", std::nullopt},
        {"Q", std::nullopt, std::nullopt},
        {"QUJD QU*JD", std::nullopt, "ABCABC"},
        {"QUI=QUJD", std::nullopt, "AB"},
        {"-_8=", "\xFB\xFF", std::nullopt},
        {"QUJD\xC3\xA9", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(from_base64(c.text, strict), c.strict_bytes) << c.text;
        EXPECT_EQ(from_base64(c.text, skip_strays), c.skipping_bytes) << c.text;
    }

    std::string buffer = "\"QUJD\"}";
    ASSERT_TRUE(decode_base64_in_place(buffer, 1, 5, skip_strays));
    EXPECT_EQ(buffer, "ABC");
}

TEST(Dates, AreCheckedAgainstTheCalendar)
{
    for (const char* text : {"29.02.1900", "31.04.2020", "01.13.2020", "01.01.20", "01.01.0000", "01.01.2020 "})
        EXPECT_EQ(parse_datetime(text, german_date), std::nullopt) << text;
    // 2000 is a leap year, being divisible by 400, while 1900 above is not. Day and month may have
    // one digit, but the year needs four.
    EXPECT_EQ(format_datetime(*parse_datetime("29.2.2000", german_date), "%Y%m%d %y"), "20000229 00");
    // The fraction is cut to microseconds, losing the seventh digit, and the offset is not
    // applied: the hour stays 7.
    EXPECT_EQ(parse_iso_datetime("2024-03-05T07:08:09.1234567+01:00"), (DateTime{2024, 3, 5, 7, 8, 9, 123456}));
    EXPECT_EQ(parse_iso_datetime("2024-03-05 07:08:09.5"), (DateTime{2024, 3, 5, 7, 8, 9, 500000}));
    // One hour is left of 28 February, and the leap day adds 24.
    EXPECT_EQ(time_between({2024, 2, 28, 23}, {2024, 3, 1}), std::chrono::hours(25));
}

} // namespace
} // namespace tavrinox::text

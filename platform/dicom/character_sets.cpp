#include "platform/dicom/character_sets.h"

#include <algorithm>
#include <array>

#include "platform/dicom/code_page.h"
#include "platform/text/code_pages.h"
#include "platform/text/strings.h"

namespace tavrinox::dicom {

namespace {

constexpr char escape = '\x1B';

// A character set for the bytes from 0x80 on.
struct UpperSet {
    // Its number in the ISO register, which ends the defined terms "ISO_IR n" and "ISO 2022 IR n".
    std::string_view registration;
    // What follows the escape character to switch to it.
    std::string_view designation;
    CodePage page;
};

constexpr std::array<UpperSet, 14> upper_sets{{
    {"100", "-A", {"ISO-8859-1", 28591}},
    {"101", "-B", {"ISO-8859-2", 28592}},
    {"109", "-C", {"ISO-8859-3", 28593}},
    {"110", "-D", {"ISO-8859-4", 28594}},
    {"144", "-L", {"ISO-8859-5", 28595}},
    {"127", "-G", {"ISO-8859-6", 28596}},
    {"126", "-F", {"ISO-8859-7", 28597}},
    {"138", "-H", {"ISO-8859-8", 28598}},
    {"148", "-M", {"ISO-8859-9", 28599}},
    {"203", "-b", {"ISO-8859-15", 28605}},
    {"166", "-T", {"TIS-620", 874}},
    {"13", ")I", {"SHIFT_JIS", 932}},
    {"149", "$)C", {"EUC-KR", 949}},
    {"58", "$)A", {"GB2312", 936}},
}};

constexpr CodePage chinese{"GB18030", 54936};
constexpr CodePage japanese{"EUC-JP", 20932};

bool is_upper(char byte)
{
    return (byte & 0x80) != 0;
}

std::string decode_run(std::string_view bytes, const CodePage* page)
{
    if (page) {
        if (auto decoded = decode_code_page(bytes, *page))
            return *decoded;
    }
    return text::from_latin1(bytes);
}

// Follows the escape sequences of ISO 2022. A value in a single character set simply has none.
class Decoder {
public:
    explicit Decoder(std::string_view first_term)
    {
        const std::string_view registration = first_term.substr(first_term.find_last_of(" _") + 1);
        const auto found = std::ranges::find(upper_sets, registration, &UpperSet::registration);
        if (found != upper_sets.end())
            upper_ = initial_upper_ = &found->page;
    }

    std::string decode(std::string_view bytes)
    {
        std::string result;
        while (!bytes.empty()) {
            if (bytes[0] == escape) {
                bytes.remove_prefix(1);
                bytes.remove_prefix(designate(bytes));
                continue;
            }
            const bool upper = is_upper(bytes[0]);
            const auto end =
                std::ranges::find_if(bytes, [&](char byte) { return byte == escape || is_upper(byte) != upper; });
            const std::string_view run{bytes.begin(), end};
            result += upper ? decode_run(run, upper_) : decode_lower(run);
            bytes.remove_prefix(run.size());
        }
        return result;
    }

private:
    // Returns the length of the designation that `bytes` begins with.
    std::size_t designate(std::string_view bytes)
    {
        if (bytes.starts_with("(B") || bytes.starts_with("(J") || bytes.starts_with("$B")) {
            kanji_ = bytes[0] == '$';
            return 2;
        }
        for (const UpperSet& set : upper_sets) {
            if (bytes.starts_with(set.designation)) {
                upper_ = &set.page;
                return set.designation.size();
            }
        }
        return 0;
    }

    std::string decode_lower(std::string_view run)
    {
        std::string bytes{run};
        if (kanji_) {
            for (char& byte : bytes)
                byte = static_cast<char>(byte | 0x80);
            return decode_run(bytes, &japanese);
        }
        // Each value, name component and line starts in the first character set again.
        if (initial_upper_ && run.find_first_of("\\^=\r\n\t\f") != std::string_view::npos)
            upper_ = initial_upper_;
        return bytes;
    }

    const CodePage* initial_upper_ = nullptr;
    const CodePage* upper_ = nullptr;
    bool kanji_ = false;
};

} // namespace

std::string decode_text(std::string_view bytes, std::string_view character_set)
{
    const std::string first_term = text::trim(character_set.substr(0, character_set.find('\\')), " ");
    if (first_term == utf8_character_set)
        return text::to_valid_utf8(bytes);
    if (first_term == "GB18030" || first_term == "GBK")
        return decode_run(bytes, &chinese);
    return Decoder{first_term}.decode(bytes);
}

} // namespace tavrinox::dicom

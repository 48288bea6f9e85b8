// Reply lines of the bridge process, plain and with a file. A reply whose file was cut out of the line for speed
// has to be the reply that parsing the whole line gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/text/json.h"
#include "services/data_sources/romexis/rmi/kestrova_reply.h"

using namespace tavrinox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string line = input;
    romexis::read_reply(line);

    line = input;
    std::string bytes;
    try {
        const std::optional<Json> reply = romexis::read_file_reply(line, bytes);
        if (!reply)
            return 0;
        const std::optional<Json> whole = text::try_parse_json(romexis::strip(input, true));
        if (!whole)
            __builtin_trap();
        Json expected = *whole;
        if (Json& payload = expected["data"]; payload.is_object())
            payload.erase("data");
        if (expected != *reply)
            __builtin_trap();
    } catch (const ValueError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
    return 0;
}

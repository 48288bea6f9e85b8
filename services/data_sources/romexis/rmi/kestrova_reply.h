// The replies of the bridge's line protocol: one JSON object per line, read from bytes that the child process
// writes and that nothing else checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/const.h"
#include "platform/os/blob.h"
#include "platform/text/json.h"

namespace tavrinox::romexis {

// The longest reply line that is read whole into memory, as for any peer's answer; a file's reply may be longer.
inline constexpr std::uint64_t reply_line_limit = DATA_SOURCE_ANSWER_MAX_BYTES;

// Without ASCII blanks at the end, and also at the start when `leading`.
std::string_view strip(std::string_view line, bool leading);

// Nothing for a line that is no JSON object. Each byte that is no part of valid UTF-8 is read as U+FFFD.
std::optional<Json> read_reply(std::string& line);

// As read_reply(), for replies that carry a file in standard Base64 under `data.data`: the decoded file goes to
// `bytes` and its text leaves the reply. May take `line`'s buffer. Characters outside the alphabet are skipped;
// throws DataError for a text with wrong padding or a character that is no ASCII.
std::optional<Json> read_file_reply(std::string& line, std::string& bytes);

// The same for a line too long to be held in memory, read from where it was spooled, a piece at a time. The decoded
// file goes to `file`, spooled in turn. Throws DataError as read_file_reply() does, for a file larger than
// `max_size`, and for a line that is no such reply.
std::optional<Json> read_spooled_file_reply(const os::Blob& line, std::uint64_t max_size, os::Blob& file);

} // namespace tavrinox::romexis

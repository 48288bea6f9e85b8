#pragma once

#include <string>
#include <vector>

#include "platform/text/dates.h"
#include "services/data_sources/registry/source_set.h"

// Gives every list of recordings the same order and the same markings of where each came from.

namespace tavrinox {

// From `datum` and `aufnahmezeit`; the earliest moment when they cannot be read.
text::DateTime parse_record_datetime(const Json& recording);

// Newest first, then descending by source key and by id as text.
std::vector<Json> sort_recordings(std::vector<Json> recordings);

// Adds `source_title`, `source_icon_url` and the source's viewer fields to each recording.
std::vector<Json> enrich_records_with_source_info(const SourceSet& sources, std::vector<Json> recordings);

// The source's name, or the key itself when no such source is loaded.
std::string source_title(const SourceSet& sources, const std::string& source_key);
std::string source_icon_url(const std::string& source_key);

} // namespace tavrinox

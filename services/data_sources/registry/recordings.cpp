/*
 * Gives recordings of several sources a common order and common marks. The time is read from two
 * text fields and sorts first, with source and id deciding between equal times. Enriching looks up
 * each record's `source` and adds title, icon and viewer fields; a record without a source is left
 * as it came.
 */
#include "services/data_sources/registry/recordings.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/logging/logging.h"
#include "platform/text/strings.h"

namespace tavrinox {

namespace {

void enrich_record_with_source_info(const SourceSet& sources, Json& recording)
{
    const std::string key = record_text(recording, "source");
    if (key.empty())
        return;
    // Set before the source is looked up, so that a record of a source that is not loaded has them
    // too.
    recording["source_title"] = source_title(sources, key);
    recording["source_icon_url"] = source_icon_url(key);

    const SourcePtr source = sources.find(key);
    if (!source)
        return;
    try {
        // When this throws, the assignment does not happen and the record keeps its title and
        // icon.
        recording = source->enrich_record_viewer_capabilities(recording);
    } catch (const std::exception& error) {
        logging::debug("Viewer-Capabilities für Datenquelle '{}' konnten nicht ergänzt werden: {}", key, error.what());
    }
}

} // namespace

text::DateTime parse_record_datetime(const Json& recording)
{
    // With "01.02.2024" and no time this is "01.02.2024 ", which the trim below reduces to a form
    // that the date-only formats fit.
    const std::string value = fmt::format("{} {}", text::trim(record_text(recording, "datum")),
                                          text::trim(record_text(recording, "aufnahmezeit")));
    return text::parse_datetime(
               text::trim(value),
               {"%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%d.%m.%Y", "%Y-%m-%d"})
        .value_or(text::DateTime{});
}

std::vector<Json> sort_recordings(std::vector<Json> recordings)
{
    struct Keyed {
        std::tuple<text::DateTime, std::string, std::string> key;
        Json* recording;
    };
    // The keys are made once per recording, as the sort would otherwise parse dates at each
    // comparison. The entries point into `recordings`, which must not change in size until they
    // are moved out.
    std::vector<Keyed> keyed;
    keyed.reserve(recordings.size());
    for (Json& recording : recordings) {
        keyed.push_back({{parse_record_datetime(recording), record_text(recording, "source"),
                          first_record_text(recording, {"id", "orig", "path"})},
                         &recording});
    }
    // An unreadable date has the earliest moment and so comes last. Recordings with wholly equal
    // keys keep the order in which they came.
    std::ranges::stable_sort(keyed, std::greater{}, &Keyed::key);

    std::vector<Json> sorted;
    sorted.reserve(keyed.size());
    for (const Keyed& entry : keyed)
        sorted.push_back(std::move(*entry.recording));
    return sorted;
}

std::vector<Json> enrich_records_with_source_info(const SourceSet& sources, std::vector<Json> recordings)
{
    for (Json& recording : recordings)
        enrich_record_with_source_info(sources, recording);
    return recordings;
}

std::string source_title(const SourceSet& sources, const std::string& source_key)
{
    const SourcePtr source = sources.find(source_key);
    return source ? source->name() : source_key;
}

std::string source_icon_url(const std::string& source_key)
{
    return "/data-sources/icon/" + source_key;
}

} // namespace tavrinox

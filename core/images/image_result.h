#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/os/blob.h"
#include "platform/text/json.h"

namespace tavrinox {

// An image or file that is ready to be sent. Cheap to copy.
struct ImageResult {
    // The content, in memory or in an open file. It has no position and can be read any number of times.
    os::Blob stream{};
    std::string mimetype{};
    // The name to offer to the browser; empty when there is none.
    std::string filename{};
    // Whether the thumbnail cache may keep the content, and under which key (empty: none named).
    bool cacheable = false;
    std::string cache_key{};
    // Set only by the thumbnail cache: whether the entry existed before the request.
    std::optional<bool> from_cache{};
    // "lossless" on a DICOM file that has been re-encoded; otherwise empty.
    std::string variant{};
    // What the source did to the image for display; null when it has nothing to say.
    Json viewer_hints{};

    std::uint64_t size() const { return stream.size(); }
};

// A result that is not cacheable and shares `stream`.
inline ImageResult stream_result(os::Blob stream, std::string mimetype, std::string filename)
{
    return {.stream = std::move(stream), .mimetype = std::move(mimetype), .filename = std::move(filename)};
}

// A result that is not cacheable and owns `data`.
inline ImageResult bytes_result(std::string data, std::string mimetype, std::string filename)
{
    return stream_result(os::Blob{std::move(data)}, std::move(mimetype), std::move(filename));
}

} // namespace tavrinox

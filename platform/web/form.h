#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/blob.h"
#include "platform/web/fields.h"

namespace tavrinox::web {

// How much of a request body may be held in memory as JSON or as form text. Uploaded files don't count.
inline constexpr std::uint64_t max_parsed_body_size = std::uint64_t{32} << 20;

struct UploadedFile {
    std::string field;
    std::string filename; // As the client gave it: possibly empty, and never to be trusted as a path.
    std::string content_type;
    os::Blob content; // A large upload stays on disk.
};

struct Form {
    Fields fields;
    std::vector<UploadedFile> files;
};

// Reads a URL-encoded or multipart body; any other content type gives an empty form.
// Throws HttpError: 400 for a broken body, 413 for too much text or too many parts.
Form parse_form(std::string_view content_type, const os::Blob& body);

} // namespace tavrinox::web

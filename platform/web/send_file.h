#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/blob.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace tavrinox::web {

enum class Disposition { displayed, attachment };

struct FileOptions {
    std::string mime_type{}; // Empty: by the extension of the name.
    std::string download_name{}; // Any text; it is encoded safely.
    Disposition disposition = Disposition::displayed;
    // Without one the answer is "private, no-cache": the browser keeps it for this user only and asks again every time.
    std::optional<std::chrono::seconds> max_age{};
    std::string etag{}; // Without quotes. Empty: no conditional answers.
};

// A validator for an ETag that changes whenever the content does. A file in memory or of up to 64 KiB is judged by
// all of its bytes, a larger one on disk by its first 64 KiB, its size and its modification time.
std::string content_etag(const os::Blob& content);

// Streams `content`, honouring If-None-Match, Range and If-Range (304, 206, 416). The content may come from a
// peer and hold anything: it goes out as the image, DICOM or download type that it names, and any other type as
// "application/octet-stream" and an attachment, and a browser is told not to guess a type or run a script.
Response send_file(const Request& request, os::Blob content, const FileOptions& options);

// Sends a download that is made as it goes, as send_file would send it whole, but without ranges or an ETag.
Response send_stream(StreamedBody stream, const FileOptions& options);

// Sends one of the program's own files below `directory`, by default under its own name, with the type that its
// extension gives and with an ETag of its size and time.
// `relative_path` may come from the client: HttpError 404 when it leads elsewhere or to no file.
Response send_from_directory(const Request& request, const std::filesystem::path& directory,
                             std::string_view relative_path, FileOptions options = {});

} // namespace tavrinox::web

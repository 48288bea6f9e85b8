/*
 * Looks up a media type by the lower-cased end of a file name, from its last point on, in a fixed
 * table that is built on the first call.
 */
#include "platform/text/mime_types.h"

#include <map>

#include "platform/text/strings.h"

namespace tavrinox::text {

std::string mime_type_of(std::string_view file_name, std::string_view fallback)
{
    // Our own table, because the one in the Windows registry differs from machine to machine.
    static const std::map<std::string_view, std::string_view> types{
        {".bmp", "image/bmp"},
        {".css", "text/css"},
        {".dcm", "application/dicom"},
        {".gif", "image/gif"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript"},
        {".json", "application/json"},
        {".mjs", "text/javascript"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
        {".wav", "audio/x-wav"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml"},
        {".zip", "application/zip"},
    };
    // Only the last point counts: "a.tar.gz" is looked up as ".gz", which the table lacks, so it
    // gets `fallback`.
    const auto dot = file_name.rfind('.');
    // The piece keeps its point, as the keys do, and is lowered because they are in lower case:
    // "A.JPG" finds ".jpg". Without a point the search is skipped, since substr() would throw on
    // npos.
    const auto found = dot == std::string_view::npos ? types.end() : types.find(ascii_lower(file_name.substr(dot)));
    return std::string(found == types.end() ? fallback : found->second);
}

} // namespace tavrinox::text

#pragma once

// Raster file formats. Thread-safe. Input is untrusted: every fault in it is reported as ImageError.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/imaging/image.h"
#include "platform/os/blob.h"

namespace tavrinox::imaging {

enum class Format { jpeg, png, tiff, bmp, jpeg2000, webp };

// Recognises a format by the first 12 bytes of a file.
std::optional<Format> detect_format(std::string_view leading_bytes);

// "JPEG", "PNG", "TIFF", "BMP", "JPEG2000" or "WEBP".
std::string_view format_name(Format format);

// What the header of a file says.
struct ImageInfo {
    Format format{};
    std::size_t width = 0;
    std::size_t height = 0;
    // The mode_name() of the decoded image, except "P" for a palette and "I;16B" for big-endian 16-bit TIFF.
    std::string mode{};
    std::size_t frame_count = 1;
    // TIFF: a name such as "raw" or "tiff_lzw". BMP: the code in decimal. Otherwise empty.
    std::string compression{};
    // Horizontal and vertical dots per inch; 0 when the file states none.
    std::array<double, 2> dpi{};
    // The first TIFF or EXIF directory by standard tag name ("DocumentName"), or by decimal number for the less
    // common tags. Values are valid UTF-8 and may contain NUL; numbers are decimal, several joined by ", ".
    std::map<std::string, std::string> tags{};
};

// Reads headers only. Fails like check_size() for an image too large to decode.
ImageInfo probe(const os::Blob& file);

// The same, but leaves the size to the caller to judge.
ImageInfo probe_header(const os::Blob& file);

// The first image of the file. A palette is expanded to RGB and its transparency ignored; colour of 16 bits
// keeps its upper 8. A TIFF is turned as its Orientation tag says.
Image decode(const os::Blob& file);

// Lossless and as small as the encoder can make it. Takes every mode except grey32, grey_float and cmyk.
std::string encode_png(const Image& image);

// Modes other than 8-bit grey and RGB go through to_rgb() first.
std::string encode_jpeg(const Image& image, int quality);

// Lossy, with effort ("method") 4, and the encoder's low-memory mode: without it, it keeps every token of the
// picture, about 15 bytes a pixel. Other modes than RGB go through to_rgb() first.
std::string encode_webp(const Image& image, int quality);

enum class TiffCompression { none, deflate };

// The most memory that the encoder of `format` (jpeg, png, tiff or webp) holds beside an image of `mode` and this
// size while it encodes it: its conversion of the image, its own buffers and the file that it makes.
std::uint64_t encoding_bytes(Format format, Mode mode, std::size_t width, std::size_t height);

// The mode of the image that decode() gives for a file with this header.
Mode decoded_mode(const ImageInfo& info);

// The most memory that decode() holds for `file`, whose header says `info`: the image and the decoder's own buffers.
std::uint64_t decoding_bytes(const os::Blob& file, const ImageInfo& info);

// Takes every mode.
std::string encode_tiff(const Image& image, TiffCompression compression);

} // namespace tavrinox::imaging

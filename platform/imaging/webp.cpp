/*
 * Probes, decodes and encodes WebP through libwebp, with failures reported as ImageError. The
 * library handles the pixels and the header, while for_each_chunk walks the RIFF container itself
 * to count frames, find metadata and cut out the first frame of an animation. Encoding is lossy
 * and without alpha, and is repeated with cheaper settings if one internal limit is exceeded.
 */
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "platform/imaging/byte_reader.h"
#include "platform/imaging/formats.h"
#include "platform/imaging/operations.h"

namespace tavrinox::imaging {

namespace {

const std::uint8_t* as_bytes(std::string_view data)
{
    return reinterpret_cast<const std::uint8_t*>(data.data());
}

[[noreturn]] void fail()
{
    throw ImageError("Die WebP-Datei ist beschädigt.");
}

WebPBitstreamFeatures read_features(std::string_view data)
{
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(as_bytes(data), data.size(), &features) != VP8_STATUS_OK)
        fail();
    return features;
}

Mode mode_of(const WebPBitstreamFeatures& features)
{
    return features.has_alpha != 0 ? Mode::rgba : Mode::rgb;
}

// Calls `on_chunk(type, reader, length)` for each chunk that is complete.
template <typename OnChunk>
void for_each_chunk(const os::Blob& file, OnChunk on_chunk)
{
    ByteReader reader{file, std::endian::little};
    // Skips the RIFF tag, the file size and the WEBP tag, four bytes each. Every chunk then starts
    // with a type and a length of four bytes each.
    reader.seek(12);
    while (reader.remaining() >= 8) {
        const std::string type = reader.bytes(4);
        const std::uint64_t length = reader.u32();
        if (length > reader.remaining())
            return;
        // Chunks are padded to an even length, so one of 5 bytes takes up 6. The end is worked out
        // before the callback runs, because the callback may move the reader.
        const std::uint64_t next_chunk = reader.position() + length + length % 2;
        on_chunk(type, reader, length);
        // The padding byte may be absent at the end of the file, so the position is capped there.
        reader.seek(std::min(next_chunk, file.size()));
    }
}

// Returns the content of the first ANMF chunk after its 16-byte frame header, which libwebp
// accepts without a RIFF header around it. The result is empty if there is no such chunk, and
// decode_webp then fails when it reads the features.
std::string first_frame(const os::Blob& animation)
{
    constexpr std::uint64_t frame_header_size = 16;
    std::string frame;
    for_each_chunk(animation, [&](std::string_view type, ByteReader& reader, std::uint64_t length) {
        if (type == "ANMF" && frame.empty() && length > frame_header_size)
            frame = reader.bytes(length).substr(frame_header_size);
    });
    return frame;
}

} // namespace

ImageInfo probe_webp(const os::Blob& file)
{
    const auto features = read_features(file.read(4096));
    ImageInfo info{.width = static_cast<std::size_t>(features.width),
                   .height = static_cast<std::size_t>(features.height),
                   .mode = std::string{mode_name(mode_of(features))}};
    std::size_t frames = 0;
    for_each_chunk(file, [&](std::string_view type, ByteReader& reader, std::uint64_t length) {
        if (type == "ANMF") {
            ++frames;
        } else if (type == "EXIF") {
            std::string block = reader.bytes(length);
            // The block may begin with "Exif" and two zero bytes. These six bytes must go, because
            // offsets in the tag directory count from the TIFF header behind them.
            if (block.starts_with("Exif"))
                block.erase(0, 6);
            read_tag_directory(os::Blob{std::move(block)}, info);
        }
    });
    // A still image has no ANMF chunk but counts as one frame.
    info.frame_count = std::max<std::size_t>(frames, 1);
    return info;
}

Image decode_webp(const os::Blob& file)
{
    std::string data = file.read();
    if (read_features(data).has_animation != 0)
        data = first_frame(file);
    // Read again because `data` may now be a single frame, and the buffer must match what is
    // really decoded.
    const auto features = read_features(data);
    Image image{mode_of(features), static_cast<std::size_t>(features.width), static_cast<std::size_t>(features.height)};
    const auto decode_into = image.mode() == Mode::rgba ? WebPDecodeRGBAInto : WebPDecodeRGBInto;
    if (!decode_into(as_bytes(data), data.size(), image.row(0), image.bytes().size(),
                     static_cast<int>(image.row_bytes())))
        fail();
    return image;
}

std::string encode_webp(const Image& image, int quality)
{
    WebPConfig config;
    WebPPicture picture;
    WebPMemoryWriter writer;
    // Both initialisers return 0 if the headers and the linked library disagree on their interface
    // version.
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        throw ImageError("Die WebP-Bibliothek hat eine unpassende Version.");
    WebPMemoryWriterInit(&writer);
    // The owners release what libwebp allocates inside these local structs, also when an exception
    // leaves the function. The structs themselves stay on the stack.
    const std::unique_ptr<WebPPicture, decltype(&WebPPictureFree)> picture_owner{&picture, WebPPictureFree};
    const std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)> writer_owner{&writer,
                                                                                           WebPMemoryWriterClear};
    // libwebp takes 0 to 100. Other values make WebPEncode reject the configuration, which ends in
    // the last ImageError below.
    config.quality = static_cast<float>(quality);
    config.method = 4;
    config.thread_level = 1;
    config.low_memory = 1;
    picture.width = static_cast<int>(image.width());
    picture.height = static_cast<int>(image.height());
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const auto import_rgb = [&picture](const Image& rgb) {
        return WebPPictureImportRGB(&picture, rgb.row(0), static_cast<int>(rgb.row_bytes())) != 0;
    };
    // The picture holds its own copy, in YUV, so an RGB copy made for it ends before the encoding.
    const bool imported = image.mode() == Mode::rgb ? import_rgb(image) : import_rgb(to_rgb(image.clone()));
    if (!imported)
        throw ImageError("Das Bild kann nicht als WebP gespeichert werden.");
    const auto encode = [&] {
        // A failed attempt may have written some output already. Without this reset, the next
        // attempt would append to it.
        WebPMemoryWriterClear(&writer);
        WebPMemoryWriterInit(&writer);
        return WebPEncode(&config, &picture) != 0;
    };
    // The first partition holds the modes of every macroblock in at most 512 KiB, which a large and detailed
    // picture may exceed. It is then encoded again with the costliest modes left out, at last with one segment.
    bool encoded = encode();
    if (!encoded && picture.error_code == VP8_ENC_ERROR_PARTITION0_OVERFLOW) {
        config.partition_limit = 100;
        encoded = encode();
    }
    if (!encoded && picture.error_code == VP8_ENC_ERROR_PARTITION0_OVERFLOW) {
        config.segments = 1;
        encoded = encode();
    }
    if (!encoded)
        throw ImageError(fmt::format("Das Bild kann nicht als WebP gespeichert werden (Fehler {}).",
                                     static_cast<int>(picture.error_code)));
    // Copies the bytes into the string before writer_owner frees them.
    return {reinterpret_cast<const char*>(writer.mem), writer.size};
}

} // namespace tavrinox::imaging

/*
 * Walks the marker segments of a JPEG file to read its header, and decodes and encodes pixels
 * through libjpeg. Probing uses read_segments() alone and needs no libjpeg state. Decoding and
 * encoding run their libjpeg calls as steps of Session::guarded(), where an error jumps out of the
 * C code and then becomes an ImageError. Whatever owns memory, such as the image or the output
 * buffer, is therefore created outside those steps.
 */
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
// Uses the declarations of jpeglib.h, which needs <cstdio> before it.
#include <jerror.h>

#include "platform/imaging/byte_reader.h"
#include "platform/imaging/formats.h"
#include "platform/imaging/operations.h"
#include "platform/imaging/streams.h"

namespace tavrinox::imaging {

namespace {

using namespace std::string_view_literals;

// Each scan of a progressive file is a pass over the whole picture; encoders write about ten.
constexpr int max_scans = 100;

// Owns a libjpeg compressor or decompressor and turns its errors into exceptions.
template <typename State>
class Session {
public:
    Session()
    {
        // jpeg_std_error() fills in all handlers, so the two replacements must follow it. The
        // state now points into this object, which is why a session cannot be copied.
        state.err = jpeg_std_error(&errors_);
        state.client_data = this;
        errors_.error_exit = on_error;
        errors_.emit_message = on_message;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { jpeg_destroy(reinterpret_cast<j_common_ptr>(&state)); }

    // libjpeg leaves `step` by longjmp, so no object with a destructor may be alive in it.
    template <typename Step>
    void guarded(Step step)
    {
        // setjmp() gives 0 when called directly and 1 after the jump from on_error(). The
        // exception thus starts in this frame and never has to pass through libjpeg's C frames.
        // Each call sets the jump target anew, because the old one is invalid once its guarded()
        // has returned.
        if (setjmp(jump_) != 0)
            throw ImageError(std::string{"JPEG-Fehler: "} + message_.data());
        step();
    }

    State state{};

private:
    static void on_error(j_common_ptr common)
    {
        auto& self = *static_cast<Session*>(common->client_data);
        // The text must be stored before the jump, as guarded() reads it afterwards.
        common->err->format_message(common, self.message_.data());
        std::longjmp(self.jump_, 1);
    }

    // After these warnings libjpeg would make up the missing part of the picture.
    static void on_message(j_common_ptr common, int /*level*/)
    {
        // libjpeg sends warnings and trace messages here. The four codes below end the work like
        // an error; the rest are dropped without output.
        const int code = common->err->msg_code;
        if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC)
            on_error(common);
    }

    jpeg_error_mgr errors_{};
    std::jmp_buf jump_{};
    std::array<char, JMSG_LENGTH_MAX> message_{};
};

void limit_scans(j_common_ptr common)
{
    // libjpeg calls this monitor repeatedly while it works, so scan 101 stops the decoder in the
    // middle of a file. ERREXIT1 ends in on_error().
    if (reinterpret_cast<j_decompress_ptr>(common)->input_scan_number > max_scans)
        ERREXIT1(common, JERR_BAD_SCAN_SCRIPT, max_scans);
}

Mode mode_of(std::size_t components)
{
    // Shared by probing and decoding, so that both report the same mode and refuse the same files,
    // for instance those with two components.
    switch (components) {
    case 1:
        return Mode::grey8;
    case 3:
        return Mode::rgb;
    case 4:
        return Mode::cmyk;
    default:
        throw ImageError("JPEG-Fehler: Die Anzahl der Farbkanäle wird nicht unterstützt.");
    }
}

bool is_start_of_frame(std::uint8_t marker)
{
    // Within 0xC0 to 0xCF, the three excluded codes are not frame headers: 0xC4 and 0xCC introduce
    // coding tables, 0xC8 is reserved.
    return marker == 0xF7 || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC);
}

// Reads up to the frame header, and passes each segment before it to `on_segment(marker, reader, length)`.
template <typename OnSegment>
JpegHeader read_segments(const os::Blob& stream, OnSegment on_segment)
{
    ByteReader reader{stream, std::endian::big};
    if (reader.u16() != 0xFFD8)
        throw ImageError("JPEG-Fehler: Die Startmarke fehlt.");
    while (true) {
        std::uint8_t marker = reader.u8();
        // Stray bytes between segments are passed over. A file without a frame header ends the
        // loop through the reader's ImageError at its end.
        if (marker != 0xFF)
            continue;
        // A marker may be preceded by any number of 0xFF fill bytes.
        while (marker == 0xFF)
            marker = reader.u8();
        // These codes have no length field; reading one would take the following bytes for a
        // length.
        if (marker <= 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        // The stored length includes its own two bytes: 16 leaves 14. Values below 2 count as 2,
        // so the subtraction cannot wrap.
        const std::size_t length = std::max<std::size_t>(reader.u16(), 2) - 2;
        if (is_start_of_frame(marker)) {
            JpegHeader header;
            header.process = marker;
            header.precision = reader.u8();
            header.height = reader.u16();
            header.width = reader.u16();
            header.components = reader.u8();
            return header;
        }
        // Fixed before the callback runs, because the callback may read any part of the segment or
        // nothing.
        const std::uint64_t next_segment = reader.position() + length;
        on_segment(marker, reader, length);
        reader.seek(next_segment);
    }
}

// Collects the compressor's output.
struct Destination : jpeg_destination_mgr {
    explicit Destination(std::size_t expected_size)
        : jpeg_destination_mgr{nullptr, 0, on_start, on_full, on_end}
    {
        output.reserve(expected_size);
    }

    static void on_start(j_compress_ptr state)
    {
        auto& self = *static_cast<Destination*>(state->dest);
        self.next_output_byte = reinterpret_cast<JOCTET*>(self.buffer.data());
        self.free_in_buffer = self.buffer.size();
    }

    static boolean on_full(j_compress_ptr state)
    {
        // libjpeg calls this with the whole buffer full, whatever the counter says. Setting it to
        // 0 makes on_end() append all 16,384 bytes.
        state->dest->free_in_buffer = 0;
        on_end(state);
        on_start(state);
        return TRUE;
    }

    static void on_end(j_compress_ptr state)
    {
        auto& self = *static_cast<Destination*>(state->dest);
        // A C++ exception must not cross libjpeg's C frames, so a failed allocation is turned into
        // a libjpeg error.
        try {
            self.output.append(self.buffer.data(), self.buffer.size() - self.free_in_buffer);
            return;
        } catch (const std::bad_alloc&) { // NOLINT(bugprone-empty-catch): the jump must not start in a handler
        }
        ERREXIT1(state, JERR_OUT_OF_MEMORY, 0);
    }

    std::array<char, 16384> buffer{};
    std::string output;
};

} // namespace

JpegHeader read_jpeg_header(const os::Blob& stream)
{
    return read_segments(stream, [](std::uint8_t, ByteReader&, std::size_t) { });
}

ImageInfo probe_jpeg(const os::Blob& file)
{
    ImageInfo info;
    const JpegHeader header = read_segments(file, [&](std::uint8_t marker, ByteReader& reader, std::size_t length) {
        // The 12 bytes are the identifier (5), version (2), unit (1) and two densities (4). The
        // length is tested first so that a short segment is not read beyond its end.
        if (marker == JPEG_APP0 && length >= 12 && reader.bytes(5) == "JFIF\0"sv) {
            reader.skip(2);
            const std::uint8_t unit = reader.u8();
            if (unit == 1 || unit == 2) {
                // Unit 2 counts dots per centimetre: 118 becomes 299.72 dpi. Any unit but 1 and 2
                // leaves the resolution as it is.
                for (double& dpi : info.dpi)
                    dpi = reader.u16() * (unit == 2 ? 2.54 : 1.0);
            }
        } else if (marker == JPEG_APP0 + 1 && length >= 6 && reader.bytes(6) == "Exif\0\0"sv && info.tags.empty()) {
            // The block becomes a blob of its own, without the 6-byte identifier, so that
            // positions in it count from its own start. Once tags have been found, later Exif
            // segments are ignored.
            read_tag_directory(os::Blob{reader.bytes(length - 6)}, info);
        }
    });
    info.width = header.width;
    info.height = header.height;
    info.mode = mode_name(mode_of(header.components));
    return info;
}

Image decode_jpeg_stream(std::string_view stream, JpegColours colours)
{
    // Declared before the session, whose state points to it, and so outlives it.
    jpeg_progress_mgr progress{};
    progress.progress_monitor = limit_scans;
    Session<jpeg_decompress_struct> session;
    auto& state = session.state;
    session.guarded([&] {
        // Clears the state except for the error handler and client data, so the progress monitor
        // can be set only after it.
        jpeg_create_decompress(&state);
        state.progress = &progress;
        jpeg_mem_src(&state, reinterpret_cast<const unsigned char*>(stream.data()),
                     static_cast<unsigned long>(stream.size()));
        jpeg_read_header(&state, TRUE);
    });
    // Built between the two guarded steps: the header is known by now, and a jump would skip the
    // destructor of an image made inside a step.
    Image image{mode_of(static_cast<std::size_t>(state.num_components)), state.image_width, state.image_height};
    // Without an Adobe marker libjpeg may guess YCbCr; the caller's choice overrides that guess.
    // This has to happen after the header is read and before decompression starts.
    if (colours == JpegColours::rgb && image.mode() == Mode::rgb && !state.saw_Adobe_marker)
        state.jpeg_color_space = JCS_RGB;
    session.guarded([&] {
        jpeg_start_decompress(&state);
        // Rows go straight into the image. If the data runs out, libjpeg's end-of-file warning
        // reaches on_message() and ends the loop as an error.
        while (state.output_scanline < state.output_height) {
            JSAMPROW row = image.row(state.output_scanline);
            jpeg_read_scanlines(&state, &row, 1);
        }
    });
    // By Adobe's convention, which all writers follow, CMYK is stored inverted.
    if (image.mode() == Mode::cmyk)
        invert(image);
    return image;
}

Image decode_jpeg(const os::Blob& file)
{
    return decode_jpeg_stream(file.read(), JpegColours::usual);
}

std::string encode_jpeg(const Image& image, int quality)
{
    // The converted copy is RGB, so the recursion goes one level deep.
    if (image.mode() != Mode::grey8 && image.mode() != Mode::rgb)
        return encode_jpeg(to_rgb(image.clone()), quality);

    // Half a byte per pixel is only a first reservation, 6,000,000 bytes for 4000 x 3000; the
    // output grows if it needs more.
    Destination destination{image.pixel_count() / 2};
    Session<jpeg_compress_struct> session;
    auto& state = session.state;
    session.guarded([&] {
        jpeg_create_compress(&state);
        state.dest = &destination;
        state.image_width = static_cast<JDIMENSION>(image.width());
        state.image_height = static_cast<JDIMENSION>(image.height());
        state.input_components = static_cast<int>(channel_count(image.mode()));
        state.in_color_space = image.mode() == Mode::rgb ? JCS_RGB : JCS_GRAYSCALE;
        // Needs the input colour space and resets the quality, hence its place between the two.
        jpeg_set_defaults(&state);
        jpeg_set_quality(&state, quality, TRUE);
        jpeg_start_compress(&state, TRUE);
        while (state.next_scanline < state.image_height) {
            auto* row = const_cast<JSAMPROW>(image.row(state.next_scanline));
            jpeg_write_scanlines(&state, &row, 1);
        }
        // Hands the last, partly filled buffer to on_end(); the output is incomplete before this.
        jpeg_finish_compress(&state);
    });
    // A member is not moved on return by itself; without std::move the file would be copied.
    return std::move(destination.output);
}

} // namespace tavrinox::imaging

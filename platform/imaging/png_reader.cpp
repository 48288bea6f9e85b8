/*
 * Reads PNG files in two independent ways. probe_png() walks the chunks itself up to the image
 * data and collects the properties without decompressing a pixel, while decode_png() has
 * PngDecoder run libpng over the whole file. Both take the mode from mode_of(), but palette images
 * are handled apart. In the decoder, libpng pulls its input through on_read() and reports failures
 * through on_error(), which jumps back into guarded(), where they become exceptions.
 */
#include <csetjmp>
#include <cstdio>
#include <new>
#include <vector>

#include <png.h>

#include "platform/imaging/byte_reader.h"
#include "platform/imaging/formats.h"

namespace tavrinox::imaging {

namespace {

// The mode after decoding, not the stored layout: grey of 2 or 4 bits counts as grey8, and 16 bits
// survive only in grey without alpha. A palette type falls to the default.
Mode mode_of(int colour_type, int bit_depth)
{
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
        if (bit_depth == 1)
            return Mode::bilevel;
        return bit_depth == 16 ? Mode::grey16 : Mode::grey8;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return Mode::grey_alpha;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return Mode::rgba;
    default:
        return Mode::rgb;
    }
}

class PngDecoder {
public:
    explicit PngDecoder(std::string_view data)
        : unread_(data)
        , png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, [](png_structp, png_const_charp) { }))
        , info_(png_create_info_struct(png_))
    {
    }
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;
    ~PngDecoder() { png_destroy_read_struct(&png_, &info_, nullptr); }

    Image decode()
    {
        // png_create_info_struct() returns null when given null, so this one test covers both
        // allocations.
        if (!info_)
            throw std::bad_alloc();
        guarded([&] {
            png_set_read_fn(png_, this, on_read);
            // Texts and colour profiles are of no use here, and may be compressed to explode.
            png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
            // Every chunk's CRC is checked, and it covers the compressed image data, so zlib's second checksum over
            // the inflated rows finds nothing new and costs a twentieth of the decoding time.
            png_set_option(png_, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
            png_read_info(png_, info_);
        });
        const bool indexed = png_get_color_type(png_, info_) == PNG_COLOR_TYPE_PALETTE;
        const Mode mode = mode_of(png_get_color_type(png_, info_), png_get_bit_depth(png_, info_));
        // Built between the two guarded steps, so that no jump passes over its construction and it
        // is destroyed normally if the second step throws. For a palette image it holds indices,
        // one byte each, until the palette is applied.
        Image image{indexed ? Mode::grey8 : mode, png_get_image_width(png_, info_), png_get_image_height(png_, info_)};
        guarded([&] { read_pixels(image, indexed); });
        if (indexed)
            return expand_palette(image, palette());
        return image;
    }

private:
    // libpng leaves `step` by longjmp, so no object with a destructor may be alive in it.
    template <typename Step>
    void guarded(Step step)
    {
        // setjmp() returns 0 when called and 1 after on_error() has jumped here. Throwing from
        // here keeps the exception out of libpng's C frames. Each step sets the jump target anew,
        // as the former one ended with its guarded() call.
        if (setjmp(png_jmpbuf(png_)) != 0)
            throw ImageError(std::string{"Die PNG-Datei ist beschädigt: "} + message_.data());
        step();
    }

    void read_pixels(Image& image, bool indexed)
    {
        // Indices are only unpacked to a byte each, since scaling would change which entry they
        // name. Small grey is scaled to the full range, so 1 of 2 bits becomes 85. PNG stores
        // 16-bit samples with the high byte first, hence the swap.
        if (indexed)
            png_set_packing(png_);
        else if (png_get_bit_depth(png_, info_) < 8)
            png_set_expand_gray_1_2_4_to_8(png_);
        else if (image.mode() == Mode::grey16)
            png_set_swap(png_);
        else
            png_set_strip_16(png_);
        const int passes = png_set_interlace_handling(png_);
        // Must come after the transformations are set, so that the row length below takes them
        // into account.
        png_read_update_info(png_, info_);
        // libpng writes rows straight into the image, so a different length must stop here before
        // it overruns them.
        if (png_get_rowbytes(png_, info_) != image.row_bytes())
            png_error(png_, "unexpected row length");
        // An interlaced file takes several passes, each filling in more pixels of the same rows,
        // so the rows must keep their contents in between.
        for (int pass = 0; pass < passes; ++pass) {
            for (std::size_t y = 0; y < image.height(); ++y)
                png_read_row(png_, image.row(y), nullptr);
        }
    }

    std::vector<Colour> palette() const
    {
        // libpng keeps ownership of the entries, so they are copied. Without a palette both
        // variables stay as set here, and the result is empty.
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png_, info_, &entries, &count);
        std::vector<Colour> result;
        for (const png_color& entry : std::span{entries, static_cast<std::size_t>(count)})
            result.push_back({entry.red, entry.green, entry.blue});
        return result;
    }

    // libpng requires that an error handler does not return. The message is copied first, cut to
    // fit if need be, because guarded() reads it after the jump.
    static void on_error(png_structp png, png_const_charp message)
    {
        auto& self = *static_cast<PngDecoder*>(png_get_error_ptr(png));
        std::snprintf(self.message_.data(), self.message_.size(), "%s", message);
        png_longjmp(png, 1);
    }

    static void on_read(png_structp png, png_bytep target, std::size_t count)
    {
        auto& self = *static_cast<PngDecoder*>(png_get_io_ptr(png));
        // libpng expects exactly `count` bytes, so a short rest is an error and not a partial
        // read.
        if (count > self.unread_.size())
            png_error(png, "truncated");
        self.unread_.remove_prefix(self.unread_.copy(reinterpret_cast<char*>(target), count));
    }

    std::string_view unread_;
    // A fixed array, so that noting an error allocates nothing. It stands before png_ because
    // members are initialised in this order and the handler is registered while png_ is made.
    std::array<char, 200> message_{};
    png_structp png_;
    png_infop info_;
};

} // namespace

ImageInfo probe_png(const os::Blob& file)
{
    ByteReader reader{file, std::endian::big};
    reader.seek(8);
    ImageInfo info;
    while (true) {
        const std::uint32_t length = reader.u32();
        const std::string type = reader.bytes(4);
        // Counted from behind the type, with 4 bytes for the CRC. The first chunk's data starts at
        // 16 and is 13 long, so the next chunk is at 33. Seeking there makes it irrelevant how
        // much of a chunk was read.
        const std::uint64_t next_chunk = reader.position() + length + 4;
        // Chunks behind the first image data are not looked at.
        if (type == "IDAT")
            return info;
        if (type == "IHDR") {
            info.width = reader.u32();
            info.height = reader.u32();
            const int bit_depth = reader.u8();
            const int colour_type = reader.u8();
            info.mode = colour_type == PNG_COLOR_TYPE_PALETTE ? "P" : mode_name(mode_of(colour_type, bit_depth));
        } else if (type == "pHYs") {
            // Pixels per metre become pixels per inch: 2835 * 0.0254 is about 72. With an unknown
            // unit the numbers give only the pixel's proportions, so dpi is left alone.
            const double horizontal = reader.u32();
            const double vertical = reader.u32();
            if (reader.u8() == PNG_RESOLUTION_METER)
                info.dpi = {horizontal * 0.0254, vertical * 0.0254};
        } else if (type == "acTL") {
            info.frame_count = reader.u32();
        } else if (type == "eXIf") {
            read_tag_directory(os::Blob{reader.bytes(length)}, info);
        }
        reader.seek(next_chunk);
    }
}

Image decode_png(const os::Blob& file)
{
    // The decoder only views this string, so it must outlive the decoder.
    const std::string data = file.read();
    return PngDecoder{data}.decode();
}

} // namespace tavrinox::imaging

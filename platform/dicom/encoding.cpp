/*
 * Converts byte order and applies raw deflate in both directions. Compression and decompression
 * share pump(), which drives zlib through a fixed buffer and hands over the output piece by piece.
 * Inflating runs it twice over the same input, first to measure and then to fill a buffer of the
 * measured size.
 */
#include "platform/dicom/encoding.h"

#include "platform/dicom/pixels.h"
#include "platform/imaging/image.h"

#define ZLIB_CONST
#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include <zlib.h>

namespace tavrinox::dicom {

namespace {

// Runs `step` until the stream ends or `consume`, which is passed each piece of output, returns false.
template <typename Consume>
void pump(z_stream& stream, int (*step)(z_streamp, int), std::string_view input, Consume consume)
{
    if (input.size() > max_decoded_bytes)
        throw imaging::ImageError("Der DICOM-Datensatz ist zu groß.");
    stream.next_in = reinterpret_cast<const Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    std::array<char, 65536> piece{};
    for (int status = Z_OK; status != Z_STREAM_END;) {
        stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_out = piece.size();
        // The whole input is there from the start, so deflate may be told to finish at once.
        status = step(&stream, step == deflate ? Z_FINISH : Z_NO_FLUSH);
        // Truncated input ends up here too: inflate reports Z_BUF_ERROR once it can make no
        // progress.
        if (status != Z_OK && status != Z_STREAM_END)
            throw imaging::ImageError("Der komprimierte DICOM-Datensatz ist beschädigt.");
        if (!consume(std::string_view{piece.data(), piece.size() - stream.avail_out}))
            return;
    }
}

} // namespace

std::size_t word_size(std::string_view vr)
{
    if (is_one_of(vr, "AT OW SS US"))
        return 2;
    if (is_one_of(vr, "FL OF OL SL UL"))
        return 4;
    return is_one_of(vr, "FD OD OV SV UV") ? 8 : 1;
}

void swap_words(std::span<char> bytes, std::size_t word_size)
{
    // With a word size of 2, the bytes 01 02 03 04 become 02 01 04 03; an incomplete word at the
    // end stays as it is.
    for (; word_size > 1 && bytes.size() >= word_size; bytes = bytes.subspan(word_size))
        std::ranges::reverse(bytes.first(word_size));
}

std::string little_endian(std::uint64_t value, std::size_t size)
{
    std::string bytes;
    for (; bytes.size() < size; value >>= 8)
        bytes += static_cast<char>(value);
    return bytes;
}

std::string deflate_data_set(std::string_view bytes)
{
    z_stream stream{};
    // Negative window bits select raw deflate, without the zlib header and checksum.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    const std::unique_ptr<z_stream, decltype(&deflateEnd)> owner{&stream, deflateEnd};
    std::string result;
    pump(stream, deflate, bytes, [&](std::string_view piece) {
        result += piece;
        return true;
    });
    // Pads to an even length with a NUL: 7 bytes become 8.
    result.resize(result.size() + result.size() % 2);
    return result;
}

os::Blob inflate_data_set(std::string_view bytes, std::uint64_t max_size)
{
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        throw std::bad_alloc();
    const std::unique_ptr<z_stream, decltype(&inflateEnd)> owner{&stream, inflateEnd};

    // Measuring first refuses a bomb at no cost in memory, and spares a volume the copies of a growing buffer.
    std::uint64_t size = 0;
    pump(stream, inflate, bytes, [&](std::string_view piece) {
        size += piece.size();
        // The limit does not apply once `max_size` is passed, as the excess is cut anyway. With a
        // `max_size` of 100000, two full pieces make 131072, measuring stops, and the size becomes
        // 100000.
        if (size > max_decoded_bytes && size <= max_size)
            throw imaging::ImageError("Der DICOM-Datensatz ist zu groß.");
        return size < max_size;
    });
    size = std::min(size, max_size);
    // Rewinds the decompressor for the second run; pump() sets the input anew.
    inflateReset(&stream);
    // Members are destroyed in reverse order, so the bytes are freed before their lease ends.
    struct Leased {
        MemoryBudget::Lease lease;
        std::string bytes;
    };
    auto result = std::make_shared<Leased>();
    result->lease = imaging::lease_for_decoding(size);
    result->bytes.reserve(size);
    pump(stream, inflate, bytes, [&](std::string_view piece) {
        result->bytes += piece.substr(0, size - result->bytes.size());
        return result->bytes.size() < size;
    });
    // The pointer refers to the bytes but shares ownership of the whole struct, which keeps the
    // lease as long as the blob's data.
    return os::Blob(std::shared_ptr<const std::string>(result, &result->bytes));
}

} // namespace tavrinox::dicom

// libpng compresses on one core with one setting for the whole picture. Here the picture is cut into bands that are
// filtered and deflated side by side, each in the way that suits it, and then joined into one zlib stream. Bands
// without repetitions but runs, such as noise, go to our own run coder, and only the others to zlib's search.

#include <fmt/format.h>

#include "platform/imaging/formats.h"
#include "platform/imaging/run_deflate.h"
#include "platform/threads/parallel_for.h"

#define ZLIB_CONST
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <zlib.h>

namespace tavrinox::imaging {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Small enough that a grey view of 400 x 400 pixels is spread over several cores, which halves its time at the same
// file size.
constexpr std::size_t band_bytes = std::size_t{48} * 1024;

enum class Filter : std::uint8_t { none, sub, up, average, paeth };

// The rows of an image as the file stores them before filtering.
class StoredRows {
public:
    explicit StoredRows(const Image& image)
        : image_(image)
        , size_(image.mode() == Mode::bilevel ? (image.width() + 7) / 8 : image.row_bytes())
        , buffers_{std::vector<std::uint8_t>(size_), std::vector<std::uint8_t>(size_)}
    {
    }

    std::size_t size() const { return size_; }

    // Writes the filter's code and the filtered row `y` to `to`.
    void filter(Filter filter, std::size_t y, std::uint8_t* to)
    {
        if (y == 0)
            std::ranges::fill(buffers_[0], 0);
        const std::uint8_t* above = y == 0 ? buffers_[0].data() : pack(y - 1, buffers_[0]);
        const std::uint8_t* row = pack(y, buffers_[1]);
        *to++ = static_cast<std::uint8_t>(filter);
        switch (filter) {
        case Filter::none:
            return subtract(row, above, to, [](int, int, int) { return 0; });
        case Filter::sub:
            return subtract(row, above, to, [](int left, int, int) { return left; });
        case Filter::up:
            return subtract(row, above, to, [](int, int up, int) { return up; });
        case Filter::average:
            return subtract(row, above, to, [](int left, int up, int) { return (left + up) / 2; });
        case Filter::paeth:
            return subtract(row, above, to, [](int left, int up, int corner) {
                const int from_left = std::abs(up - corner);
                const int from_up = std::abs(left - corner);
                const int from_corner = std::abs(left + up - 2 * corner);
                const int other = from_up <= from_corner ? up : corner;
                return from_left <= std::min(from_up, from_corner) ? left : other;
            });
        }
    }

private:
    const std::uint8_t* pack(std::size_t y, std::vector<std::uint8_t>& buffer) const
    {
        const std::uint8_t* row = image_.row(y);
        if (image_.mode() == Mode::bilevel) {
            buffer = pack_bits({row, image_.width()});
        } else if (image_.mode() == Mode::grey16) {
            for (std::size_t i = 0; i < size_; ++i)
                buffer[i] = row[i ^ 1];
        } else {
            return row;
        }
        return buffer.data();
    }

    template <typename Predict>
    void subtract(const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* to, Predict predict) const
    {
        const std::size_t step = bytes_per_pixel(image_.mode());
        const std::size_t size = size_;
        for (std::size_t i = 0; i < step; ++i)
            to[i] = static_cast<std::uint8_t>(row[i] - predict(0, above[i], 0));
        for (std::size_t i = step; i < size; ++i)
            to[i] = static_cast<std::uint8_t>(row[i] - predict(row[i - step], above[i], above[i - step]));
    }

    const Image& image_;
    std::size_t size_;
    std::array<std::vector<std::uint8_t>, 2> buffers_;
};

// The filter that leaves the smallest differences in a sample of the rows.
Filter choose_filter(StoredRows& rows, std::size_t first, std::size_t count)
{
    std::vector<std::uint8_t> filtered(rows.size() + 1);
    const auto cost = [&](Filter filter) {
        std::uint64_t sum = 0;
        for (std::size_t y = first + std::min<std::size_t>(count / 2, 8); y < first + count; y += 16) {
            rows.filter(filter, y, filtered.data());
            for (const std::uint8_t difference : Bytes{filtered}.subspan(1))
                sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(difference)));
        }
        return sum;
    };
    const std::array costs{cost(Filter::none), cost(Filter::sub), cost(Filter::up), cost(Filter::average),
                           cost(Filter::paeth)};
    return static_cast<Filter>(std::ranges::min_element(costs) - costs.begin());
}

// zlib with the strategy Z_FILTERED, reset for each use. Setting one up takes a quarter of a megabyte of fresh
// memory, slower to touch than compressing a band of a slice, so idle ones are kept.
//
// The search is bounded: at zlib's best level it follows up to 4,096 earlier places with the same three bytes, and in
// pictures of few values, such as a slice windowed wide enough that its noise is less than a grey level, almost every
// place has thousands. A slice then took up to five times Pillow's time. Following 32 of them, and looking further
// only for matches shorter than 32 bytes, costs a tenth of that and keeps files within 10 % of Pillow's.
class Searcher {
public:
    Searcher()
    {
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_FILTERED) != Z_OK)
            throw std::bad_alloc();
    }
    ~Searcher() { deflateEnd(&stream_); }
    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;

    // Raw deflate blocks, appended.
    void compress(Bytes data, DeflateEnd end, std::string& out)
    {
        const std::size_t start = out.size();
        out.resize(start + data.size() + data.size() / 8 + 64);
        deflateReset(&stream_);
        // After the reset, which restores the level's limits.
        deflateTune(&stream_, good_match, lazy_match, longest_match, chain);
        stream_.next_in = data.data();
        stream_.avail_in = static_cast<uInt>(data.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data() + start);
        stream_.avail_out = static_cast<uInt>(out.size() - start);
        deflate(&stream_, end == DeflateEnd::finish ? Z_FINISH : Z_SYNC_FLUSH);
        if (stream_.avail_out == 0)
            throw ImageError("Das Bild konnte nicht komprimiert werden.");
        out.resize(out.size() - stream_.avail_out);
    }

private:
    static constexpr int good_match = 8;
    static constexpr int lazy_match = 32;
    static constexpr int longest_match = 258;
    static constexpr int chain = 32;

    z_stream stream_{};
};

// Keeps as many idle searchers as there are cores. Thread-safe.
class SearcherPool {
public:
    using Lease = std::unique_ptr<Searcher, std::function<void(Searcher*)>>;

    Lease take()
    {
        std::unique_ptr<Searcher> searcher;
        {
            const std::scoped_lock lock(mutex_);
            if (!idle_.empty()) {
                searcher = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!searcher)
            searcher = std::make_unique<Searcher>();
        return {searcher.release(), [this](Searcher* returned) { give(std::unique_ptr<Searcher>(returned)); }};
    }

private:
    void give(std::unique_ptr<Searcher> searcher)
    {
        const std::scoped_lock lock(mutex_);
        if (idle_.size() < core_count())
            idle_.push_back(std::move(searcher));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Searcher>> idle_;
};

enum class Strategy {
    // Literals and runs of one byte.
    runs,
    // Also repetitions of longer strings, found by zlib's search.
    search,
};

std::string deflated(Bytes data, Strategy strategy, DeflateEnd end)
{
    std::string out;
    if (strategy == Strategy::runs) {
        deflate_runs(data, end, out);
    } else {
        static SearcherPool searchers;
        searchers.take()->compress(data, end, out);
    }
    return out;
}

// Searching for repetitions is slow and finds none in sensor noise, but pays for drawings and for grey stored as RGB.
// Grey where most differences are not zero is noise all over, in which a search never gained here, so it is spared
// the trial.
Strategy choose_strategy(Bytes filtered, Mode mode)
{
    const std::size_t size = std::min<std::size_t>(filtered.size(), 6144);
    const Bytes sample = filtered.subspan((filtered.size() - size) / 2, size);
    if (mode == Mode::grey8 && static_cast<std::size_t>(std::ranges::count(sample, 0)) * 2 < size)
        return Strategy::runs;
    const std::size_t with_runs = deflated(sample, Strategy::runs, DeflateEnd::finish).size();
    const std::size_t with_search = deflated(sample, Strategy::search, DeflateEnd::finish).size();
    return with_search * 100 < with_runs * 95 ? Strategy::search : Strategy::runs;
}

struct Band {
    std::string deflated;
    std::size_t filtered_size = 0;
    uLong checksum = 0;
};

Band compress_band(const Image& image, std::size_t first, std::size_t count)
{
    StoredRows rows{image};
    const Filter filter = image.mode() == Mode::bilevel ? Filter::none : choose_filter(rows, first, count);
    std::vector<std::uint8_t> filtered(count * (rows.size() + 1));
    for (std::size_t i = 0; i < count; ++i)
        rows.filter(filter, first + i, &filtered[i * (rows.size() + 1)]);
    const DeflateEnd end = first + count == image.height() ? DeflateEnd::finish : DeflateEnd::flush;
    return {deflated(filtered, choose_strategy(filtered, image.mode()), end), filtered.size(),
            adler32_z(1, filtered.data(), filtered.size())};
}

std::string big_endian(std::uint64_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

void append_chunk(std::string& file, std::string_view type, std::string_view data)
{
    file += big_endian(data.size());
    const std::size_t start = file.size();
    file.append(type).append(data);
    file += big_endian(crc32_z(0, reinterpret_cast<const Bytef*>(&file[start]), file.size() - start));
}

std::string depth_and_colour_type(Mode mode)
{
    switch (mode) {
    case Mode::bilevel:
        return {1, 0};
    case Mode::grey8:
        return {8, 0};
    case Mode::grey16:
        return {16, 0};
    case Mode::grey_alpha:
        return {8, 4};
    case Mode::rgb:
        return {8, 2};
    case Mode::rgba:
        return {8, 6};
    default:
        throw ImageError(fmt::format("Ein Bild im Modus {} kann nicht als PNG gespeichert werden.", mode_name(mode)));
    }
}

} // namespace

std::string encode_png(const Image& image)
{
    std::string file = "\x89PNG\r\n\x1A\n";
    append_chunk(file, "IHDR",
                 big_endian(image.width()) + big_endian(image.height()) + depth_and_colour_type(image.mode())
                     + std::string(3, '\0'));

    const std::size_t band_rows = std::max<std::size_t>(band_bytes / image.row_bytes(), 1);
    std::vector<Band> bands((image.height() + band_rows - 1) / band_rows);
    parallel_for(bands.size(), [&](std::size_t index) {
        const std::size_t first = index * band_rows;
        bands[index] = compress_band(image, first, std::min(band_rows, image.height() - first));
    });

    uLong checksum = 1;
    std::size_t file_size = 64;
    for (const Band& band : bands) {
        checksum = adler32_combine(checksum, band.checksum, static_cast<z_off_t>(band.filtered_size));
        file_size += band.deflated.size() + 12;
    }
    bands.front().deflated.insert(0, "\x78\xDA");
    bands.back().deflated += big_endian(checksum);
    file.reserve(file_size);
    for (const Band& band : bands)
        append_chunk(file, "IDAT", band.deflated);
    append_chunk(file, "IEND", "");
    return file;
}

} // namespace tavrinox::imaging

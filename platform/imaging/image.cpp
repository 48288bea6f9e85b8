/*
 * Describes pixel layouts from one table, allocates zeroed pixel memory and charges large buffers
 * to a process-wide memory budget. An Image checks its size, takes its lease and only then
 * allocates. The budget is built at its first use, so a configured size has to be set before that.
 */
#include "platform/imaging/image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "platform/os/environment.h"

namespace tavrinox::imaging {

namespace {

struct ModeTraits {
    std::string_view name;
    std::size_t channels;
    std::size_t bytes_per_sample;
};

const ModeTraits& traits(Mode mode)
{
    // In the order of the enumeration.
    static constexpr std::array<ModeTraits, 9> table{{
        {"1", 1, 1},
        {"L", 1, 1},
        {"I;16", 1, 2},
        {"I", 1, 4},
        {"F", 1, 4},
        {"LA", 2, 1},
        {"RGB", 3, 1},
        {"RGBA", 4, 1},
        {"CMYK", 4, 1},
    }};
    // The enumerator's value is the index, so a new mode needs its row at the same position here.
    return table[static_cast<std::size_t>(mode)];
}

} // namespace

std::size_t channel_count(Mode mode)
{
    return traits(mode).channels;
}

std::size_t bytes_per_pixel(Mode mode)
{
    return traits(mode).channels * traits(mode).bytes_per_sample;
}

bool is_deep(Mode mode)
{
    return traits(mode).bytes_per_sample > 1;
}

std::string_view mode_name(Mode mode)
{
    return traits(mode).name;
}

void check_size(std::size_t width, std::size_t height)
{
    // Dividing avoids an overflow of width * height, and the zero tests come first to protect the
    // division. With a height of 20,000 the limit is 9,000: that width passes, 9,001 throws.
    if (width == 0 || height == 0 || width > max_pixels / height)
        throw ImageError(fmt::format("Unzulässige Bildgröße: {} x {}", width, height));
}

namespace {

std::atomic<std::uint64_t> configured_budget_bytes{0};

} // namespace

MemoryBudget& decoding_budget()
{
    // Initialised once, even when several threads arrive together; later changes of the configured
    // value are not seen.
    static MemoryBudget budget(configured_budget_bytes != 0
                                   ? configured_budget_bytes.load()
                                   : std::max(os::physical_memory() / 16, std::uint64_t{1} << 30),
                               std::chrono::seconds(20));
    return budget;
}

void configure_decoding_budget(std::uint64_t bytes)
{
    configured_budget_bytes = bytes;
}

MemoryBudget::Lease lease_for_decoding(std::uint64_t bytes)
{
    constexpr std::uint64_t least_leased_bytes = std::uint64_t{8} << 20;
    // The limit is 8,388,608 bytes: an RGB image of 1600 x 1200 (5,760,000) gets an empty lease,
    // one of 2000 x 1500 (9,000,000) reserves.
    return bytes < least_leased_bytes ? MemoryBudget::Lease() : decoding_budget().reserve(bytes);
}

os::Blob keep_in_decoding_budget(std::string bytes)
{
    // The bytes are freed before their lease ends.
    struct Kept {
        MemoryBudget::Lease lease;
        std::string bytes;
    };
    auto kept = std::make_shared<Kept>();
    kept->lease = decoding_budget().keep(bytes.size());
    kept->bytes = std::move(bytes);
    // The pointer shows the string but shares ownership of the whole Kept, lease included.
    return os::Blob(std::shared_ptr<const std::string>(kept, &kept->bytes));
}

Image::Image(Mode mode, std::size_t width, std::size_t height)
    : mode_(mode)
    , width_(width)
    , height_(height)
{
    check_size(width, height);
    lease_ = lease_for_decoding(std::uint64_t{height} * row_bytes());
    // calloc leaves fresh pages untouched, so a damaged file costs only the rows that it really holds.
    data_.reset(static_cast<std::uint8_t*>(std::calloc(height, row_bytes())));
    if (!data_)
        throw std::bad_alloc();
}

Image Image::clone() const
{
    Image copy{mode_, width_, height_};
    std::ranges::copy(bytes(), copy.bytes().begin());
    return copy;
}

} // namespace tavrinox::imaging

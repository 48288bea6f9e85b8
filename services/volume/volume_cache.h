// Decoded 3-D volumes and the cache that keeps the few that are being viewed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/image_result.h"
#include "platform/dicom/data_set.h"
#include "platform/dicom/pixels.h"
#include "platform/text/json.h"
#include "platform/threads/semaphore.h"

namespace tavrinox {

// How the file that a volume came from was encoded.
struct DicomFormatInfo {
    std::string transfer_syntax_uid{};
    std::string transfer_syntax_name{};
    bool is_compressed = false;
    // Nothing when the file names no transfer syntax.
    std::optional<bool> is_little_endian{};
    std::optional<bool> is_implicit_vr{};
    std::int64_t bits_allocated = 0;
    std::int64_t bits_stored = 0;
    std::int64_t high_bit = 0;
    std::int64_t pixel_representation = 0;
    std::string photometric_interpretation{};
    std::int64_t samples_per_pixel = 1;
    std::int64_t number_of_frames = 0;
};

// One multi-frame grey image in memory, indexed [frame][row][column] in its stored sample type: never rescaled,
// but inverted for MONOCHROME1. Never changed after loading, so any number of threads read it at once.
class DicomVolume {
public:
    // Uninitialised samples. Throws std::bad_alloc.
    DicomVolume(std::size_t frames, std::size_t rows, std::size_t cols, dicom::SampleType sample_type);

    std::size_t frames = 0;
    std::size_t rows = 0;
    std::size_t cols = 0;
    dicom::SampleType sample_type{};
    double slope = 1.0;
    double intercept = 0.0;
    // Millimetres between rows, between columns and between frames.
    std::array<double, 3> spacing{0.2, 0.2, 0.2};
    double window_center = 1900.0;
    double window_width = 3200.0;
    std::int64_t default_black_level = 600;
    DicomFormatInfo dicom_format{};
    std::string photometric_interpretation{};

    // "uint8", "int8", "uint16", "int16", "uint32" or "int32".
    std::string dtype() const;
    std::size_t size_bytes() const { return frames * rows * cols * bytes_per_sample(); }
    std::size_t bytes_per_sample() const;
    std::size_t frame_samples() const { return rows * cols; }

    std::span<std::byte> bytes() { return {samples_.get(), size_bytes()}; }
    std::span<const std::byte> bytes() const { return {samples_.get(), size_bytes()}; }

    // Calls `visitor` with a pointer to the first sample, typed as stored.
    template <typename Visitor>
    decltype(auto) visit(Visitor&& visitor) const
    {
        return dicom::visit_sample_type(
            sample_type, [&](auto zero) { return visitor(reinterpret_cast<const decltype(zero)*>(samples_.get())); });
    }

private:
    struct Free {
        void operator()(std::byte* data) const;
    };
    std::unique_ptr<std::byte, Free> samples_;
};

using VolumePtr = std::shared_ptr<const DicomVolume>;

// Decodes the DICOM file in `result.stream`, all frames at once on all cores. Refuses colour data and values that
// cannot be read with DataError; a damaged or undecodable file fails with imaging::ImageError.
VolumePtr load_dicom_volume_from_result(const ImageResult& result);

// Row, column and frame spacing in millimetres, wherever in the data set they stand; 0.2 for what is missing.
std::array<double, 3> get_spacing(const dicom::DataSet& data);

// The first value as a number, else `fallback`.
double safe_float(const std::optional<dicom::Value>& value, double fallback);

// The bytes that the cache charges for a volume; 0 for none.
std::size_t estimate_volume_size(const DicomVolume* volume);

// The first 12 hexadecimal digits of the SHA-256 of a key.
std::string short_cache_key(std::string_view key);

// Keeps the most recently used decoded volumes in memory, bounded by count, age and memory. Thread-safe.
class VolumeCache {
public:
    // Wall-clock seconds since the epoch.
    using Clock = std::function<double()>;
    using Loader = std::function<VolumePtr()>;

    // `max_parallel_loads` bounds how many different volumes are decoded at once.
    explicit VolumeCache(std::size_t max_items = 3, std::int64_t ttl_seconds = 600, std::int64_t max_memory_mb = 1024,
                         std::size_t max_parallel_loads = 2, Clock clock = {});

    // Concurrent misses for one key share a single call of `load`, and its error. The result stays valid after it
    // has been evicted; a volume that does not fit is returned without being kept. An entry lives `ttl_seconds`
    // from the start of the call that loaded it, however often it is used.
    VolumePtr get(const std::string& key, const Loader& load);

    // Returns how many entries were removed, expired ones included. A load that is under way when everything is
    // cleared keeps nothing, and later calls do not wait for it: the file it reads may have been exchanged.
    std::size_t clear();
    std::size_t clear(const std::string& key);

    // {count, max_items, ttl_seconds, max_memory_mb, total_bytes, total_mb, items}, most recently used first.
    Json status();

private:
    struct Entry {
        VolumePtr volume;
        double created = 0;
        double expires = 0;
        double last_access = 0;
        std::size_t size_bytes = 0;
        std::int64_t hits = 0;
    };
    struct Load;

    VolumePtr load_and_store(const std::string& key, const Loader& load, double now, std::promise<VolumePtr>& promise,
                             const std::shared_ptr<Load>& registration);
    // The four below run with `mutex_` held.
    void remove_expired_locked(double now);
    void cleanup_locked();
    void evict_lru_locked();
    std::size_t total_size_locked() const;

    const std::size_t max_items_;
    const std::int64_t ttl_seconds_;
    const std::int64_t max_memory_bytes_;
    const Clock clock_;
    Semaphore load_slots_;

    std::mutex mutex_;
    // In the order in which the keys were first stored.
    std::vector<std::pair<std::string, Entry>> items_;
    std::map<std::string, std::shared_ptr<Load>> loading_;
};

// The current wall-clock time in seconds.
double wall_clock_seconds();

} // namespace tavrinox

/*
 * Decodes DICOM files into sample arrays and keeps loaded volumes in memory, bounded by age,
 * number and total bytes. get() returns a stored volume, waits for a running load of the same key,
 * or registers a load and runs it through load_and_store(). mutex_ guards items_ and loading_ but
 * is not held while a loader runs or a caller waits, so a slow decode does not hold up hits on
 * other keys; load_slots_ limits parallel loads. Methods ending in _locked expect mutex_ to be
 * held. Volumes are shared pointers, so evicting one does not take it from a caller still using
 * it.
 */
#include "services/volume/volume_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <new>
#include <numeric>
#include <type_traits>

#include "platform/crypto/digest.h"
#include "platform/dicom/file.h"
#include "platform/dicom/uids.h"
#include "platform/errors.h"
#include "platform/os/memory.h"
#include "platform/text/strings.h"

namespace tavrinox {

namespace {

// Half-way cases go to the even digit, as the exact binary value decides.
double round2(double value)
{
    // 0.125 is exact in binary and gives 0.12; 2.675 is stored slightly below its decimal value
    // and gives 2.67.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::strtod(text, nullptr);
}

double megabytes(std::int64_t bytes)
{
    return round2(static_cast<double>(bytes) / 1024.0 / 1024.0);
}

// M - v for the largest sample M, saturated where a signed type cannot hold it.
template <typename Sample>
void invert_monochrome1(Sample* samples, std::size_t count)
{
    if (count == 0)
        return;
    // One maximum for the whole volume, not one per frame, so that equal samples in different
    // frames stay equal after the inversion.
    const Sample largest = *std::max_element(samples, samples + count);
    using Wide = std::int64_t;
    for (std::size_t i = 0; i < count; ++i) {
        // Computed in 64 bits because the difference can leave the sample type. For int16 with a
        // maximum of 3000, the sample -30000 gives 33000, which is stored as 32767. The result is
        // never negative, so only the upper end needs a limit.
        const Wide inverted = Wide{largest} - Wide{samples[i]};
        samples[i] = static_cast<Sample>(std::min<Wide>(inverted, std::numeric_limits<Sample>::max()));
    }
}

DicomFormatInfo format_info(const dicom::File& file, std::size_t frames)
{
    DicomFormatInfo info;
    const std::string syntax = file.transfer_syntax();
    info.transfer_syntax_uid = syntax;
    // Without a transfer syntax these four members keep their defaults instead of being derived
    // from an empty text.
    if (!syntax.empty()) {
        info.transfer_syntax_name = dicom::transfer_syntax_name(syntax);
        info.is_compressed = dicom::is_compressed(syntax);
        info.is_little_endian = syntax != dicom::uid::explicit_vr_big_endian;
        info.is_implicit_vr = syntax == dicom::uid::implicit_vr_little_endian;
    }
    const dicom::DataSet& data = file.data;
    info.bits_allocated = data.integer(dicom::tag::BitsAllocated, 0);
    info.bits_stored = data.integer(dicom::tag::BitsStored, 0);
    info.high_bit = data.integer(dicom::tag::HighBit, 0);
    info.pixel_representation = data.integer(dicom::tag::PixelRepresentation, 0);
    info.photometric_interpretation = data.text(dicom::tag::PhotometricInterpretation);
    info.samples_per_pixel = data.integer(dicom::tag::SamplesPerPixel, 0);
    if (info.samples_per_pixel == 0)
        info.samples_per_pixel = 1;
    info.number_of_frames = data.integer(dicom::tag::NumberOfFrames, 0);
    // A missing or zero frame count is replaced by the number of frames in the decoded layout.
    if (info.number_of_frames == 0)
        info.number_of_frames = static_cast<std::int64_t>(frames);
    return info;
}

// Multi-frame files keep their pixel description in functional-group sequences.
std::optional<dicom::Value> anywhere(const dicom::DataSet& data, dicom::Tag tag)
{
    return data.find(tag);
}

// The header alone is read first, to estimate the peak memory for the budget. `room` lives until
// the function ends, so the lease covers reading, decoding and the inversion alike.
VolumePtr load_dicom_volume(const ImageResult& result)
{
    // The cache bounds the volumes that it keeps; the budget bounds those being decoded beside other images. The
    // room is known from the header, so a volume that could never fit is refused before its file is read.
    const MemoryBudget::Lease room =
        imaging::decoding_budget().admit(dicom::decode_all_peak_bytes(dicom::File::read_header(result.stream)));
    const dicom::File file = dicom::File::read(result.stream);
    const dicom::PixelDecoder decoder(file);
    const dicom::PixelLayout& layout = decoder.layout();
    // Refused before the volume is allocated; the code below counts one sample per pixel.
    if (layout.samples_per_pixel != 1)
        throw DataError("Das Volumen hat mehr als einen Wert je Bildpunkt und kann nicht angezeigt werden.");

    auto volume = std::make_shared<DicomVolume>(layout.frames, layout.rows, layout.columns, layout.sample_type);
    decoder.decode_all(volume->bytes());

    const dicom::DataSet& data = file.data;
    volume->photometric_interpretation = data.text(dicom::tag::PhotometricInterpretation);
    // The samples are inverted in place, but photometric_interpretation keeps the file's own text.
    // Code that reads MONOCHROME1 from the volume must not invert a second time.
    if (text::ascii_upper(text::trim(volume->photometric_interpretation)) == "MONOCHROME1") {
        dicom::visit_sample_type(volume->sample_type, [&](auto zero) {
            using Sample = decltype(zero);
            invert_monochrome1(reinterpret_cast<Sample*>(volume->bytes().data()),
                               volume->frames * volume->frame_samples());
        });
    }
    // Slope 1 and intercept 0 leave sample values unchanged when the file has no rescaling.
    volume->slope = safe_float(anywhere(data, dicom::tag::RescaleSlope), 1.0);
    volume->intercept = safe_float(anywhere(data, dicom::tag::RescaleIntercept), 0.0);
    volume->spacing = get_spacing(data);
    volume->window_center = safe_float(anywhere(data, dicom::tag::WindowCenter), 1900.0);
    volume->window_width = safe_float(anywhere(data, dicom::tag::WindowWidth), 3200.0);
    volume->dicom_format = format_info(file, volume->frames);
    return volume;
}

} // namespace

void DicomVolume::Free::operator()(std::byte* data) const
{
    // The samples come from malloc(), so they must go back through free() and not delete.
    std::free(data);
}

DicomVolume::DicomVolume(std::size_t frame_count, std::size_t row_count, std::size_t col_count, dicom::SampleType type)
    : frames(frame_count)
    , rows(row_count)
    , cols(col_count)
    , sample_type(type)
{
    // Fresh memory is left as it is: the decoder writes every byte.
    samples_.reset(static_cast<std::byte*>(std::malloc(std::max<std::size_t>(size_bytes(), 1))));
    if (!samples_)
        throw std::bad_alloc();
    // A sagittal slice reads a sample from every row, which on small pages is a page of its own every few rows.
    os::prefer_large_pages(bytes());
}

std::size_t DicomVolume::bytes_per_sample() const
{
    return dicom::visit_sample_type(sample_type, [](auto zero) { return sizeof zero; });
}

std::string DicomVolume::dtype() const
{
    // The visitor's argument serves only for its type: a signed 16-bit sample gives "int16", an
    // unsigned 8-bit one "uint8".
    return dicom::visit_sample_type(sample_type, [](auto zero) {
        using Sample = decltype(zero);
        return std::string(std::is_signed_v<Sample> ? "int" : "uint") + std::to_string(sizeof(Sample) * 8);
    });
}

VolumePtr load_dicom_volume_from_result(const ImageResult& result)
{
    // The file's values are read by the same rules as those of an uploaded file.
    return reading_data([&] { return load_dicom_volume(result); });
}

std::array<double, 3> get_spacing(const dicom::DataSet& data)
{
    // Order is row, column, slice distance, each 0.2 until the file says otherwise.
    std::array<double, 3> spacing{0.2, 0.2, 0.2};
    if (const auto pixel_spacing = anywhere(data, dicom::tag::PixelSpacing)) {
        const auto row = pixel_spacing->number(0);
        const auto column = pixel_spacing->number(1);
        // Both numbers are needed: with only one readable, both stay 0.2, so a value from the file
        // is never paired with the default.
        if (row && column) {
            spacing[0] = *row;
            spacing[1] = *column;
        }
    }
    auto between = anywhere(data, dicom::tag::SpacingBetweenSlices);
    // An empty or zero distance stands for none; one that is no number still counts, and falls back to 0.2.
    if (!between || between->size() == 0 || between->number() == 0.0)
        between = anywhere(data, dicom::tag::SliceThickness);
    spacing[2] = safe_float(between, 0.2);
    return spacing;
}

double safe_float(const std::optional<dicom::Value>& value, double fallback)
{
    if (!value)
        return fallback;
    // Takes the first number of a value that may hold several, so a window centre of 400\40 gives
    // 400. Both a missing value and one that is no number end in the fallback.
    return value->number(0).value_or(fallback);
}

std::size_t estimate_volume_size(const DicomVolume* volume)
{
    return volume ? volume->size_bytes() : 0;
}

std::string short_cache_key(std::string_view key)
{
    return crypto::sha256_hex(key).substr(0, 12);
}

double wall_clock_seconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A load that others wait for.
struct VolumeCache::Load {
    // Shared, so that any number of callers can wait for it. The address of the Load also serves
    // as the identity of one particular load, which load_and_store() compares.
    std::shared_future<VolumePtr> result;
};

VolumeCache::VolumeCache(std::size_t max_items, std::int64_t ttl_seconds, std::int64_t max_memory_mb,
                         std::size_t max_parallel_loads, Clock clock)
    : max_items_(max_items)
    , ttl_seconds_(ttl_seconds)
    , max_memory_bytes_(max_memory_mb * 1024 * 1024)
    , clock_(clock ? std::move(clock) : Clock(wall_clock_seconds))
    , load_slots_(std::max<std::size_t>(max_parallel_loads, 1))
{
}

// A loader must not ask for its own key again: it would find its own registration and wait for
// itself.
VolumePtr VolumeCache::get(const std::string& key, const Loader& load)
{
    const double now = clock_();
    std::shared_future<VolumePtr> pending;
    std::promise<VolumePtr> promise;
    std::shared_ptr<Load> registration;
    {
        // Looking up and registering happen under one lock, so of several threads missing the same
        // key exactly one becomes the loader and the others get its future.
        const std::scoped_lock lock(mutex_);
        remove_expired_locked(now);
        const auto found = std::ranges::find(items_, key, &std::pair<std::string, Entry>::first);
        if (found != items_.end()) {
            // A hit renews the rank for eviction but not `expires`, so a volume in constant use is
            // still loaded anew once its time is up.
            found->second.last_access = now;
            ++found->second.hits;
            return found->second.volume;
        }
        if (const auto loading = loading_.find(key); loading != loading_.end()) {
            pending = loading->second->result;
        } else {
            registration = std::make_shared<Load>(Load{promise.get_future().share()});
            loading_.emplace(key, registration);
        }
    }
    // Waiting happens after the lock is released, as the loader needs mutex_ to finish. If the
    // load failed, get() throws the same exception here for each waiting caller.
    if (pending.valid())
        return pending.get();
    return load_and_store(key, load, now, promise, registration);
}

VolumePtr VolumeCache::load_and_store(const std::string& key, const Loader& load, double now,
                                      std::promise<VolumePtr>& promise, const std::shared_ptr<Load>& registration)
{
    VolumePtr volume;
    try {
        // The slot is taken before mutex_, never while holding it; otherwise threads queueing for
        // a slot would block the whole cache.
        const std::scoped_lock slot(load_slots_);
        volume = load();
        const std::size_t size = estimate_volume_size(volume.get());
        const std::scoped_lock lock(mutex_);
        // After a clear() the key is no longer this load's, and may be a later one's.
        if (const auto loading = loading_.find(key); loading != loading_.end() && loading->second == registration) {
            // Times count from the call to get(), not from the end of the load. With a lifetime of
            // 60 seconds, a load that took 70 is removed again by cleanup_locked() below, yet its
            // callers still receive the volume.
            Entry entry{volume, now, now + static_cast<double>(ttl_seconds_), now, size, 0};
            const auto found = std::ranges::find(items_, key, &std::pair<std::string, Entry>::first);
            if (found != items_.end())
                found->second = std::move(entry);
            else
                items_.emplace_back(key, std::move(entry));
            cleanup_locked();
            // Erased under the same lock that stored the entry, so no other thread sees the key as
            // neither loading nor handled. The iterator is still valid, because the cleanup
            // changes only items_.
            loading_.erase(loading);
        }
    } catch (...) {
        {
            // Both locks of the try block are already released when the handler starts, so mutex_
            // can be taken again. The registration goes before the exception is published, which
            // lets a later get() start a fresh load instead of meeting the failed one.
            const std::scoped_lock lock(mutex_);
            if (const auto loading = loading_.find(key); loading != loading_.end() && loading->second == registration)
                loading_.erase(loading);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
    promise.set_value(volume);
    return volume;
}

std::size_t VolumeCache::clear()
{
    const std::scoped_lock lock(mutex_);
    const std::size_t count = items_.size();
    items_.clear();
    // Running loads are not stopped. They lose their registration, so they still answer their
    // callers but no longer store the result.
    loading_.clear();
    return count;
}

std::size_t VolumeCache::clear(const std::string& key)
{
    const std::scoped_lock lock(mutex_);
    return std::erase_if(items_, [&](const auto& item) { return item.first == key; });
}

Json VolumeCache::status()
{
    const double now = clock_();
    const std::scoped_lock lock(mutex_);
    remove_expired_locked(now);
    // Most recently used first; the order of storing breaks ties.
    std::vector<std::pair<double, Json>> rows;
    for (const auto& [key, entry] : items_) {
        const DicomVolume* volume = entry.volume.get();
        const auto extent = [&](std::size_t value) { return volume ? Json(value) : Json(nullptr); };
        // Sorting uses the rounded age, so volumes used within the same hundredth of a second can
        // tie and then follow the order of items_.
        const double last_access_age = round2(now - entry.last_access);
        rows.emplace_back(last_access_age,
                          Json{{"key", key},
                               {"short_key", short_cache_key(key)},
                               {"rows", extent(volume ? volume->rows : 0)},
                               {"cols", extent(volume ? volume->cols : 0)},
                               {"frames", extent(volume ? volume->frames : 0)},
                               {"dtype", volume ? volume->dtype() : ""},
                               {"size_bytes", entry.size_bytes},
                               {"size_mb", megabytes(static_cast<std::int64_t>(entry.size_bytes))},
                               {"created_age_seconds", round2(now - entry.created)},
                               {"last_access_age_seconds", last_access_age},
                               {"expires_in_seconds", round2(entry.expires - now)},
                               {"hits", entry.hits}});
    }
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    // Indexes are sorted instead of the rows, which makes the position available as the second
    // criterion.
    std::ranges::sort(order, [&](std::size_t left, std::size_t right) {
        return std::pair(rows[left].first, left) < std::pair(rows[right].first, right);
    });
    Json listed = Json::array();
    for (const std::size_t index : order)
        listed.push_back(std::move(rows[index].second));
    const auto total = static_cast<std::int64_t>(total_size_locked());
    return {{"count", items_.size()},
            {"max_items", max_items_},
            {"ttl_seconds", ttl_seconds_},
            {"max_memory_mb", megabytes(max_memory_bytes_)},
            {"total_bytes", total},
            {"total_mb", megabytes(total)},
            {"items", listed}};
}

void VolumeCache::remove_expired_locked(double now)
{
    std::erase_if(items_, [&](const auto& item) { return item.second.expires <= now; });
}

void VolumeCache::cleanup_locked()
{
    // Reads the clock again, as the load may have taken long. Expired entries go first, so that
    // none of them costs a live one its place.
    remove_expired_locked(clock_());
    while (items_.size() > max_items_)
        evict_lru_locked();
    // With a limit of 1024 MB and three volumes of 500 MB, one is evicted and 1000 MB stay. A
    // volume larger than the limit empties the cache, itself included; the test for an empty list
    // ends the loop.
    while (!items_.empty() && total_size_locked() > static_cast<std::size_t>(max_memory_bytes_))
        evict_lru_locked();
}

void VolumeCache::evict_lru_locked()
{
    // Needs at least one entry, which both loops of cleanup_locked() ensure: erasing the end
    // iterator is undefined. On equal times the entry that comes first in items_ goes.
    const auto oldest = std::ranges::min_element(
        items_, [](const auto& left, const auto& right) { return left.second.last_access < right.second.last_access; });
    items_.erase(oldest);
}

std::size_t VolumeCache::total_size_locked() const
{
    std::size_t total = 0;
    for (const auto& item : items_)
        total += item.second.size_bytes;
    return total;
}

} // namespace tavrinox

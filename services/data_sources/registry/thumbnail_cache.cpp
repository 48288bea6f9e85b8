#include "services/data_sources/registry/thumbnail_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/const.h"
#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/logging/logging.h"
#include "platform/net/http_client.h"
#include "platform/os/files.h"

namespace tavrinox {

namespace {

namespace fs = std::filesystem;

// Every cache file ends in ".jpg", so only its content can tell what it is.
ImageResult cache_answer(os::Blob content, bool from_cache)
{
    const std::string_view bytes = content.view();
    const std::string subtype = bytes.starts_with("\x89PNG") ? "png" : bytes.starts_with("RIFF") ? "webp" : "jpeg";
    return {.stream = std::move(content), .mimetype = "image/" + subtype, .cacheable = true, .from_cache = from_cache};
}

constexpr std::size_t max_thumbnail_side = 4096;

// A peer or a damaged archive can hand anything over as a thumbnail: it is answered and kept only when it is small
// and a picture.
ImageResult usable_thumbnail(BaseDataSource& source, const std::string& local_path)
{
    const auto refuse = [&](std::string_view reason) {
        logging::warning("Vorschaubild von {} verworfen: {}", source.make_image_ref(local_path), reason);
        return NotFoundError(local_path);
    };
    ImageResult thumbnail;
    try {
        thumbnail = source.get_thumbnail_stream(local_path);
    } catch (const net::AnswerTooLargeError& error) {
        throw refuse(error.what());
    }
    if (thumbnail.stream.size() > DATA_SOURCE_THUMBNAIL_MAX_BYTES)
        throw refuse(fmt::format("größer als {} Bytes", DATA_SOURCE_THUMBNAIL_MAX_BYTES));
    thumbnail.stream = thumbnail.stream.in_memory();
    try {
        // A few hundred kilobytes may announce a picture of gigabytes; no thumbnail needs more than this.
        const imaging::ImageInfo info = imaging::probe_header(thumbnail.stream);
        if (info.width > max_thumbnail_side || info.height > max_thumbnail_side)
            throw refuse(fmt::format("{} × {} Pixel, mehr als {} × {}", info.width, info.height, max_thumbnail_side,
                                     max_thumbnail_side));
        imaging::decode(thumbnail.stream);
    } catch (const imaging::ImageError& error) {
        throw refuse(error.what());
    }
    return thumbnail;
}

} // namespace

ThumbnailCache::ThumbnailCache(os::Path folder, std::size_t max_files, std::uint64_t max_bytes)
    : folder_(std::move(folder))
    , max_files_(max_files)
    , max_bytes_(max_bytes)
{
    os::create_folders(folder_, os::Access::owner_only);
    // Left by writes that a kill interrupted. They would count as thumbnails and never be read.
    os::remove_abandoned_temporaries_in(folder_);
}

ImageResult ThumbnailCache::get(const std::function<Routed()>& route)
{
    const CacheGate::Ticket ticket = gate_.ticket();
    const auto [source, local_path] = route();

    std::string key = source->get_thumbnail_cache_key(local_path).value_or("");
    if (!key.empty()) {
        if (auto cached = find(ticket, key))
            return std::move(*cached);
    }

    ImageResult thumbnail = usable_thumbnail(*source, local_path);
    if (!thumbnail.cacheable)
        return thumbnail;
    // A path without the source's key can lead to another archive later.
    if (!thumbnail.cache_key.empty())
        key = thumbnail.cache_key;
    else if (key.empty())
        key = source->make_image_ref(local_path);
    if (auto cached = find(ticket, key))
        return std::move(*cached);

    store(ticket, key, thumbnail.stream.view());
    return cache_answer(thumbnail.stream, false);
}

void ThumbnailCache::suspend()
{
    gate_.close();
    trim_to(0, 0);
}

os::Path ThumbnailCache::file_of(const std::string& key) const
{
    return folder_ / (crypto::sha256_hex(key) + ".jpg");
}

std::optional<ImageResult> ThumbnailCache::find(CacheGate::Ticket ticket, const std::string& key) const
{
    std::string bytes;
    gate_.pass(ticket, [&] {
        try {
            // Kept by an earlier version, which took anything.
            const os::Blob file = os::Blob::open(file_of(key));
            if (file.size() <= DATA_SOURCE_THUMBNAIL_MAX_BYTES)
                bytes = file.read();
        } catch (const NotFoundError&) {
            return;
        } catch (const std::exception& error) {
            logging::warning("Thumbnail-Cache konnte nicht gelesen werden: {}", error.what());
        }
    });
    if (bytes.empty())
        return std::nullopt;
    return cache_answer(os::Blob(std::move(bytes)), true);
}

void ThumbnailCache::store(CacheGate::Ticket ticket, const std::string& key, std::string_view bytes) const
{
    gate_.pass(ticket, [&] {
        try {
            os::create_folders(folder_, os::Access::owner_only);
            os::write_file_atomically(file_of(key), bytes, os::Access::owner_only);
            trim_to(max_files_, max_bytes_);
        } catch (const std::exception& error) {
            logging::warning("Thumbnail-Cache konnte nicht geschrieben werden: {}", error.what());
        }
    });
}

// Other requests add and remove files meanwhile, so one that has gone or will not go is no error.
void ThumbnailCache::trim_to(std::size_t max_files, std::uint64_t max_bytes) const
{
    struct Entry {
        fs::file_time_type modified;
        std::uint64_t size;
        os::Path path;
    };
    std::vector<Entry> files;
    std::uint64_t total = 0;
    std::error_code listing_error;
    for (fs::directory_iterator entry(folder_, listing_error), end; entry != end; entry.increment(listing_error)) {
        std::error_code error;
        const auto modified = entry->last_write_time(error);
        const std::uint64_t size = error ? 0 : entry->file_size(error);
        if (!error && entry->is_regular_file(error)) {
            files.push_back({modified, size, entry->path()});
            total += size;
        }
    }
    if (files.size() <= max_files && total <= max_bytes)
        return;

    std::ranges::stable_sort(files, {}, &Entry::modified);
    std::size_t count = files.size();
    for (const Entry& file : files) {
        if (count <= max_files && total <= max_bytes)
            break;
        std::error_code ignored;
        fs::remove(file.path, ignored);
        --count;
        total -= file.size;
    }
}

} // namespace tavrinox

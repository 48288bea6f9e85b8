#include "platform/zip/writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <future>
#include <vector>

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include "platform/errors.h"
#include "platform/threads/semaphore.h"

namespace tavrinox::zip {
namespace {

// Below this size an entry is compressed at once: a thread would cost more than it saves.
constexpr std::size_t compress_aside_from = 256 * 1024;
constexpr std::size_t max_compressing = 4;

[[noreturn]] void fail(const char* what, zip_error_t* error)
{
    const std::string reason = zip_error_strerror(error);
    zip_error_fini(error);
    throw RuntimeError(fmt::format("ZIP-Archiv: {}: {}", what, reason));
}

[[noreturn]] void fail(const char* what, zip_t* archive)
{
    throw RuntimeError(fmt::format("ZIP-Archiv: {}: {}", what, zip_strerror(archive)));
}

// One entry's content as raw deflate data, with what the archive's headers say of it.
struct Deflated {
    std::string data;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::time_t mtime = 0;
};

Deflated deflate_content(const os::Blob& content, int level, std::time_t mtime)
{
    const os::Blob bytes = content.in_memory();
    const std::string_view input = bytes.view();
    Deflated result{.size = input.size(), .mtime = mtime};
    result.data.reserve(input.size() + input.size() / 100 + 1024);

    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw RuntimeError("ZIP-Archiv: Kompression nicht verfügbar");
    // zlib counts in 32 bits, so the input goes in pieces.
    constexpr std::size_t piece = std::size_t{1} << 30;
    std::vector<char> buffer(256 * 1024);
    std::size_t taken = 0;
    uLong crc = crc32(0, nullptr, 0);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.avail_in == 0 && taken < input.size()) {
            const std::size_t take = std::min(piece, input.size() - taken);
            const auto* next = reinterpret_cast<const Bytef*>(input.data() + taken);
            crc = crc32_z(crc, next, take);
            stream.next_in = const_cast<Bytef*>(next);
            stream.avail_in = static_cast<uInt>(take);
            taken += take;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = deflate(&stream, taken == input.size() ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) {
            deflateEnd(&stream);
            throw RuntimeError("ZIP-Archiv: Kompression fehlgeschlagen");
        }
        result.data.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    deflateEnd(&stream);
    result.crc = static_cast<std::uint32_t>(crc);
    return result;
}

struct DeflatedReader {
    Deflated content;
    std::size_t position = 0;
};

// Hands deflated data to the library as it is, so that it neither compresses it again nor computes its checksum.
// Encryption, when asked for, still applies.
zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* reader = static_cast<DeflatedReader*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        reader->position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const std::size_t count = std::min<std::size_t>(length, reader->content.data.size() - reader->position);
        std::memcpy(data, reader->content.data.data() + reader->position, count);
        reader->position += count;
        return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = reader->content.size;
        stat->comp_size = reader->content.data.size();
        stat->comp_method = ZIP_CM_DEFLATE;
        stat->crc = reader->content.crc;
        stat->mtime = reader->content.mtime;
        stat->encryption_method = ZIP_EM_NONE;
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME
            | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: {
        zip_error_t error;
        zip_error_init_with_code(&error, ZIP_ER_INTERNAL);
        const zip_int64_t size = zip_error_to_data(&error, data, length);
        zip_error_fini(&error);
        return size;
    }
    case ZIP_SOURCE_FREE:
        delete reader;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

zip_source_t* make_deflated_source(zip_t* archive, Deflated content)
{
    auto* reader = new DeflatedReader{std::move(content)};
    zip_source_t* source = zip_source_function(archive, deflated_source, reader);
    if (!source)
        delete reader;
    return source;
}

} // namespace

struct Writer::State {
    Options options;
    // The archive is written into `target`, which outlives the archive handle so that it can be read back.
    zip_source_t* target = nullptr;
    zip_t* archive = nullptr;
    std::vector<std::string> names;
    std::vector<std::future<Deflated>> entries;
    Semaphore compressing{max_compressing};

    ~State()
    {
        for (std::future<Deflated>& entry : entries) {
            if (entry.valid())
                entry.wait();
        }
        if (archive)
            zip_discard(archive);
        if (target)
            zip_source_free(target);
    }
};

Writer::Writer(Options options)
    : state_(std::make_unique<State>())
{
    if (options.encryption != Encryption::none && options.password.empty())
        throw ValueError("ZIP-Archiv: Verschlüsselung ohne Passwort");
    state_->options = std::move(options);

    zip_error_t error;
    zip_error_init(&error);
    state_->target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!state_->target)
        fail("Puffer", &error);
    state_->archive = zip_open_from_source(state_->target, ZIP_TRUNCATE, &error);
    if (!state_->archive)
        fail("Öffnen", &error);
    // The archive handle takes a reference; ours keeps the buffer alive after zip_close.
    zip_source_keep(state_->target);
    zip_error_fini(&error);
}

Writer::~Writer() = default;

void Writer::add(const std::string& name, os::Blob content)
{
    if (!state_ || !state_->archive)
        throw RuntimeError("ZIP-Archiv ist bereits abgeschlossen");
    const int level = state_->options.compression_level < 0 ? Z_DEFAULT_COMPRESSION : state_->options.compression_level;
    const std::time_t now = std::time(nullptr);
    state_->names.push_back(name);
    if (content.size() < compress_aside_from) {
        std::promise<Deflated> done;
        done.set_value(deflate_content(content, level, now));
        state_->entries.push_back(done.get_future());
        return;
    }
    // Waits while the others are busy, so that no more threads exist than are working.
    state_->compressing.lock();
    try {
        state_->entries.push_back(std::async(std::launch::async, [state = state_.get(), content, level, now] {
            const std::scoped_lock slot(std::adopt_lock, state->compressing);
            return deflate_content(content, level, now);
        }));
    } catch (...) {
        state_->compressing.unlock();
        state_->names.pop_back();
        throw;
    }
}

std::size_t Writer::entry_count() const
{
    return state_ ? state_->names.size() : 0;
}

std::string Writer::finish()
{
    if (!state_ || !state_->archive)
        throw RuntimeError("ZIP-Archiv ist bereits abgeschlossen");
    State& state = *state_;
    const Options& options = state.options;
    for (std::size_t index = 0; index < state.names.size(); ++index) {
        zip_source_t* source = make_deflated_source(state.archive, state.entries[index].get());
        if (!source)
            fail("Eintrag", state.archive);
        const zip_int64_t added = zip_file_add(state.archive, state.names[index].c_str(), source, ZIP_FL_ENC_UTF_8);
        if (added < 0) {
            zip_source_free(source);
            fail("Eintrag", state.archive);
        }
        const auto entry = static_cast<zip_uint64_t>(added);
        // The entry's time comes from its source; setting it again would spoil the check byte of the
        // traditional cipher in this library version.
        if (zip_set_file_compression(state.archive, entry, ZIP_CM_DEFLATE, 0) < 0)
            fail("Kompression", state.archive);
        if (options.encryption == Encryption::none)
            continue;
        const zip_uint16_t method = options.encryption == Encryption::aes256 ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
        if (zip_file_set_encryption(state.archive, entry, method, options.password.c_str()) < 0)
            fail("Verschlüsselung", state.archive);
    }
    if (zip_close(state.archive) < 0)
        fail("Schreiben", state.archive);
    state.archive = nullptr;
    state.entries.clear();

    zip_source_t* target = state.target;
    std::string bytes;
    zip_stat_t stat;
    zip_stat_init(&stat);
    // An archive without entries leaves the buffer untouched, so it holds no end record yet.
    if (zip_source_stat(target, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) && stat.size > 0) {
        if (zip_source_open(target) < 0)
            fail("Lesen", zip_source_error(target));
        bytes.resize(stat.size);
        const zip_int64_t read = zip_source_read(target, bytes.data(), stat.size);
        zip_source_close(target);
        if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
            fail("Lesen", zip_source_error(target));
    }
    state_.reset();
    if (bytes.empty()) // The end record of an archive without entries.
        bytes.assign("PK\x05\x06", 4), bytes.append(18, '\0');
    return bytes;
}

} // namespace tavrinox::zip

#include "platform/zip/writer.h"

#include <zip.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "platform/errors.h"

namespace tavrinox::zip {
namespace {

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

} // namespace

struct Writer::State {
    Options options;
    // The archive is written into `target`, which outlives the archive handle so that it can be read back.
    zip_source_t* target = nullptr;
    zip_t* archive = nullptr;
    // libzip reads the contents only when the archive is closed.
    std::vector<os::Blob> contents;

    ~State()
    {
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
    const os::Blob& bytes = state_->contents.emplace_back(content.in_memory());
    const std::string_view view = bytes.view();
    zip_source_t* source = zip_source_buffer(state_->archive, view.data(), view.size(), 0);
    if (!source)
        fail("Eintrag", state_->archive);
    const zip_int64_t index = zip_file_add(state_->archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        fail("Eintrag", state_->archive);
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    const Options& options = state_->options;
    if (zip_set_file_compression(
            state_->archive, entry, ZIP_CM_DEFLATE,
            static_cast<zip_uint32_t>(options.compression_level < 0 ? 0 : options.compression_level))
        < 0)
        fail("Kompression", state_->archive);
    // The buffer source already carries the time it was made; setting it again would spoil the check
    // byte of the traditional cipher in this library version.
    if (options.encryption == Encryption::none)
        return;
    const zip_uint16_t method = options.encryption == Encryption::aes256 ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
    if (zip_file_set_encryption(state_->archive, entry, method, options.password.c_str()) < 0)
        fail("Verschlüsselung", state_->archive);
}

std::size_t Writer::entry_count() const
{
    return state_ ? state_->contents.size() : 0;
}

std::string Writer::finish()
{
    if (!state_ || !state_->archive)
        throw RuntimeError("ZIP-Archiv ist bereits abgeschlossen");
    if (zip_close(state_->archive) < 0)
        fail("Schreiben", state_->archive);
    state_->archive = nullptr;
    state_->contents.clear();

    zip_source_t* target = state_->target;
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

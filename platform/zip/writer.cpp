#include "platform/zip/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "platform/errors.h"
#include "platform/threads/parallel_for.h"

namespace tavrinox::zip {
namespace {

// An entry is compressed in blocks of this size, a few at once.
constexpr std::size_t block_size = std::size_t{256} << 10;
constexpr std::size_t blocks_at_once = 4;
// The first block, which tells whether the entry can be compressed.
constexpr std::size_t probe_size = std::size_t{64} << 10;
// Deflate looks back this far.
constexpr std::size_t dictionary_size = std::size_t{32} << 10;
// The sink is given pieces of at least this size, but for the last, and of at most about a block.
constexpr std::size_t write_piece_size = std::size_t{256} << 10;
constexpr std::uint64_t u16_max = 0xFFFF;
constexpr std::uint64_t u32_max = 0xFFFFFFFF;
// Deflate adds at most some 0.03 % to data it cannot shrink, so below this size an entry's compressed and encrypted
// bytes fit 32 bits; from here on its headers have the 64-bit form.
constexpr std::uint64_t wide_entry_size = 0xFF000000;

constexpr std::uint16_t flag_encrypted = 0x0001;
constexpr std::uint16_t flag_data_descriptor = 0x0008;
constexpr std::uint16_t flag_utf8_name = 0x0800;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t method_winzip_aes = 99;
constexpr std::uint16_t version_default = 20;
constexpr std::uint16_t version_zip64 = 45;
constexpr std::uint16_t version_winzip_aes = 51;
// Unix as the host, and the format's version 6.3. A reader takes the names of an MS-DOS host for its code page
// whatever the flag of UTF-8 names says, and garbles every name beyond ASCII.
constexpr std::uint16_t version_made_by = (3 << 8) | 63;
// A regular file that its owner may read and write and everyone else read, as Unix hosts put it in the upper half.
constexpr std::uint32_t external_attributes = std::uint32_t{0100644} << 16;

constexpr std::size_t aes_salt_size = 16;
constexpr std::size_t aes_key_size = 32;
constexpr std::size_t aes_verifier_size = 2;
constexpr std::size_t aes_mac_size = 10;
constexpr int aes_iterations = 1000;
constexpr std::size_t traditional_header_size = 12;

void put16(std::string& out, std::uint64_t value)
{
    for (int shift = 0; shift < 16; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

void put32(std::string& out, std::uint64_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

void put64(std::string& out, std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

DosTime dos_time(std::time_t when)
{
    const std::tm local = fmt::localtime(when);
    const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
    return {static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2)),
            static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday)};
}

std::string random_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw RuntimeError("ZIP-Archiv: kein Zufall verfügbar");
    return bytes;
}

// The traditional PKWARE cipher: three keys stirred by every plain byte.
class TraditionalCipher {
public:
    explicit TraditionalCipher(std::string_view password)
    {
        for (const char c : password)
            update(static_cast<std::uint8_t>(c));
    }

    void encrypt(char* data, std::size_t size)
    {
        for (std::size_t index = 0; index < size; ++index) {
            const auto plain = static_cast<std::uint8_t>(data[index]);
            data[index] = static_cast<char>(plain ^ stream_byte());
            update(plain);
        }
    }

private:
    static std::uint32_t crc_step(std::uint32_t crc, std::uint8_t byte)
    {
        static const z_crc_t* const table = get_crc_table();
        return static_cast<std::uint32_t>(table[(crc ^ byte) & 0xFF]) ^ (crc >> 8);
    }

    void update(std::uint8_t plain)
    {
        keys_[0] = crc_step(keys_[0], plain);
        keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813 + 1;
        keys_[2] = crc_step(keys_[2], static_cast<std::uint8_t>(keys_[1] >> 24));
    }

    std::uint8_t stream_byte() const
    {
        const std::uint32_t temp = (keys_[2] | 2) & 0xFFFF;
        return static_cast<std::uint8_t>((temp * (temp ^ 1)) >> 8);
    }

    std::array<std::uint32_t, 3> keys_{0x12345678, 0x23456789, 0x34567890};
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct MacContextFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};

// WinZip's AES: a key derived with a fresh salt per entry, AES in counter mode with a little-endian counter from 1,
// and the first ten bytes of an HMAC-SHA1 of the encrypted bytes after them.
class WinZipAes {
public:
    explicit WinZipAes(const std::string& password)
        : salt_(random_bytes(aes_salt_size))
    {
        std::array<unsigned char, 2 * aes_key_size + aes_verifier_size> derived{};
        if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(salt_.data()), static_cast<int>(salt_.size()),
                                   aes_iterations, static_cast<int>(derived.size()), derived.data())
            != 1)
            fail();
        verifier_.assign(reinterpret_cast<const char*>(derived.data() + 2 * aes_key_size), aes_verifier_size);

        cipher_.reset(EVP_CIPHER_CTX_new());
        if (!cipher_ || EVP_EncryptInit_ex(cipher_.get(), EVP_aes_256_ecb(), nullptr, derived.data(), nullptr) != 1
            || EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) != 1)
            fail();
        const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac)
            fail();
        mac_.reset(EVP_MAC_CTX_new(mac.get()));
        char digest[] = "SHA1";
        const std::array<OSSL_PARAM, 2> parameters{OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                                   OSSL_PARAM_construct_end()};
        if (!mac_ || EVP_MAC_init(mac_.get(), derived.data() + aes_key_size, aes_key_size, parameters.data()) != 1)
            fail();
        OPENSSL_cleanse(derived.data(), derived.size());
    }

    // What precedes the encrypted bytes.
    std::string header() const { return salt_ + verifier_; }

    void encrypt(char* data, std::size_t size)
    {
        for (std::size_t index = 0; index < size; ++index) {
            if (used_ == key_stream_.size())
                refill();
            data[index] = static_cast<char>(static_cast<unsigned char>(data[index]) ^ key_stream_[used_++]);
        }
        if (EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(data), size) != 1)
            fail();
    }

    // What follows the encrypted bytes.
    std::string trailer()
    {
        std::array<unsigned char, EVP_MAX_MD_SIZE> code{};
        std::size_t length = 0;
        if (EVP_MAC_final(mac_.get(), code.data(), &length, code.size()) != 1 || length < aes_mac_size)
            fail();
        return {reinterpret_cast<const char*>(code.data()), aes_mac_size};
    }

private:
    static constexpr std::size_t block_size = 16;
    static constexpr std::size_t stream_blocks = 4096;

    [[noreturn]] static void fail() { throw RuntimeError("ZIP-Archiv: AES-Verschlüsselung nicht verfügbar"); }

    void refill()
    {
        std::vector<unsigned char> counters(stream_blocks * block_size, 0);
        for (std::size_t block = 0; block < stream_blocks; ++block) {
            ++counter_;
            for (std::size_t byte = 0; byte < 8; ++byte)
                counters[block * block_size + byte] = static_cast<unsigned char>(counter_ >> (8 * byte));
        }
        int length = 0;
        if (EVP_EncryptUpdate(cipher_.get(), key_stream_.data(), &length, counters.data(),
                              static_cast<int>(counters.size()))
                != 1
            || static_cast<std::size_t>(length) != key_stream_.size())
            fail();
        used_ = 0;
    }

    std::string salt_;
    std::string verifier_;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> cipher_;
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> mac_;
    std::vector<unsigned char> key_stream_ = std::vector<unsigned char>(stream_blocks * block_size);
    std::size_t used_ = stream_blocks * block_size;
    std::uint64_t counter_ = 0;
};

struct ZStream {
    z_stream stream{};
    ZStream(int level)
    {
        if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw RuntimeError("ZIP-Archiv: Kompression nicht verfügbar");
    }
    ~ZStream() { deflateEnd(&stream); }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
};

// A piece of an entry's raw deflate stream, and the checksum of the bytes it holds.
struct DeflatedBlock {
    std::string data;
    std::uint32_t crc = 0;
    std::size_t size = 0;
};

// Deflates `size` bytes of `content` from `offset` on as a piece of one raw deflate stream: primed with the bytes
// before it, so that it compresses almost as well as the whole, and ended on a byte boundary unless it is the last,
// so that the pieces can be joined.
DeflatedBlock deflate_block(const os::Blob& content, std::uint64_t offset, std::size_t size, int level, bool is_last)
{
    const auto primed =
        level == Z_NO_COMPRESSION ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(offset, dictionary_size));
    std::string input(primed + size, '\0');
    if (content.read_at(offset - primed, {input.data(), input.size()}) != input.size())
        throw RuntimeError("ZIP-Archiv: Inhalt ist kürzer als angegeben");
    const auto* bytes = reinterpret_cast<const Bytef*>(input.data());
    DeflatedBlock block{.crc = static_cast<std::uint32_t>(crc32_z(0, bytes + primed, size)), .size = size};

    ZStream zstream(level);
    z_stream& stream = zstream.stream;
    if (primed > 0 && deflateSetDictionary(&stream, bytes, static_cast<uInt>(primed)) != Z_OK)
        throw RuntimeError("ZIP-Archiv: Kompression fehlgeschlagen");
    stream.next_in = const_cast<Bytef*>(bytes + primed);
    stream.avail_in = static_cast<uInt>(size);
    const int flush = is_last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t produced = 0;
    block.data.resize(deflateBound(&stream, size) + 64);
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(block.data.data() + produced);
        stream.avail_out = static_cast<uInt>(block.data.size() - produced);
        const int status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR)
            throw RuntimeError("ZIP-Archiv: Kompression fehlgeschlagen");
        produced = block.data.size() - stream.avail_out;
        const bool is_done = is_last ? status == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0;
        if (is_done)
            break;
        block.data.resize(block.data.size() * 2);
    }
    block.data.resize(produced);
    return block;
}

// What the directory says of an entry.
struct EntryRecord {
    std::string name;
    DosTime time;
    std::uint16_t version_needed = version_default;
    std::uint16_t flags = 0;
    std::uint16_t method = method_deflate;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

std::string aes_extra_field()
{
    std::string extra;
    put16(extra, 0x9901);
    put16(extra, 7);
    put16(extra, 2); // AE-2: no checksum of the plain bytes, which would tell something of them
    extra += "AE";
    extra += '\x03'; // 256-bit keys
    put16(extra, method_deflate);
    return extra;
}

} // namespace

struct Writer::State {
    Options options;
    Sink sink;
    std::string pending;
    std::uint64_t written = 0;
    std::vector<EntryRecord> entries;
    bool is_finished = false;

    void emit(std::string_view bytes)
    {
        pending.append(bytes);
        if (pending.size() >= write_piece_size)
            flush();
    }

    void flush()
    {
        if (pending.empty())
            return;
        written += pending.size();
        std::string piece;
        piece.swap(pending);
        sink(piece);
        pending.swap(piece);
        pending.clear();
    }

    std::uint64_t position() const { return written + pending.size(); }
};

Writer::Writer(Options options, Sink sink)
    : state_(std::make_unique<State>())
{
    if (options.encryption != Encryption::none && options.password.empty())
        throw ValueError("ZIP-Archiv: Verschlüsselung ohne Passwort");
    state_->options = std::move(options);
    state_->sink = std::move(sink);
    state_->pending.reserve(write_piece_size + block_size + block_size / 64);
}

Writer::~Writer() = default;

void Writer::add(const std::string& name, const os::Blob& content)
{
    if (state_->is_finished)
        throw RuntimeError("ZIP-Archiv ist bereits abgeschlossen");
    if (name.size() >= u16_max)
        throw ValueError("ZIP-Archiv: Name des Eintrags zu lang");
    // Should anything fail halfway, no later entry or end record may follow the half-written one.
    state_->is_finished = true;
    State& state = *state_;
    const Options& options = state.options;
    const bool is_aes = options.encryption == Encryption::aes256;
    const bool is_wide = content.size() >= wide_entry_size;

    EntryRecord entry{.name = name, .time = dos_time(std::time(nullptr)), .offset = state.position()};
    entry.flags = flag_data_descriptor | flag_utf8_name;
    if (options.encryption != Encryption::none)
        entry.flags |= flag_encrypted;
    entry.method = is_aes ? method_winzip_aes : method_deflate;
    // The directory gives an entry from 4 GiB on its offset in the 64-bit form, so both headers need that version.
    const bool needs_zip64 = is_wide || entry.offset >= u32_max;
    entry.version_needed = is_aes ? version_winzip_aes : needs_zip64 ? version_zip64 : version_default;
    entry.size = content.size();

    std::string extra;
    if (is_wide) {
        put16(extra, 0x0001);
        put16(extra, 16);
        put64(extra, 0);
        put64(extra, 0);
    }
    if (is_aes)
        extra += aes_extra_field();
    std::string head;
    put32(head, 0x04034b50);
    put16(head, entry.version_needed);
    put16(head, entry.flags);
    put16(head, entry.method);
    put16(head, entry.time.time);
    put16(head, entry.time.date);
    put32(head, 0); // the checksum and the sizes follow the data
    put32(head, is_wide ? u32_max : 0);
    put32(head, is_wide ? u32_max : 0);
    put16(head, name.size());
    put16(head, extra.size());
    state.emit(head + name + extra);

    std::optional<TraditionalCipher> traditional;
    std::optional<WinZipAes> aes;
    std::uint64_t data_start = state.position();
    if (options.encryption == Encryption::zipcrypto) {
        traditional.emplace(options.password);
        // With a data descriptor, the last byte of the header checks the password against the entry's time.
        std::string header = random_bytes(traditional_header_size - 1);
        header += static_cast<char>(entry.time.time >> 8);
        traditional->encrypt(header.data(), header.size());
        state.emit(header);
    } else if (is_aes) {
        aes.emplace(options.password);
        state.emit(aes->header());
    }

    const int level = options.compression_level < 0 ? Z_DEFAULT_COMPRESSION : options.compression_level;
    const std::uint64_t total = content.size();
    // A few blocks are compressed at once, on the threads that computations share, and written in order. The first
    // is small and compressed alone: when deflate cannot shrink it, as with images that are compressed already, the
    // others are stored as deflate's uncompressed blocks, which costs a copy instead of the search for repeats.
    struct Block {
        // Where the computation writes, which stays in place while the deque moves the block. Declared first, so that
        // the computation has ended or been dropped before it goes.
        std::unique_ptr<DeflatedBlock> result;
        Computation computation;
    };
    std::deque<Block> blocks;
    std::uint64_t queued = 0;
    bool has_queued_last = false;
    int block_level = level;
    const auto queue_block = [&] {
        const std::size_t wanted = queued == 0 ? probe_size : block_size;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, total - queued));
        has_queued_last = queued + size == total;
        auto result = std::make_unique<DeflatedBlock>();
        Computation computation(
            [&content, block = result.get(), offset = queued, size, level = block_level, is_last = has_queued_last] {
                *block = deflate_block(content, offset, size, level, is_last);
            });
        blocks.push_back({std::move(result), std::move(computation)});
        queued += size;
    };
    queue_block();
    uLong crc = crc32(0, nullptr, 0);
    while (!blocks.empty()) {
        blocks.front().computation.wait();
        DeflatedBlock block = std::move(*blocks.front().result);
        blocks.pop_front();
        if (block.size >= probe_size && block.data.size() * 64 >= block.size * 63)
            block_level = Z_NO_COMPRESSION;
        while (!has_queued_last && blocks.size() < blocks_at_once)
            queue_block();
        crc = crc32_combine(crc, block.crc, static_cast<z_off_t>(block.size));
        if (traditional)
            traditional->encrypt(block.data.data(), block.data.size());
        else if (aes)
            aes->encrypt(block.data.data(), block.data.size());
        state.emit(block.data);
    }
    if (aes)
        state.emit(aes->trailer());
    entry.compressed_size = state.position() - data_start;
    entry.crc = is_aes ? 0 : static_cast<std::uint32_t>(crc);
    if (!is_wide && entry.compressed_size >= u32_max)
        throw RuntimeError("ZIP-Archiv: Eintrag zu groß");

    std::string descriptor;
    put32(descriptor, 0x08074b50);
    put32(descriptor, entry.crc);
    if (is_wide) {
        put64(descriptor, entry.compressed_size);
        put64(descriptor, entry.size);
    } else {
        put32(descriptor, entry.compressed_size);
        put32(descriptor, entry.size);
    }
    state.emit(descriptor);
    state.entries.push_back(std::move(entry));
    state.is_finished = false;
}

std::size_t Writer::entry_count() const
{
    return state_->entries.size();
}

std::uint64_t Writer::size() const
{
    return state_->written;
}

void Writer::finish()
{
    if (state_->is_finished)
        throw RuntimeError("ZIP-Archiv ist bereits abgeschlossen");
    State& state = *state_;
    state.is_finished = true;
    const std::uint64_t directory_start = state.position();
    for (const EntryRecord& entry : state.entries) {
        std::string wide;
        const auto widened = [&wide](std::uint64_t value) {
            if (value < u32_max)
                return value;
            put64(wide, value);
            return u32_max;
        };
        const std::uint64_t size = widened(entry.size);
        const std::uint64_t compressed_size = widened(entry.compressed_size);
        const std::uint64_t offset = widened(entry.offset);
        std::string extra;
        if (!wide.empty()) {
            put16(extra, 0x0001);
            put16(extra, wide.size());
            extra += wide;
        }
        if (entry.method == method_winzip_aes)
            extra += aes_extra_field();
        std::string record;
        put32(record, 0x02014b50);
        put16(record, version_made_by);
        put16(record, entry.version_needed);
        put16(record, entry.flags);
        put16(record, entry.method);
        put16(record, entry.time.time);
        put16(record, entry.time.date);
        put32(record, entry.crc);
        put32(record, compressed_size);
        put32(record, size);
        put16(record, entry.name.size());
        put16(record, extra.size());
        put16(record, 0); // comment
        put16(record, 0); // disk
        put16(record, 0); // internal attributes
        put32(record, external_attributes);
        put32(record, offset);
        state.emit(record + entry.name + extra);
    }
    const std::uint64_t directory_end = state.position();
    const std::uint64_t directory_size = directory_end - directory_start;
    const std::uint64_t count = state.entries.size();
    std::string end;
    if (count >= u16_max || directory_size >= u32_max || directory_start >= u32_max) {
        put32(end, 0x06064b50);
        put64(end, 44);
        put16(end, version_zip64);
        put16(end, version_zip64);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, directory_size);
        put64(end, directory_start);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, directory_end);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, std::min(count, u16_max));
    put16(end, std::min(count, u16_max));
    put32(end, std::min(directory_size, u32_max));
    put32(end, std::min(directory_start, u32_max));
    put16(end, 0);
    state.emit(end);
    state.flush();
}

} // namespace tavrinox::zip

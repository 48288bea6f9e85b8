#include "platform/zip/writer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/blob.h"
#include "tests/unit/support/busy_computation_threads.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::zip {
namespace {

std::uint64_t read_le(std::string_view bytes, std::size_t at, int size)
{
    std::uint64_t value = 0;
    for (int index = size - 1; index >= 0; --index)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(index)));
    return value;
}

// The bytes of an archive that a test looks at: its beginning, and a tail long enough to hold what was written after
// its large entries. Where in the archive the tail begins is known.
struct Capture {
    std::string head;
    std::string tail;
    std::uint64_t total = 0;

    Sink sink()
    {
        return [this](std::string_view piece) {
            if (head.size() < head_size)
                head.append(piece.substr(0, head_size - head.size()));
            tail.append(piece);
            if (tail.size() > 2 * tail_size)
                tail.erase(0, tail.size() - tail_size);
            total += piece.size();
        };
    }

    // `size` bytes from `offset` of the archive, which must have been kept.
    std::string_view at(std::uint64_t offset, std::size_t size) const
    {
        if (offset + size <= head.size())
            return std::string_view(head).substr(offset, size);
        const std::uint64_t tail_start = total - tail.size();
        EXPECT_GE(offset, tail_start) << "not kept";
        return std::string_view(tail).substr(offset - tail_start, size);
    }

    static constexpr std::size_t head_size = 4096;
    static constexpr std::size_t tail_size = std::size_t{1} << 20;
};

struct CentralRecord {
    std::uint16_t made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t offset = 0;
    std::string name;
};

// The directory of the archive, found from its end as a reader finds it.
std::vector<CentralRecord> read_directory(const Capture& archive)
{
    const std::string_view tail = archive.tail;
    const std::size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
    EXPECT_NE(end, std::string_view::npos);
    std::uint64_t count = read_le(tail, end + 10, 2);
    std::uint64_t start = read_le(tail, end + 16, 4);
    if (end >= 20 && tail.substr(end - 20, 4) == std::string_view("PK\x06\x07", 4)) {
        const std::string_view wide_end = archive.at(read_le(tail, end - 12, 8), 56);
        EXPECT_EQ(wide_end.substr(0, 4), std::string_view("PK\x06\x06", 4));
        count = read_le(wide_end, 32, 8);
        start = read_le(wide_end, 48, 8);
    }
    std::vector<CentralRecord> records;
    std::uint64_t position = start;
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::string_view fixed = archive.at(position, 46);
        EXPECT_EQ(fixed.substr(0, 4), std::string_view("PK\x01\x02", 4));
        const auto name_size = static_cast<std::size_t>(read_le(fixed, 28, 2));
        const auto extra_size = static_cast<std::size_t>(read_le(fixed, 30, 2));
        CentralRecord record{.made_by = static_cast<std::uint16_t>(read_le(fixed, 4, 2)),
                             .version_needed = static_cast<std::uint16_t>(read_le(fixed, 6, 2)),
                             .flags = static_cast<std::uint16_t>(read_le(fixed, 8, 2)),
                             .method = static_cast<std::uint16_t>(read_le(fixed, 10, 2)),
                             .external_attributes = static_cast<std::uint32_t>(read_le(fixed, 38, 4)),
                             .offset = read_le(fixed, 42, 4),
                             .name = std::string(archive.at(position + 46, name_size))};
        // The 64-bit values come in the order of the fields that they stand for.
        const std::string_view extra = archive.at(position + 46 + name_size, extra_size);
        for (std::size_t field = 0; field + 4 <= extra.size(); field += 4 + read_le(extra, field + 2, 2)) {
            if (read_le(extra, field, 2) != 1)
                continue;
            std::size_t value = field + 4;
            for (const int at : {24, 20}) {
                if (read_le(fixed, at, 4) == 0xFFFFFFFF)
                    value += 8;
            }
            if (record.offset == 0xFFFFFFFF)
                record.offset = read_le(extra, value, 8);
        }
        records.push_back(record);
        position += 46 + name_size + extra_size + read_le(fixed, 32, 2);
    }
    return records;
}

// What a reader that walks the archive from its start, or that checks one against the other, relies on.
void expect_headers_agree(const Capture& archive)
{
    for (const CentralRecord& record : read_directory(archive)) {
        const std::string_view local = archive.at(record.offset, 30);
        ASSERT_EQ(local.substr(0, 4), std::string_view("PK\x03\x04", 4)) << record.name;
        EXPECT_EQ(read_le(local, 4, 2), record.version_needed) << record.name;
        EXPECT_EQ(read_le(local, 6, 2), record.flags) << record.name;
        EXPECT_EQ(read_le(local, 8, 2), record.method) << record.name;
        EXPECT_EQ(archive.at(record.offset + 30, record.name.size()), record.name);
        // Made on Unix, so that readers take the names as the UTF-8 that their flag says, as regular files.
        EXPECT_EQ(record.made_by >> 8, 3) << record.name;
        EXPECT_EQ(record.external_attributes >> 16, 0100644U) << record.name;
    }
}

TEST(ZipWriter, LocalAndCentralHeadersAgreeInEveryForm)
{
    for (const Options& options : {Options{}, Options{.encryption = Encryption::aes256, .password = "geheim"},
                                   Options{.encryption = Encryption::zipcrypto, .password = "geheim"}}) {
        Capture archive;
        Writer writer(options, archive.sink());
        writer.add("Zähne Öl.jpg", os::Blob(std::string(100'000, 'x')));
        writer.add("leer.txt", os::Blob(std::string()));
        writer.finish();
        const std::vector<CentralRecord> records = read_directory(archive);
        ASSERT_EQ(records.size(), 2U);
        EXPECT_EQ(records[0].name, "Zähne Öl.jpg");
        expect_headers_agree(archive);
    }
}

TEST(ZipWriter, AnEntryBeyondFourGibibytesSaysSoInBothHeaders)
{
    // A sparse file, stored without compression, so that the archive goes beyond 4 GiB without the disk.
    const TemporaryFolder folder;
    const std::uint64_t large_size = (std::uint64_t{1} << 32) + 4096;
    std::ofstream(folder / "large").close();
    std::filesystem::resize_file(folder / "large", large_size);
    Capture archive;
    Writer writer({.compression_level = 0}, archive.sink());
    writer.add("large.bin", os::Blob::open(folder / "large"));
    writer.add("after.txt", os::Blob(std::string("after")));
    writer.finish();
    ASSERT_GT(archive.total, large_size);
    const std::vector<CentralRecord> records = read_directory(archive);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_GT(records[1].offset, large_size);
    EXPECT_EQ(records[1].version_needed, 45);
    expect_headers_agree(archive);
}

std::size_t threads_of_this_process()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// An export deflates the blocks of its large files side by side; a thread made for each block cost a stack mapping
// each time, and more arenas of the allocator.
TEST(ZipWriter, DeflatesTheBlocksOfALargeEntryOnThreadsThatAreKept)
{
    {
        // From here on, every thread that computations share exists.
        const BusyComputationThreads all_made;
    }
    const std::size_t threads_before = threads_of_this_process();
    std::size_t most_threads = 0;
    // Bytes that deflate cannot shrink, so that each block reaches the sink on its own.
    std::mt19937 random(7);
    std::string content(std::size_t{4} << 20, '\0');
    std::ranges::generate(content, [&] { return static_cast<char>(random()); });
    Writer writer({}, [&](std::string_view) { most_threads = std::max(most_threads, threads_of_this_process()); });
    writer.add("volume.raw", os::Blob(std::move(content)));
    writer.finish();
    EXPECT_GT(most_threads, 0U);
    EXPECT_LE(most_threads, threads_before);
}

} // namespace
} // namespace tavrinox::zip

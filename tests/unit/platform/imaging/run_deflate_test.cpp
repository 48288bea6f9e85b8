#include "platform/imaging/run_deflate.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dicom/encoding.h"

namespace tavrinox::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Case {
    std::string name;
    Bytes data;
};

// 17 symbols as often as the Fibonacci numbers from 1 to 2584, shuffled, each followed by a filler byte so that no
// run changes their frequencies, all in one block. With the end of the block, Huffman's code for them is 18 bits
// deep, more than deflate allows.
Bytes fibonacci_frequencies()
{
    std::mt19937 random(6765);
    Bytes symbols;
    for (std::size_t symbol = 0, count = 1, next = 2; symbol < 17; ++symbol) {
        symbols.insert(symbols.end(), count, static_cast<std::uint8_t>(symbol * 13 + 1));
        count = std::exchange(next, next + count);
    }
    std::ranges::shuffle(symbols, random);
    Bytes skewed;
    for (const std::uint8_t symbol : symbols)
        skewed.insert(skewed.end(), {symbol, 0});
    return skewed;
}

std::vector<Case> cases()
{
    std::mt19937 random(26);
    std::vector<Case> result{{"nothing", {}}, {"one byte", {42}}, {"a long run", Bytes(100'000, 0)}};

    Bytes runs;
    for (std::size_t length = 1; length <= 300; ++length)
        runs.insert(runs.end(), length, static_cast<std::uint8_t>(length % 2 == 0 ? 7 : 200));
    result.push_back({"runs of every length", runs});

    Bytes noise(70'000);
    for (std::uint8_t& value : noise)
        value = static_cast<std::uint8_t>(random());
    result.push_back({"every byte value, over several blocks", noise});

    result.push_back({"frequencies that need codes longer than 15 bits", fibonacci_frequencies()});

    std::geometric_distribution<int> difference(0.2);
    Bytes filtered(50'000);
    for (std::uint8_t& value : filtered)
        value = static_cast<std::uint8_t>(random() % 2 == 0 ? difference(random) : -difference(random));
    result.push_back({"differences of noise", filtered});
    return result;
}

// zlib's inflate is the judge, of the blocks alone and of pieces joined as the PNG writer joins its bands.
TEST(RunDeflate, ZlibInflatesTheBlocksToTheDataAloneAndInJoinedPieces)
{
    for (const Case& test : cases()) {
        const std::string expected(test.data.begin(), test.data.end());
        std::string whole;
        deflate_runs(test.data, DeflateEnd::finish, whole);
        EXPECT_EQ(dicom::inflate_data_set(whole).read(), expected) << test.name;
        EXPECT_LE(whole.size(), test.data.size() + test.data.size() / 8 + 64) << test.name;

        std::string joined;
        const std::size_t third = test.data.size() / 3;
        const std::span<const std::uint8_t> data{test.data};
        deflate_runs(data.first(third), DeflateEnd::flush, joined);
        deflate_runs(data.subspan(third, third), DeflateEnd::flush, joined);
        deflate_runs(data.subspan(2 * third), DeflateEnd::finish, joined);
        EXPECT_EQ(dicom::inflate_data_set(joined).read(), expected) << test.name;
    }
}

TEST(RunDeflate, RunsAndSkewedFrequenciesComeOutSmall)
{
    std::string out;
    deflate_runs(Bytes(100'000, 0), DeflateEnd::finish, out);
    EXPECT_LT(out.size(), 1000U);

    const Bytes skewed = fibonacci_frequencies();
    out.clear();
    deflate_runs(skewed, DeflateEnd::finish, out);
    // A symbol and its filler carry 4.51 bits of entropy; codes of at most 15 bits come within 5% of it.
    const std::size_t pairs = skewed.size() / 2;
    EXPECT_LT(out.size(), pairs * 451 * 105 / 100 / 800);
}

} // namespace
} // namespace tavrinox::imaging

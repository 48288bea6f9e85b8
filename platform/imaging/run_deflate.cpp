#include "platform/imaging/run_deflate.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace tavrinox::imaging {

namespace {

constexpr std::size_t literal_codes = 286;
constexpr std::size_t end_of_block = 256;
constexpr std::size_t shortest_run = 3;
constexpr std::size_t longest_run = 258;
// As many symbols as zlib puts in one block at its default memory level, so that the codes follow the data as
// closely as they do there.
constexpr std::size_t block_symbols = 16383;

// Writes bits from the least significant one up, as deflate packs them, into room that the caller has made.
class BitWriter {
public:
    explicit BitWriter(std::string& out)
        : out_(out)
        , used_(out.size())
    {
    }

    // Makes room for `bytes` more.
    void reserve(std::size_t bytes)
    {
        if (out_.size() < used_ + bytes)
            out_.resize(std::max(used_ + bytes, out_.size() * 2));
    }

    // At most 32 bits.
    void put(std::uint32_t value, unsigned count)
    {
        bits_ |= static_cast<std::uint64_t>(value) << filled_;
        filled_ += count;
        if (filled_ >= 32) {
            char* to = out_.data() + used_;
            to[0] = static_cast<char>(bits_);
            to[1] = static_cast<char>(bits_ >> 8);
            to[2] = static_cast<char>(bits_ >> 16);
            to[3] = static_cast<char>(bits_ >> 24);
            used_ += 4;
            bits_ >>= 32;
            filled_ -= 32;
        }
    }

    // Pads the last byte with zeros and gives `out` its final size.
    void finish()
    {
        reserve(8);
        for (; filled_ > 0; filled_ = filled_ > 8 ? filled_ - 8 : 0) {
            out_[used_++] = static_cast<char>(bits_);
            bits_ >>= 8;
        }
        out_.resize(used_);
    }

private:
    std::string& out_;
    std::size_t used_;
    std::uint64_t bits_ = 0;
    unsigned filled_ = 0;
};

// The symbol of each run length from 3 to 258, with the number and value of its extra bits.
struct LengthCode {
    std::uint16_t symbol = 0;
    std::uint8_t extra_bits = 0;
    std::uint8_t extra = 0;
};

const std::array<LengthCode, longest_run + 1>& length_codes()
{
    static const auto table = [] {
        constexpr std::array<std::uint16_t, 29> base{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        constexpr std::array<std::uint8_t, 29> extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        std::array<LengthCode, longest_run + 1> codes{};
        for (std::size_t code = 0; code < base.size(); ++code) {
            const std::size_t last = code + 1 < base.size() ? base[code + 1] - 1U : longest_run;
            for (std::size_t length = base[code]; length <= std::min<std::size_t>(last, longest_run); ++length)
                codes[length] = {static_cast<std::uint16_t>(257 + code), extra[code],
                                 static_cast<std::uint8_t>(length - base[code])};
        }
        // 258 has a code of its own, without extra bits, though 227 + 31 could say it too.
        codes[longest_run] = {285, 0, 0};
        return codes;
    }();
    return table;
}

// Lengths of a complete prefix code of at most `limit` bits for the symbols of non-zero frequency. At least two
// frequencies must be non-zero.
std::vector<std::uint8_t> code_lengths(std::span<const std::uint32_t> frequencies, unsigned limit)
{
    std::vector<std::uint16_t> symbols;
    for (std::size_t symbol = 0; symbol < frequencies.size(); ++symbol) {
        if (frequencies[symbol] > 0)
            symbols.push_back(static_cast<std::uint16_t>(symbol));
    }
    std::ranges::stable_sort(symbols, {}, [&](std::uint16_t symbol) { return frequencies[symbol]; });
    const std::size_t leaves = symbols.size();

    // Huffman's tree by two queues: the leaves in rising frequency, and the inner nodes as they are made, which
    // come out in rising weight too. Nodes below `leaves` are leaves.
    std::vector<std::uint64_t> weight(2 * leaves - 1);
    std::vector<std::size_t> parent(2 * leaves - 1);
    for (std::size_t i = 0; i < leaves; ++i)
        weight[i] = frequencies[symbols[i]];
    std::size_t next_leaf = 0;
    std::size_t next_inner = leaves;
    const auto lightest = [&](std::size_t made) {
        if (next_leaf < leaves && (next_inner == made || weight[next_leaf] <= weight[next_inner]))
            return next_leaf++;
        return next_inner++;
    };
    for (std::size_t made = leaves; made < 2 * leaves - 1; ++made) {
        const std::size_t first = lightest(made);
        const std::size_t second = lightest(made);
        weight[made] = weight[first] + weight[second];
        parent[first] = made;
        parent[second] = made;
    }
    // Parents come after their children, so the depths are known from the root down.
    std::vector<unsigned> depth(2 * leaves - 1, 0);
    for (std::size_t node = 2 * leaves - 1; node-- > 0;) {
        if (node != 2 * leaves - 2)
            depth[node] = depth[parent[node]] + 1;
    }

    // Too long codes are cut to the limit, and the code made whole again by the Kraft sum, in units of a code of
    // `limit` bits: lengthen the rarest short codes while it is over, then shorten the longest while it is under.
    std::vector<unsigned> length(leaves);
    std::uint64_t kraft = 0;
    const std::uint64_t whole = std::uint64_t{1} << limit;
    for (std::size_t i = 0; i < leaves; ++i) {
        length[i] = std::min(depth[i], limit);
        kraft += whole >> length[i];
    }
    while (kraft > whole) {
        std::size_t chosen = leaves;
        for (std::size_t i = 0; i < leaves; ++i) {
            if (length[i] < limit && (chosen == leaves || length[i] > length[chosen]))
                chosen = i;
        }
        kraft -= whole >> (length[chosen] + 1);
        ++length[chosen];
    }
    while (kraft < whole) {
        std::size_t chosen = leaves;
        for (std::size_t i = leaves; i-- > 0;) {
            if (length[i] > 1 && (whole >> length[i]) <= whole - kraft
                && (chosen == leaves || length[i] > length[chosen]))
                chosen = i;
        }
        kraft += whole >> length[chosen];
        --length[chosen];
    }

    std::vector<std::uint8_t> lengths(frequencies.size(), 0);
    for (std::size_t i = 0; i < leaves; ++i)
        lengths[symbols[i]] = static_cast<std::uint8_t>(length[i]);
    return lengths;
}

// The canonical codes of the lengths, with their bits turned round for the writer.
std::vector<std::uint16_t> canonical_codes(std::span<const std::uint8_t> lengths)
{
    std::array<std::uint16_t, 16> count{};
    for (const std::uint8_t length : lengths)
        ++count[length];
    count[0] = 0;
    std::array<std::uint16_t, 16> next{};
    for (std::size_t bits = 1; bits < next.size(); ++bits)
        next[bits] = static_cast<std::uint16_t>((next[bits - 1] + count[bits - 1]) << 1);
    std::vector<std::uint16_t> codes(lengths.size(), 0);
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const unsigned bits = lengths[symbol];
        if (bits == 0)
            continue;
        const unsigned code = next[bits]++;
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < bits; ++bit)
            reversed |= ((code >> bit) & 1U) << (bits - 1 - bit);
        codes[symbol] = static_cast<std::uint16_t>(reversed);
    }
    return codes;
}

// At least two symbols get a code, as a complete code needs.
void ensure_two_symbols(std::span<std::uint32_t> frequencies)
{
    for (std::size_t symbol = 0; std::ranges::count(frequencies, 0U) + 2 > std::ssize(frequencies); ++symbol)
        frequencies[symbol] = std::max<std::uint32_t>(frequencies[symbol], 1);
}

// A literal below 256, else a run of (token - 256) copies of the byte before.
using Token = std::uint16_t;

// The longest a block can take: 15 bits for a literal, 21 for a run of at least 3 bytes, and the code tables.
std::size_t block_bound(std::size_t tokens)
{
    return tokens * 21 / 8 + 512;
}

// `frequencies` are those of the tokens' symbols.
void write_block(std::span<const Token> tokens, std::array<std::uint32_t, literal_codes>& frequencies, bool final,
                 BitWriter& writer)
{
    const auto& lengths_of_runs = length_codes();
    writer.reserve(block_bound(tokens.size()));
    frequencies[end_of_block] = 1;
    ensure_two_symbols(frequencies);
    const std::vector<std::uint8_t> literal_lengths = code_lengths(frequencies, 15);
    const std::vector<std::uint16_t> literal = canonical_codes(literal_lengths);
    std::size_t literal_count = literal_codes;
    while (literal_count > 257 && literal_lengths[literal_count - 1] == 0)
        --literal_count;
    // Runs only ever go back one byte, distance code 0. A second code of one bit keeps the code complete.
    constexpr std::array<std::uint8_t, 2> distance_lengths{1, 1};

    // The code lengths of both alphabets as one sequence, shortened by repeats: 16 repeats the previous length
    // 3 to 6 times, 17 gives 3 to 10 zeros and 18 gives 11 to 138.
    std::vector<std::uint8_t> sequence(literal_lengths.begin(), literal_lengths.begin() + literal_count);
    sequence.insert(sequence.end(), distance_lengths.begin(), distance_lengths.end());
    struct Repeat {
        std::uint8_t symbol;
        std::uint8_t extra;
    };
    std::vector<Repeat> repeats;
    for (std::size_t i = 0; i < sequence.size();) {
        const std::uint8_t length = sequence[i];
        std::size_t run = 1;
        while (i + run < sequence.size() && sequence[i + run] == length)
            ++run;
        std::size_t left = run;
        if (length == 0) {
            while (left >= 11) {
                const std::size_t taken = std::min<std::size_t>(left, 138);
                repeats.push_back({18, static_cast<std::uint8_t>(taken - 11)});
                left -= taken;
            }
            if (left >= 3) {
                repeats.push_back({17, static_cast<std::uint8_t>(left - 3)});
                left = 0;
            }
        } else {
            repeats.push_back({length, 0});
            --left;
            while (left >= 3) {
                const std::size_t taken = std::min<std::size_t>(left, 6);
                repeats.push_back({16, static_cast<std::uint8_t>(taken - 3)});
                left -= taken;
            }
        }
        for (; left > 0; --left)
            repeats.push_back({length, 0});
        i += run;
    }
    std::array<std::uint32_t, 19> repeat_frequencies{};
    for (const Repeat& repeat : repeats)
        ++repeat_frequencies[repeat.symbol];
    ensure_two_symbols(repeat_frequencies);
    const std::vector<std::uint8_t> repeat_lengths = code_lengths(repeat_frequencies, 7);
    const std::vector<std::uint16_t> repeat_codes = canonical_codes(repeat_lengths);
    constexpr std::array<std::uint8_t, 19> order{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::size_t order_count = order.size();
    while (order_count > 4 && repeat_lengths[order[order_count - 1]] == 0)
        --order_count;

    writer.put(final ? 1 : 0, 1);
    writer.put(2, 2);
    writer.put(static_cast<std::uint32_t>(literal_count - 257), 5);
    writer.put(static_cast<std::uint32_t>(distance_lengths.size() - 1), 5);
    writer.put(static_cast<std::uint32_t>(order_count - 4), 4);
    for (std::size_t i = 0; i < order_count; ++i)
        writer.put(repeat_lengths[order[i]], 3);
    for (const Repeat& repeat : repeats) {
        writer.put(repeat_codes[repeat.symbol], repeat_lengths[repeat.symbol]);
        if (repeat.symbol >= 16)
            writer.put(repeat.extra, repeat.symbol == 16 ? 2 : repeat.symbol == 17 ? 3 : 7);
    }

    const std::uint32_t distance_code = 0;
    for (const Token token : tokens) {
        if (token < 256) {
            writer.put(literal[token], literal_lengths[token]);
            continue;
        }
        const LengthCode& code = lengths_of_runs[token - 256];
        writer.put(literal[code.symbol], literal_lengths[code.symbol]);
        writer.put(code.extra, code.extra_bits);
        writer.put(distance_code, 1);
    }
    writer.put(literal[end_of_block], literal_lengths[end_of_block]);
}

} // namespace

void deflate_runs(std::span<const std::uint8_t> data, DeflateEnd end, std::string& out)
{
    const auto& lengths_of_runs = length_codes();
    BitWriter writer(out);
    std::vector<Token> tokens;
    tokens.reserve(std::min(data.size(), block_symbols));
    std::array<std::uint32_t, literal_codes> frequencies{};
    const auto write_tokens = [&](bool final) {
        write_block(tokens, frequencies, final, writer);
        tokens.clear();
        frequencies.fill(0);
    };
    for (std::size_t i = 0; i < data.size();) {
        std::size_t run = 0;
        if (i > 0) {
            const std::size_t most = std::min(longest_run, data.size() - i);
            while (run < most && data[i + run] == data[i - 1])
                ++run;
        }
        if (run >= shortest_run) {
            tokens.push_back(static_cast<Token>(256 + run));
            ++frequencies[lengths_of_runs[run].symbol];
            i += run;
        } else {
            tokens.push_back(data[i]);
            ++frequencies[data[i]];
            ++i;
        }
        if (tokens.size() == block_symbols && i < data.size())
            write_tokens(false);
    }
    write_tokens(end == DeflateEnd::finish);
    if (end == DeflateEnd::flush) {
        // An empty stored block, which brings the stream to a byte boundary.
        writer.put(0, 3);
        writer.finish();
        out.append("\x00\x00\xFF\xFF", 4);
    } else {
        writer.finish();
    }
}

} // namespace tavrinox::imaging

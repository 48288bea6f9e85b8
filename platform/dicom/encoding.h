#pragma once

// Rules of the file format that the reader, the writer and the decoders share. Not for use outside this module.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/blob.h"

namespace tavrinox::dicom {

inline constexpr std::size_t preamble_size = 128;
inline constexpr std::uint32_t undefined_length = 0xFFFF'FFFF;

inline constexpr std::uint32_t pixel_data_tag = 0x7FE0'0010;
inline constexpr std::uint32_t item_tag = 0xFFFE'E000;
inline constexpr std::uint32_t item_end_tag = 0xFFFE'E00D;
inline constexpr std::uint32_t sequence_end_tag = 0xFFFE'E0DD;

// `list` holds value representations separated by blanks.
inline bool is_one_of(std::string_view vr, std::string_view list)
{
    return vr.size() == 2 && list.find(vr) != std::string_view::npos;
}

// Whether the length field has 32 bits in explicit VR.
inline bool has_long_length(std::string_view vr)
{
    return is_one_of(vr, "OB OD OF OL OV OW SQ SV UC UN UR UT UV");
}

// The size of the units that have a byte order; 1 for text and bytes.
std::size_t word_size(std::string_view vr);

void swap_words(std::span<char> bytes, std::size_t word_size);

std::string little_endian(std::uint64_t value, std::size_t size);

// Raw deflate, as the deflated transfer syntax applies it to the data set.
std::string deflate_data_set(std::string_view bytes);
// At most the first `max_size` bytes. The result holds its bytes leased from the decoding budget.
os::Blob inflate_data_set(std::string_view bytes, std::uint64_t max_size = UINT64_MAX);

} // namespace tavrinox::dicom

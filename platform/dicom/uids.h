#pragma once

#include <string>
#include <string_view>

namespace tavrinox::dicom {

namespace uid {
inline constexpr std::string_view implicit_vr_little_endian = "1.2.840.10008.1.2";
inline constexpr std::string_view explicit_vr_little_endian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view deflated_explicit_vr_little_endian = "1.2.840.10008.1.2.1.99";
inline constexpr std::string_view explicit_vr_big_endian = "1.2.840.10008.1.2.2";
inline constexpr std::string_view jpeg_baseline = "1.2.840.10008.1.2.4.50";
inline constexpr std::string_view jpeg_extended = "1.2.840.10008.1.2.4.51";
inline constexpr std::string_view jpeg_lossless = "1.2.840.10008.1.2.4.57";
inline constexpr std::string_view jpeg_lossless_first_order = "1.2.840.10008.1.2.4.70";
inline constexpr std::string_view jpeg_ls_lossless = "1.2.840.10008.1.2.4.80";
inline constexpr std::string_view jpeg_ls_near_lossless = "1.2.840.10008.1.2.4.81";
inline constexpr std::string_view jpeg_2000_lossless = "1.2.840.10008.1.2.4.90";
inline constexpr std::string_view jpeg_2000 = "1.2.840.10008.1.2.4.91";
inline constexpr std::string_view rle_lossless = "1.2.840.10008.1.2.5";
inline constexpr std::string_view secondary_capture_image_storage = "1.2.840.10008.5.1.4.1.1.7";
inline constexpr std::string_view digital_x_ray_image_storage_for_presentation = "1.2.840.10008.5.1.4.1.1.1.1";
} // namespace uid

// A new random UID below the root 2.25, which needs no registration.
std::string generate_uid();

// The registered name of a transfer syntax that can be decoded; otherwise the UID itself.
std::string transfer_syntax_name(std::string_view transfer_syntax);

// False for the four transfer syntaxes with native pixel data, and for an empty UID.
bool is_compressed(std::string_view transfer_syntax);

} // namespace tavrinox::dicom

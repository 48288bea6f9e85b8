/*
 * Pairs attribute numbers with their value representations, so that code setting an element, such
 * as File::from_image, names both through one constant. The number sorts by group and then
 * element: 0x0028'0010 is group 0028, element 0010. The representation settles how the value is
 * encoded, so a wrong one here would give files that other readers misread.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrinox::dicom {

// An attribute of the standard.
struct Tag {
    // Group in the upper half, element in the lower.
    std::uint32_t number;
    // The value representation it is written with.
    std::string_view vr;
};

// Named by their keywords in the standard.
// NOLINTBEGIN(readability-identifier-naming)
namespace tag {
// Group 0002 describes the file itself. File::from_image puts these into `meta`, which File::write
// encodes as explicit little endian whatever syntax the data set uses.
inline constexpr Tag MediaStorageSOPClassUID{0x0002'0002, "UI"};
inline constexpr Tag MediaStorageSOPInstanceUID{0x0002'0003, "UI"};
inline constexpr Tag TransferSyntaxUID{0x0002'0010, "UI"};
inline constexpr Tag ImplementationClassUID{0x0002'0012, "UI"};
inline constexpr Tag ImplementationVersionName{0x0002'0013, "SH"};
inline constexpr Tag SpecificCharacterSet{0x0008'0005, "CS"};
inline constexpr Tag SOPClassUID{0x0008'0016, "UI"};
inline constexpr Tag SOPInstanceUID{0x0008'0018, "UI"};
inline constexpr Tag StudyDate{0x0008'0020, "DA"};
inline constexpr Tag SeriesDate{0x0008'0021, "DA"};
inline constexpr Tag ContentDate{0x0008'0023, "DA"};
inline constexpr Tag StudyTime{0x0008'0030, "TM"};
inline constexpr Tag SeriesTime{0x0008'0031, "TM"};
inline constexpr Tag ContentTime{0x0008'0033, "TM"};
inline constexpr Tag AccessionNumber{0x0008'0050, "SH"};
inline constexpr Tag Modality{0x0008'0060, "CS"};
inline constexpr Tag ConversionType{0x0008'0064, "CS"};
inline constexpr Tag PresentationIntentType{0x0008'0068, "CS"};
inline constexpr Tag Manufacturer{0x0008'0070, "LO"};
inline constexpr Tag ReferringPhysicianName{0x0008'0090, "PN"};
inline constexpr Tag ManufacturerModelName{0x0008'1090, "LO"};
inline constexpr Tag PatientName{0x0010'0010, "PN"};
inline constexpr Tag PatientID{0x0010'0020, "LO"};
inline constexpr Tag PatientBirthDate{0x0010'0030, "DA"};
inline constexpr Tag PatientSex{0x0010'0040, "CS"};
inline constexpr Tag PatientAge{0x0010'1010, "AS"};
inline constexpr Tag SliceThickness{0x0018'0050, "DS"};
inline constexpr Tag SpacingBetweenSlices{0x0018'0088, "DS"};
inline constexpr Tag PatientPosition{0x0018'5100, "CS"};
inline constexpr Tag StudyInstanceUID{0x0020'000D, "UI"};
inline constexpr Tag SeriesInstanceUID{0x0020'000E, "UI"};
inline constexpr Tag StudyID{0x0020'0010, "SH"};
inline constexpr Tag SeriesNumber{0x0020'0011, "IS"};
inline constexpr Tag InstanceNumber{0x0020'0013, "IS"};
inline constexpr Tag PatientOrientation{0x0020'0020, "CS"};
inline constexpr Tag ImagePositionPatient{0x0020'0032, "DS"};
inline constexpr Tag ImageOrientationPatient{0x0020'0037, "DS"};
inline constexpr Tag SamplesPerPixel{0x0028'0002, "US"};
inline constexpr Tag PhotometricInterpretation{0x0028'0004, "CS"};
inline constexpr Tag PlanarConfiguration{0x0028'0006, "US"};
// IS holds decimal text, unlike the binary US numbers around it.
inline constexpr Tag NumberOfFrames{0x0028'0008, "IS"};
// Rows is the image height and Columns its width. US is an unsigned 16-bit number, so neither can
// exceed 65535, the limit that File::from_image checks.
inline constexpr Tag Rows{0x0028'0010, "US"};
inline constexpr Tag Columns{0x0028'0011, "US"};
inline constexpr Tag PixelSpacing{0x0028'0030, "DS"};
inline constexpr Tag BitsAllocated{0x0028'0100, "US"};
inline constexpr Tag BitsStored{0x0028'0101, "US"};
// Counted from zero: 8 stored bits in the low end of a sample give a HighBit of 7.
inline constexpr Tag HighBit{0x0028'0102, "US"};
inline constexpr Tag PixelRepresentation{0x0028'0103, "US"};
inline constexpr Tag WindowCenter{0x0028'1050, "DS"};
inline constexpr Tag WindowWidth{0x0028'1051, "DS"};
// A stored sample becomes sample * RescaleSlope + RescaleIntercept: with slope 1 and intercept
// -1024, a stored 1000 means -24.
inline constexpr Tag RescaleIntercept{0x0028'1052, "DS"};
inline constexpr Tag RescaleSlope{0x0028'1053, "DS"};
} // namespace tag
// NOLINTEND(readability-identifier-naming)

} // namespace tavrinox::dicom

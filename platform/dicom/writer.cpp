/*
 * Builds DICOM files from images and turns files into bytes. File::from_image fills the meta
 * elements and the pixel description and keeps the samples beside them as StoredPixels.
 * File::write encodes the meta elements first, since their length precedes them, and then the data
 * set in the file's own transfer syntax. Both go through Writer, which appends to a string that
 * its caller owns and merges the pixels into the tag order of the other elements.
 */
#include <utility>

#include "platform/dicom/encoding.h"
#include "platform/dicom/file.h"

namespace tavrinox::dicom {

namespace {

using imaging::ImageError;

// File::from_image stores this and the name below in new files. File::write encodes the meta
// elements a file already has and does not replace them.
constexpr std::string_view implementation_class_uid = "2.25.81937465520941736208457119364028475513";
constexpr std::string_view implementation_version_name = "TAVRINOX";

constexpr std::uint32_t meta_length_tag = 0x0002'0000;
constexpr std::uint32_t meta_version_tag = 0x0002'0001;

// Appends elements to a string in one transfer syntax.
class Writer {
public:
    // Keeps a reference to `output`, which must outlive the writer. Any syntax but the two
    // compared here is written as explicit little endian, which includes the deflated and
    // compressed ones.
    Writer(std::string& output, std::string_view transfer_syntax)
        : output_(output)
        , implicit_(transfer_syntax == uid::implicit_vr_little_endian)
        , big_endian_(transfer_syntax == uid::explicit_vr_big_endian)
    {
    }

    void write_data_set(const DataSet& data, const StoredPixels* pixels = nullptr)
    {
        // Elements must ascend by tag, so the pixels go in before the first element with a higher
        // tag. The exchange clears the pointer, so they are written once; if no higher tag
        // follows, they are written after the loop.
        for (const auto& [tag, element] : data.elements()) {
            if (pixels && tag > pixel_data_tag)
                write_pixels(*std::exchange(pixels, nullptr));
            // Group lengths are retired, and would be wrong after a change.
            if ((tag & 0xFFFF) != 0)
                write_element(tag, element);
        }
        if (pixels)
            write_pixels(*pixels);
    }

    void write_element(std::uint32_t tag, const Element& element)
    {
        // Sequences and items get an undefined length and end markers, so nested sizes need not be
        // known beforehand. Items are written recursively, without the file's pixels.
        if (element.vr == "SQ") {
            write_header(tag, element.vr, undefined_length);
            for (const DataSet& item : element.items) {
                write_header(item_tag, {}, undefined_length);
                write_data_set(item);
                write_header(item_end_tag, {}, 0);
            }
            write_header(sequence_end_tag, {}, 0);
        } else if (element.encapsulated) {
            // No end marker is added here, so the bytes must already contain the items and the
            // delimiter that closes them.
            write_header(tag, element.vr, undefined_length);
            output_ += element.bytes;
        } else {
            // A short header has only 16 bits for the length. A longer value, say 70000 bytes of
            // LO, is therefore labelled UN, which has a 32-bit length.
            const std::uint32_t length = padded_length(element.bytes.size());
            const std::string_view vr =
                length > 0xFFFF && !has_long_length(element.vr) ? "UN" : std::string_view{element.vr};
            write_header(tag, vr, length);
            write_words(element.bytes, word_size(vr));
            // Text is padded to even length with a space, the rest with a zero byte. UI is not
            // listed, so a UID of 43 characters gets one zero byte.
            const bool is_text = is_one_of(element.vr, "AE AS CS DA DS DT IS LO LT PN SH ST TM UC UR UT");
            output_.append(length - element.bytes.size(), is_text ? ' ' : '\0');
        }
    }

private:
    // Rounds up to an even length: 5 gives 6, and 6 stays 6. The limit keeps the result below
    // `undefined_length`, which readers would take for a marker instead of a size.
    static std::uint32_t padded_length(std::uint64_t size)
    {
        if (size >= undefined_length - 1)
            throw ImageError("Der Wert ist zu groß für eine DICOM-Datei.");
        return static_cast<std::uint32_t>(size + size % 2);
    }

    // Expects little-endian bytes. For big endian it swaps just the part appended here, in words
    // of `size` bytes.
    void write_words(std::string_view bytes, std::size_t size)
    {
        output_ += bytes;
        if (big_endian_)
            swap_words(std::span{output_}.last(bytes.size()), size);
    }

    void write_number(std::uint32_t value, std::size_t size) { write_words(little_endian(value, size), size); }

    // Items and delimiters have no `vr`.
    void write_header(std::uint32_t tag, std::string_view vr, std::uint32_t length)
    {
        // The tag is two 16-bit numbers, so each half is put in byte order by itself: 0x0028'0010
        // becomes 28 00 10 00 in little endian and 00 28 00 10 in big endian.
        write_number(tag >> 16, 2);
        write_number(tag, 2);
        if (implicit_ || vr.empty()) {
            write_number(length, 4);
        } else if (has_long_length(vr)) {
            // The long form has two reserved zero bytes between the representation and its 32-bit
            // length.
            output_.append(vr).append(2, '\0');
            write_number(length, 4);
        } else {
            output_ += vr;
            write_number(length, 2);
        }
    }

    // Copies the samples as they are stored, without swapping words, so they must already suit the
    // output's syntax. Encapsulated ranges become one item each; native pixels need a single
    // range, because every range gets its own element header.
    void write_pixels(const StoredPixels& pixels)
    {
        output_.reserve(output_.size() + pixels.source.size() + 8 * pixels.ranges.size() + 32);
        if (pixels.encapsulated)
            write_header(pixel_data_tag, pixels.vr, undefined_length);
        for (const auto& [offset, size] : pixels.ranges) {
            // Padding a fragment would shift those that the offset table points to.
            const auto length = pixels.encapsulated ? static_cast<std::uint32_t>(size) : padded_length(size);
            if (pixels.encapsulated)
                write_header(item_tag, {}, length);
            else
                write_header(pixel_data_tag, pixels.vr, length);
            // The space is zeroed first and then filled from the source, so a padding byte remains
            // zero: 3 native samples take 4 bytes, of which 3 are read.
            output_.append(length, '\0');
            pixels.source.read_at(offset, std::span{output_}.last(length).first(size));
        }
        if (pixels.encapsulated)
            write_header(sequence_end_tag, {}, 0);
    }

    std::string& output_;
    bool implicit_;
    bool big_endian_;
};

} // namespace

File File::from_image(const imaging::Image& image, std::string_view sop_class)
{
    const bool colour = image.mode() == imaging::Mode::rgb;
    if (!colour && image.mode() != imaging::Mode::grey8)
        throw ValueError("Only 8-bit grey and RGB images can become a DICOM file");
    // Checked before the casts to 16 bits below, which would silently cut off larger sizes.
    if (image.width() > 0xFFFF || image.height() > 0xFFFF)
        throw ImageError("Das Bild ist zu groß für eine DICOM-Datei.");

    File file;
    file.meta.elements()[meta_version_tag] = {.vr = "OB", .bytes = {0, 1}};
    file.meta.set(tag::MediaStorageSOPClassUID, sop_class);
    file.meta.set(tag::MediaStorageSOPInstanceUID, generate_uid());
    file.meta.set(tag::TransferSyntaxUID, uid::explicit_vr_little_endian);
    file.meta.set(tag::ImplementationClassUID, implementation_class_uid);
    file.meta.set(tag::ImplementationVersionName, implementation_version_name);

    file.data.set(tag::SamplesPerPixel, colour ? 3 : 1);
    file.data.set(tag::PhotometricInterpretation, colour ? "RGB" : "MONOCHROME2");
    // This attribute applies only to several samples per pixel; 0 means that they are interleaved
    // as RGBRGB.
    if (colour)
        file.data.set(tag::PlanarConfiguration, 0);
    file.data.set(tag::Rows, static_cast<std::uint16_t>(image.height()));
    file.data.set(tag::Columns, static_cast<std::uint16_t>(image.width()));
    file.data.set(tag::BitsAllocated, 8);
    file.data.set(tag::BitsStored, 8);
    file.data.set(tag::HighBit, 7);
    file.data.set(tag::PixelRepresentation, 0);

    // Copies the samples of all rows in one block starting at row 0, so the file does not depend
    // on the image afterwards.
    const os::Blob samples{std::string{reinterpret_cast<const char*>(image.row(0)), image.bytes().size()}};
    file.pixels = StoredPixels{.source = samples, .vr = "OB", .ranges = {{0, samples.size()}}};
    return file;
}

std::string File::write() const
{
    const std::string syntax = transfer_syntax();
    if (syntax.empty())
        throw ImageError("Die DICOM-Datei nennt keine Transfersyntax.");

    // Encoded separately because the group length, which comes first, counts the bytes of these
    // elements. write_data_set drops any length stored in `meta`, so it does not appear twice.
    std::string meta_elements;
    Writer{meta_elements, uid::explicit_vr_little_endian}.write_data_set(meta);
    std::string output = std::string(preamble_size, '\0') + "DICM";
    Writer{output, uid::explicit_vr_little_endian}.write_element(
        meta_length_tag, {.vr = "UL", .bytes = little_endian(meta_elements.size(), 4)});
    output += meta_elements;

    // Only what follows this point may be deflated: a reader needs the plain meta elements to
    // learn the transfer syntax.
    const std::size_t start = output.size();
    Writer{output, syntax}.write_data_set(data, pixels ? &*pixels : nullptr);
    if (syntax == uid::deflated_explicit_vr_little_endian)
        return output.substr(0, start) + deflate_data_set(std::string_view{output}.substr(start));
    return output;
}

} // namespace tavrinox::dicom

// DCMTK's own parser recurses without bound, allocates what a length field declares and is not safe to read from
// on two threads. So the structure of a file is read here, and DCMTK supplies the dictionary and the codecs.

#include <algorithm>
#include <utility>

#include "platform/dicom/dcmtk_support.h"
#include "platform/dicom/encoding.h"
#include "platform/dicom/file.h"
#include "platform/imaging/byte_reader.h"
#include "platform/imaging/image.h"

namespace tavrinox::dicom {

namespace {

using imaging::ImageError;

// Real files nest about five levels deep, and a volume of a thousand frames has some 100,000 elements.
constexpr int max_depth = 64;
constexpr std::size_t max_elements = 2'000'000;

// Float Pixel Data, the lowest of the tags that hold pixel values. Reading a header stops here,
// ahead of Pixel Data at 0x7FE0'0010.
constexpr std::uint32_t first_pixel_tag = 0x7FE0'0008;

enum class Extent { header, whole };
enum class Vr { implicit, stated };

[[noreturn]] void fail(std::string_view reason)
{
    throw ImageError("Die DICOM-Datei ist beschädigt: " + std::string{reason});
}

// Reads one run of elements from front to back. The element count and the sign of the pixels last
// as long as the parser, so the meta information and the data set each get their own.
class Parser {
public:
    Parser(os::Blob source, std::uint64_t position, std::endian order)
        : reader_(std::move(source), order)
    {
        reader_.seek(position);
    }

    std::uint64_t position() const { return reader_.position(); }

    Vr detect_vr()
    {
        // Tag and data type take six bytes. The position is put back afterwards, so the caller
        // still reads the element from its start.
        if (reader_.remaining() < 6)
            return Vr::stated;
        const std::string start = reader_.bytes(6);
        reader_.seek(position() - 6);
        return is_vr(start.substr(4)) ? Vr::stated : Vr::implicit;
    }

    DataSet read_meta()
    {
        DataSet meta;
        // The group number alone marks the end. The first tag of another group is only peeked at,
        // so position() then tells where the data set begins.
        while (reader_.remaining() > 0 && peek_tag() >> 16 == 0x0002)
            read_element(meta, read_header(detect_vr()), 0);
        return meta;
    }

    // The first element shows how the data set is encoded, for some writers name the wrong transfer syntax.
    void read_data_set(File& file, Extent extent)
    {
        const Vr vr = detect_vr();
        while (reader_.remaining() > 0 && !file.pixels) {
            // The tag is peeked at and not consumed. `file.pixels` stays empty when only the
            // header is wanted.
            if (extent == Extent::header && peek_tag() >= first_pixel_tag)
                return;
            const Header header = read_header(vr);
            // Pixel data is only located, not read. This also ends the loop, and what follows is
            // read more leniently below.
            if (header.tag == pixel_data_tag)
                file.pixels = locate_pixels(header);
            else
                read_element(file.data, header, 0);
        }
        try {
            // Elements come in ascending order, so a lower tag here means stray bytes. An error
            // ends the reading but keeps the elements read so far, whereas an error before the
            // pixel data rejects the file.
            while (reader_.remaining() > 0 && peek_tag() > pixel_data_tag)
                read_element(file.data, read_header(vr), 0);
        } catch (const ImageError&) { // NOLINT(bugprone-empty-catch): stray bytes behind a whole image do no harm
        }
    }

private:
    struct Header {
        std::uint32_t tag = 0;
        std::string vr{};
        std::uint32_t length = 0;
        // The value is in Implicit VR Little Endian, and `vr` comes from the dictionary.
        bool implicit = false;
    };

    std::uint32_t read_tag()
    {
        // Group and element are separate 16-bit numbers. Reading them as one 32-bit number would
        // exchange the two in little-endian data.
        const std::uint32_t group = reader_.u16();
        return group << 16 | reader_.u16();
    }

    std::uint32_t peek_tag()
    {
        const std::uint32_t tag = read_tag();
        reader_.seek(position() - 4);
        return tag;
    }

    static bool is_vr(std::string_view bytes)
    {
        return std::ranges::all_of(bytes, [](char byte) { return byte >= 'A' && byte <= 'Z'; });
    }

    Header read_header(Vr vr)
    {
        // Items and nested elements count as well, so the limit holds for the whole tree and not
        // for each level.
        if (++element_count_ > max_elements)
            fail("zu viele Elemente");
        Header header{.tag = read_tag()};
        // Items and end marks have no data type and a 32-bit length in both encodings. Their empty
        // `vr` is what read_element recognises them by.
        if (header.tag >> 16 == item_tag >> 16) {
            header.length = reader_.u32();
            return header;
        }
        if (vr == Vr::implicit) {
            header.length = reader_.u32();
        } else {
            header.vr = reader_.bytes(2);
            if (!is_vr(header.vr))
                fail("ungültiger Datentyp");
            // For the types with a long length, these two bytes are reserved, and the real length
            // follows in the next four.
            header.length = reader_.u16();
            if (has_long_length(header.vr))
                header.length = reader_.u32();
        }
        // A value of type UN is encoded as implicit even in an explicit file. With undefined
        // length it must be a sequence, except for pixel data, where it means fragments. The
        // dictionary needs the sign of the pixels for tags that may be US or SS.
        if (vr == Vr::implicit || header.vr == "UN") {
            header.implicit = true;
            const bool is_sequence = header.length == undefined_length && header.tag != pixel_data_tag;
            header.vr = is_sequence ? "SQ" : dictionary_vr(header.tag, has_signed_pixels_);
        }
        return header;
    }

    void read_element(DataSet& data, const Header& header, int depth)
    {
        if (header.vr.empty())
            fail("Sequenzmarke außerhalb einer Sequenz");
        Element element{.vr = header.vr};
        if (header.vr == "SQ") {
            element.items = read_items(header, depth + 1);
        } else if (header.length == undefined_length) {
            // The fragments are walked only to find their end. The value then keeps them as
            // stored, with their item headers and the end mark.
            const std::uint64_t start = position();
            locate_fragments();
            element.bytes = reader_.source().slice(start, position() - start).read();
            element.encapsulated = true;
        } else {
            element.bytes = reader_.bytes(header.length);
            if (reader_.order() == std::endian::big && !header.implicit)
                swap_words(element.bytes, word_size(element.vr));
        }
        // This must follow the swap, which puts the low byte first. Only the top level counts,
        // because a nested image such as an icon has its own PixelRepresentation.
        if (header.tag == tag::PixelRepresentation.number && depth == 0)
            has_signed_pixels_ = element.bytes.starts_with('\1');
        data.elements().emplace(header.tag, std::move(element));
    }

    // Passes on the headers within a value of the given length, or up to `end_tag` when the length is undefined.
    template <typename OnHeader>
    void for_each_header(std::uint32_t length, std::uint32_t end_tag, Vr vr, OnHeader on_header)
    {
        // With an undefined length this end has no meaning, and only `end_tag` stops the loop. A
        // length of 0 reads no header at all.
        const std::uint64_t end = position() + length;
        while (length == undefined_length || position() < end) {
            const Header header = read_header(vr);
            if (header.tag == end_tag)
                break;
            on_header(header);
        }
        // An element may run past the stated end, which shows only afterwards: a value of 20 bytes
        // whose last element ends at 24 fails here.
        if (length != undefined_length && position() != end)
            fail("falsche Länge einer Sequenz");
    }

    std::vector<DataSet> read_items(const Header& sequence, int depth)
    {
        if (depth > max_depth)
            fail("zu tief verschachtelte Sequenzen");
        // A sequence of type UN is little-endian even in a big-endian file. The old order is put
        // back at the end, or the elements after the sequence would be misread.
        const std::endian order = reader_.order();
        if (sequence.implicit)
            reader_.set_order(std::endian::little);
        std::vector<DataSet> items;
        for_each_header(sequence.length, sequence_end_tag, Vr::implicit, [&](const Header& item) {
            if (item.tag != item_tag)
                fail("Sequenz ohne Eintrag");
            DataSet& data = items.emplace_back();
            // Each item is tested for its own encoding. An empty item shows an end mark instead of
            // an element, which is harmless, since marks are read alike in both encodings.
            for_each_header(item.length, item_end_tag, detect_vr(),
                            [&](const Header& header) { read_element(data, header, depth); });
        });
        reader_.set_order(order);
        return items;
    }

    StoredPixels::Range locate_value(std::uint32_t length)
    {
        // The offset is taken before the skip, and the value itself is passed over without being
        // read.
        const std::uint64_t offset = position();
        reader_.skip(length);
        return {offset, length};
    }

    std::vector<StoredPixels::Range> locate_fragments()
    {
        std::vector<StoredPixels::Range> ranges;
        for_each_header(undefined_length, sequence_end_tag, Vr::implicit, [&](const Header& item) {
            if (item.tag != item_tag)
                fail("ungültiges Fragment");
            // The first range is the offset table, even when it is empty. Code that matches
            // fragments to frames counts on it being there.
            ranges.push_back(locate_value(item.length));
        });
        return ranges;
    }

    StoredPixels locate_pixels(const Header& header)
    {
        // An undefined length alone marks the data as encapsulated, whatever the transfer syntax
        // says. Native data always has exactly one range. Its type is kept because 8-bit samples
        // in big-endian OW words need swapping.
        if (header.length == undefined_length)
            return {reader_.source(), "OB", true, locate_fragments()};
        return {reader_.source(), header.vr == "OB" ? "OB" : "OW", false, {locate_value(header.length)}};
    }

    imaging::ByteReader reader_;
    std::size_t element_count_ = 0;
    // Set when PixelRepresentation is read, so it affects only the elements after it.
    bool has_signed_pixels_ = false;
};

File read_bare_data_set(const os::Blob& source, Extent extent)
{
    File file;
    Parser parser{source, 0, std::endian::little};
    // Without meta information, the syntax is recorded as detected, so later code finds one as in
    // any other file. Big-endian data is not considered here.
    file.meta.set(tag::TransferSyntaxUID,
                  parser.detect_vr() == Vr::stated ? uid::explicit_vr_little_endian : uid::implicit_vr_little_endian);
    parser.read_data_set(file, extent);
    return file;
}

// Far more than the elements before the pixel data ever take, so that a header is read without inflating the rest.
constexpr std::uint64_t max_deflated_header_size = std::uint64_t{16} << 20;

File read_file(const os::Blob& source, Preamble preamble, Extent extent)
{
    if (source.slice(preamble_size).read(4) != "DICM") {
        if (preamble == Preamble::optional)
            return read_bare_data_set(source, extent);
        throw ImageError("Keine DICOM-Datei: Die Kennung \"DICM\" fehlt.");
    }
    File file;
    // The meta information is little-endian whatever the data set uses, so the data set gets a
    // second parser with its own byte order.
    Parser meta_parser{source, preamble_size + 4, std::endian::little};
    file.meta = meta_parser.read_meta();

    const std::string syntax = file.transfer_syntax();
    os::Blob data_set = source.slice(meta_parser.position());
    if (syntax == uid::deflated_explicit_vr_little_endian) {
        // The deflated bytes come into memory to be inflated, so they wait for room as what they inflate to does.
        const MemoryBudget::Lease deflated = imaging::lease_for_decoding(data_set.size());
        // For a header, inflating stops at the limit, and the parser should meet the pixel data
        // before that. The lease is given back at the end of this block, when the deflated bytes
        // are no longer needed.
        data_set = inflate_data_set(data_set.read(), extent == Extent::header ? max_deflated_header_size : UINT64_MAX);
    }
    const std::endian order = syntax == uid::explicit_vr_big_endian ? std::endian::big : std::endian::little;
    // Pixel ranges count from the start of `data_set`, not of the file, so they are stored
    // together with that blob.
    Parser{data_set, 0, order}.read_data_set(file, extent);
    return file;
}

} // namespace

File File::read(const os::Blob& source, Preamble preamble)
{
    return read_file(source, preamble, Extent::whole);
}

File File::read_header(const os::Blob& source, Preamble preamble)
{
    return read_file(source, preamble, Extent::header);
}

} // namespace tavrinox::dicom

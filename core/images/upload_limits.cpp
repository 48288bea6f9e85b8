#include "core/images/upload_limits.h"

#include <fmt/format.h>

#include "platform/dicom/file.h"
#include "platform/dicom/tags.h"
#include "platform/imaging/codecs.h"

namespace tavrinox {

namespace {

std::uint64_t whole_number(const dicom::DataSet& data, dicom::Tag tag, std::uint64_t fallback)
{
    const std::optional<dicom::Value> value = data.get(tag);
    const std::optional<double> number = value ? value->number() : std::nullopt;
    return number && *number >= 1 && *number < 1e15 ? static_cast<std::uint64_t>(*number) : fallback;
}

} // namespace

std::optional<std::string> upload_size_refusal(std::uint64_t frames, std::uint64_t width, std::uint64_t height,
                                               std::uint64_t file_size)
{
    if (width > max_uploaded_frame_pixels / std::max<std::uint64_t>(height, 1)) {
        return fmt::format("Das Bild ist mit {} x {} Bildpunkten zu groß: Angenommen werden höchstens {} Megapixel.",
                           width, height, max_uploaded_frame_pixels / 1'000'000);
    }
    const std::uint64_t frame_pixels = width * height;
    const std::uint64_t allowed_pixels = std::max<std::uint64_t>(file_size, 1) * max_pixels_per_file_byte;
    if (frames > allowed_pixels / std::max<std::uint64_t>(frame_pixels, 1)) {
        return fmt::format("Die Datei ist als Bild nicht glaubwürdig: Sie gäbe mehr als das {}-Fache ihrer Größe an "
                           "Bildpunkten und wird nicht angenommen.",
                           max_pixels_per_file_byte);
    }
    return std::nullopt;
}

std::optional<std::string> upload_size_refusal(const os::Blob& file)
{
    try {
        if (imaging::detect_format(file.read(12))) {
            const imaging::ImageInfo info = imaging::probe_header(file);
            return upload_size_refusal(info.frame_count, info.width, info.height, file.size());
        }
        const dicom::File header = dicom::File::read_header(file, dicom::Preamble::optional);
        const dicom::DataSet& data = header.data;
        return upload_size_refusal(whole_number(data, dicom::tag::NumberOfFrames, 1),
                                   whole_number(data, dicom::tag::Columns, 0), whole_number(data, dicom::tag::Rows, 0),
                                   file.size());
    } catch (const imaging::ImageError&) {
        return std::nullopt;
    }
}

} // namespace tavrinox

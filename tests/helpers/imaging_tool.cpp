// Lets the tests compare our codecs and conversions with independent libraries.
//
//   imaging_tool pixels FILE OUT                  decoded DICOM samples of all frames; prints the layout
//   imaging_tool attributes FILE                  the texts of the top-level attributes, by tag
//   imaging_tool convert FILE MIMETYPE NAME TARGET OUT   convert_image_result(); prints mimetype and filename
//   imaging_tool decode FILE OUT                  the decoded raster; prints mode and size
//   imaging_tool probe FILE                       what the header of a raster says
//   imaging_tool thumbnail FILE WIDTH HEIGHT OUT  prints mode and size
//   imaging_tool wrap FILE OUT [NAME ID]          the raster wrapped as DICOM
//   imaging_tool jpeg_ls FILE OUT                 the DICOM file compressed to JPEG-LS Lossless
//   imaging_tool rewrite FILE OUT                 the DICOM file read and written again
//
// Writes the error and exits with 1 when the input is refused.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/images/dicom_wrapping.h"
#include "core/images/image_conversion.h"
#include "platform/dicom/file.h"
#include "platform/dicom/pixels.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/os/files.h"

using namespace tavrinox;

namespace {

std::string sample_type_name(dicom::SampleType type)
{
    switch (type) {
    case dicom::SampleType::uint8:
        return "uint8";
    case dicom::SampleType::int8:
        return "int8";
    case dicom::SampleType::uint16:
        return "uint16";
    case dicom::SampleType::int16:
        return "int16";
    case dicom::SampleType::uint32:
        return "uint32";
    case dicom::SampleType::int32:
        break;
    }
    return "int32";
}

Json image_json(const imaging::Image& image)
{
    return {{"mode", imaging::mode_name(image.mode())}, {"width", image.width()}, {"height", image.height()}};
}

void write_bytes(const std::string& path, std::string_view bytes)
{
    os::write_file_atomically(path, bytes);
}

int run(const std::vector<std::string>& args)
{
    const std::string& command = args.at(0);
    const os::Blob input = os::Blob::open(args.at(1));
    if (command == "pixels") {
        const dicom::PixelDecoder decoder{dicom::File::read(input)};
        const dicom::PixelLayout& layout = decoder.layout();
        std::string samples(layout.total_bytes(), '\0');
        decoder.decode_all(std::as_writable_bytes(std::span{samples}));
        write_bytes(args.at(2), samples);
        std::cout << Json{{"frames", layout.frames},
                          {"rows", layout.rows},
                          {"columns", layout.columns},
                          {"samples_per_pixel", layout.samples_per_pixel},
                          {"type", sample_type_name(layout.sample_type)}}
                         .dump();
    } else if (command == "attributes") {
        const dicom::File file = dicom::File::read_header(input);
        Json attributes = Json::object();
        for (const auto& [tag, element] : file.data.elements()) {
            if (element.vr == "SQ" || element.encapsulated)
                continue;
            if (const auto value = file.data.get(dicom::Tag{.number = tag, .vr = element.vr}))
                attributes[fmt::format("{:08X}", tag)] = value->text();
        }
        std::cout << attributes.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (command == "convert") {
        const ImageResult result =
            convert_image_result(ImageResult{.stream = input, .mimetype = args.at(2), .filename = args.at(3)},
                                 normalize_target_format(args.at(4)));
        write_bytes(args.at(5), result.stream.read());
        std::cout << Json{{"mimetype", result.mimetype}, {"filename", result.filename}, {"size", result.size()}}.dump();
    } else if (command == "decode") {
        const imaging::Image image = imaging::decode(input);
        write_bytes(args.at(2), std::string(reinterpret_cast<const char*>(image.bytes().data()), image.bytes().size()));
        std::cout << image_json(image).dump();
    } else if (command == "probe") {
        const imaging::ImageInfo info = imaging::probe(input);
        std::cout << Json{
            {"format", imaging::format_name(info.format)},
            {"width", info.width},
            {"height", info.height},
            {"mode", info.mode},
            {"frame_count", info.frame_count},
            {"compression", info.compression},
            {"dpi", info.dpi},
            {"tags",
             info.tags}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (command == "thumbnail") {
        const imaging::Image image =
            imaging::thumbnail(imaging::decode(input), std::stoul(args.at(2)), std::stoul(args.at(3)));
        write_bytes(args.at(4), std::string(reinterpret_cast<const char*>(image.bytes().data()), image.bytes().size()));
        std::cout << image_json(image).dump();
    } else if (command == "wrap") {
        DicomPatient patient;
        if (args.size() > 4)
            patient = {.name = args.at(3), .id = args.at(4)};
        write_bytes(args.at(2), convert_image_to_dicom(input, patient));
    } else if (command == "rewrite") {
        write_bytes(args.at(2), dicom::File::read(input).write());
    } else if (command == "jpeg_ls") {
        write_bytes(args.at(2), dicom::compress_jpeg_ls(dicom::File::read(input)).write());
    } else {
        std::cerr << "unknown command " << command;
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
try {
    return run({argv + 1, argv + argc});
} catch (const std::exception& error) {
    std::cerr << error.what();
    return 1;
}

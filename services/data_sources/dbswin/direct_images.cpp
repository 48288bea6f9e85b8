#include "services/data_sources/dbswin/direct_images.h"

#include <functional>

#include "core/images/image_conversion.h"
#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/operations.h"
#include "platform/os/file.h"
#include "services/data_sources/dbswin/images.h"
#include "services/data_sources/dbswin/virtual_paths.h"

namespace tavrinox::dbswin {

namespace {

DirectAnswer answer_or_error(const std::string& error_prefix, const std::function<DirectAnswer()>& answer)
{
    try {
        return answer();
    } catch (const ValueError& error) {
        return {.status = 400, .body = error.what(), .mimetype = "text/plain"};
    } catch (const NotFoundError& error) {
        return {.status = 404, .body = error.what(), .mimetype = "text/plain"};
    } catch (const std::exception& error) {
        return {.status = 500, .body = error_prefix + error.what(), .mimetype = "text/plain"};
    }
}

} // namespace

DirectAnswer patient_thumbnail(const os::Path& pr1_path, const std::string& virtual_path)
{
    return answer_or_error("thumbnail error: ", [&] {
        const ResolvedImage image = resolve_dbswin_virtual_path(pr1_path, virtual_path);
        const os::Blob& content = image.content;
        const imaging::ImageInfo info = imaging::probe(content);
        const MemoryBudget::Lease room = admit_display(imaging::decoding_bytes(content, info),
                                                       imaging::decoded_mode(info), info.width, info.height, {});
        imaging::Image pixels = imaging::to_grey_or_rgb(imaging::decode(content));
        pixels = imaging::thumbnail(std::move(pixels), 300, 300);
        return DirectAnswer{.body = imaging::encode_jpeg(pixels, 85), .mimetype = "image/jpeg"};
    });
}

DirectAnswer get_dicom_raw(const os::Path& pr1_path, const std::string& virtual_path)
{
    return answer_or_error("dicom raw error: ", [&] {
        const ResolvedImage image = resolve_dbswin_virtual_path(pr1_path, virtual_path);
        const os::Blob& content = image.content;
        const imaging::ImageInfo info = imaging::probe(content);
        const imaging::Mode mode = imaging::decoded_mode(info);
        const MemoryBudget::Lease room = admit_conversion(imaging::decoding_bytes(content, info), info.width,
                                                          info.height, {mode}, imaging::Format::tiff);
        const imaging::Image pixels = imaging::decode(content);
        return DirectAnswer{.body = imaging::encode_tiff(pixels, imaging::TiffCompression::none),
                            .mimetype = "image/tiff",
                            .filename = os::utf8_of(image.base_path.filename()) + ".tiff"};
    });
}

} // namespace tavrinox::dbswin

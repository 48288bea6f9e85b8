// An archive type "folder" whose images are the files of the folder that the setting FOLDER names.
#pragma once

#include <string>
#include <utility>

#include "services/data_sources/source/base.h"

namespace tavrinox {

class FolderSource : public BaseDataSource {
public:
    FolderSource(Json config, std::string key)
        : BaseDataSource("folder", "Folder", std::move(config), std::move(key))
    {
    }

    void initialize() override { mark_available(); }

    ImageResult get_image_stream(const std::string& path, const RequestedFormat&) override
    {
        return stream_result(os::Blob::open(text::text_or(config()["FOLDER"]) + "/" + path), "application/dicom", path);
    }
};

} // namespace tavrinox

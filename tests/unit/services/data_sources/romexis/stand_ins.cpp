#include "tests/unit/services/data_sources/romexis/stand_ins.h"

#include <gtest/gtest.h>

#include "platform/os/environment.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"

namespace tavrinox::romexis {

os::Path repository_root()
{
    // The tests run from build/<preset>/.
    return os::executable_path().parent_path().parent_path().parent_path();
}

StandInArchive::StandInArchive()
    : file_(folder_ / "archive.json")
    , log_(folder_ / "requests.log")
{
    const auto result =
        os::run_process({"/usr/bin/python3", "-m", "samples.romexis", "build", file_.string()}, repository_root());
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    data_ = text::parse_json(os::read_file(file_));
    data_["log"] = log_.string();
    save();
}

void StandInArchive::save()
{
    os::write_file_atomically(file_, text::dump_json(data_));
}

void StandInArchive::set_faults(Json faults)
{
    data_["faults"] = faults.is_object() ? std::move(faults) : Json::object();
    save();
}

std::vector<Json> StandInArchive::log() const
{
    std::vector<Json> entries;
    if (!os::is_file(log_))
        return entries;
    for (const std::string& line : text::split(os::read_file(log_), "\n")) {
        if (!line.empty())
            entries.push_back(text::parse_json(line));
    }
    return entries;
}

void StandInArchive::clear_log()
{
    os::write_file_atomically(log_, "");
}

std::string StandInArchive::image_bytes(const std::string& image_id) const
{
    return text::from_base64(data_["files"][image_id]["data"].get<std::string>()).value();
}

std::string StandInArchive::thumbnail_bytes(const std::string& image_id) const
{
    return text::from_base64(data_["files"][image_id]["thumbnail"].get<std::string>()).value();
}

StandInServer::StandInServer(const std::vector<std::string>& arguments)
{
    os::Command command{"/usr/bin/python3", "-m", "samples.romexis"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<os::ChildProcess>(command, repository_root());
    const auto line = process_->read_output_line();
    port_ = static_cast<int>(text::parse_integer(line.value_or("")).value_or(0));
    EXPECT_NE(port_, 0) << "the stand-in did not start";
}

StandInServer::~StandInServer()
{
    process_->kill();
    while (process_->read_output_line()) { }
    while (process_->read_error_line()) { }
}

std::string StandInServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

Json bridge_settings(const StandInArchive& archive, Json more)
{
    Json settings = {
        {"JAVA_BIN", (repository_root() / "samples" / "kestrova_bridge.py").string()},
        {"RMI_HOST", "romexis.praxis"},
        {"RMI_PORT", "1099"},
        {"KEYVAULT", archive.file().string()},
        {"KEYVAULT_PASSWORD", "tresor"},
        {"SECRET_FILE", (archive.folder() / "secret.txt").string()},
        {"TIMEOUT", 5},
    };
    for (auto& [key, value] : more.items())
        settings[key] = value;
    return settings;
}

} // namespace tavrinox::romexis

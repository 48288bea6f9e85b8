// A registry over archives in memory, which tests fill with patients and faults.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "services/data_sources/registry/registry.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {

struct ScriptedPatient {
    std::string id;
    Json last_name = "";
    Json first_name = "";
    Json birth_date = "";
    Json card = "";
    Json last_recording = "";
    // Without any, the patient has one recording whose id is "<archive>/<id>".
    std::vector<Json> recordings{};
    Json extra = Json::object();
};

// Filled before a source uses it; only the record of calls is thread-safe.
class ScriptedArchive {
public:
    std::vector<ScriptedPatient> patients;
    // Runs in every call, with "<operation> <argument>". It may wait or throw.
    std::function<void(const std::string& call)> on_call;
    std::atomic<bool> is_online = true;
    std::atomic<bool> is_initializing = false;
    // The image_identity() of a path; none for one that is not named.
    std::map<std::string, std::string> identities;

    void record(const std::string& call);
    // The calls so far that begin with `prefix`.
    std::vector<std::string> calls(const std::string& prefix = "") const;
    void fail_on(const std::string& prefix);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Sources are of the type "scripted" or "other" and read the archive that their setting ARCHIVE names.
// Like a database, they search the text as it is stored and stop at the limit. With the setting FINDS_CARD_NUMBERS,
// they answer a search for card numbers with all their patients. They claim paths that
// begin with "P_", and every image, thumbnail and finding says which archive and path it came from.
class RegistryTest : public testing::Test {
protected:
    ~RegistryTest() override { registry_.reset(); }

    static Json entry(const std::string& archive, const Json& settings = Json::object());

    // As at a start of the program. The cache folder is that of the last start.
    enum class FirstContact { here, in_background };
    void start(const Json& config = {{"a", entry("a")}, {"b", entry("b")}},
               FirstContact first_contact = FirstContact::here);

    // The ids of the patient's recordings; "not found" when the patient does not open, "names nobody" when the id
    // is a registry id that names no person, and "not answering" while an archive that could hold them does not.
    std::vector<std::string> open(const std::string& patient_id);

    std::map<std::string, ScriptedArchive> archives_;
    ScriptedArchive& a_ = archives_["a"];
    ScriptedArchive& b_ = archives_["b"];
    ScriptedArchive& c_ = archives_["c"];
    TemporaryFolder cache_;
    std::unique_ptr<DataSourceRegistry> registry_;
};

// A scripted source's thumbnail: a picture of one pixel, a PNG or a JPEG, followed by `text`, which decoders pass
// over.
std::string scripted_thumbnail(std::string_view text, bool is_png);

// The text that follows the picture of such a thumbnail.
std::string thumbnail_text(std::string_view thumbnail);

// The text under `key` of each record.
std::vector<std::string> column(const std::vector<Json>& records, const std::string& key);

// What `action` writes to the log.
std::string log_of(const std::function<void()>& action);

// Waits for `condition`, for ten seconds at most.
bool eventually(const std::function<bool()>& condition);

} // namespace tavrinox

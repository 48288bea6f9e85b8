// A speech library with the calls of the real one, for tests: its "audio" is text. A chunk is appended to the
// utterance; one that ends in a full stop finishes it, and its result carries the utterance without the stop.
// A chunk that holds a NUL byte is refused as the real library refuses audio it cannot take. A model folder must
// exist; every load appends a line to its file "loads".
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct Recognizer {
    std::string utterance;
    std::string result;
    int words = -1;
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* vosk_model_new(const char* folder)
{
    if (!std::filesystem::is_directory(folder))
        return nullptr;
    std::ofstream(std::filesystem::path(folder) / "loads", std::ios::app) << "loaded\n";
    return new int(0);
}

__attribute__((visibility("default"))) void* vosk_recognizer_new(void* model, float sample_rate)
{
    return model && sample_rate == 16000.0F ? new Recognizer : nullptr;
}

__attribute__((visibility("default"))) void vosk_recognizer_set_words(void* recognizer, int words)
{
    static_cast<Recognizer*>(recognizer)->words = words;
}

__attribute__((visibility("default"))) int vosk_recognizer_accept_waveform(void* handle, const char* data, int length)
{
    auto& recognizer = *static_cast<Recognizer*>(handle);
    const std::string chunk(data, static_cast<std::size_t>(length));
    if (chunk.find('\0') != std::string::npos)
        return -1;
    recognizer.utterance += chunk;
    if (recognizer.utterance.empty() || recognizer.utterance.back() != '.')
        return 0;
    recognizer.utterance.pop_back();
    // Word details would add a list of words, which the caller must not need.
    nlohmann::ordered_json result = {{"text", recognizer.utterance}};
    if (recognizer.words != 0)
        result["result"] = nlohmann::json::array();
    recognizer.result = result.dump();
    recognizer.utterance.clear();
    return 1;
}

__attribute__((visibility("default"))) const char* vosk_recognizer_result(void* recognizer)
{
    return static_cast<Recognizer*>(recognizer)->result.c_str();
}

__attribute__((visibility("default"))) void vosk_recognizer_free(void* recognizer)
{
    delete static_cast<Recognizer*>(recognizer);
}
}

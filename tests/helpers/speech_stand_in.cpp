// A speech library with the calls of the real one, for tests. A model folder must exist; every load appends a
// line to its file "loads".
//
// Its "audio" is text: a chunk is appended to the utterance; one that ends in a full stop finishes it, and its
// result carries the utterance without the stop. A chunk that holds a NUL byte is refused as the real library
// refuses audio it cannot take.
//
// When the model folder holds a file "utterance", the audio is real sound instead, from a browser, and each full
// second of it is heard as the text of that file.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr std::size_t bytes_per_second = 16000 * 2;

struct Model {
    // Set for real sound.
    std::optional<std::string> heard;
};

struct Recognizer {
    const Model* model;
    std::size_t sound_bytes = 0;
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
    const std::filesystem::path path(folder);
    std::ofstream(path / "loads", std::ios::app) << "loaded\n";
    auto* model = new Model;
    if (std::ifstream heard(path / "utterance"); heard)
        model->heard = std::string(std::istreambuf_iterator<char>(heard), {});
    return model;
}

__attribute__((visibility("default"))) void vosk_model_free(void* model)
{
    delete static_cast<Model*>(model);
}

__attribute__((visibility("default"))) void* vosk_recognizer_new(void* model, float sample_rate)
{
    return model && sample_rate == 16000.0F ? new Recognizer{static_cast<const Model*>(model)} : nullptr;
}

__attribute__((visibility("default"))) void vosk_recognizer_set_words(void* recognizer, int words)
{
    static_cast<Recognizer*>(recognizer)->words = words;
}

__attribute__((visibility("default"))) int vosk_recognizer_accept_waveform(void* handle, const char* data, int length)
{
    auto& recognizer = *static_cast<Recognizer*>(handle);
    const std::string chunk(data, static_cast<std::size_t>(length));
    if (recognizer.model->heard) {
        recognizer.sound_bytes += chunk.size();
        if (recognizer.sound_bytes < bytes_per_second)
            return 0;
        recognizer.sound_bytes -= bytes_per_second;
        recognizer.result = nlohmann::ordered_json{{"text", *recognizer.model->heard}}.dump();
        return 1;
    }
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

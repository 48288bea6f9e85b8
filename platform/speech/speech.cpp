#include "platform/speech/speech.h"

#include <climits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/os/file.h"
#include "platform/os/shared_library.h"

namespace tavrinox::speech {

// The library ships no header, so the calls are declared here as the library exports them.
struct Functions {
    void* (*model_new)(const char* folder);
    void (*model_free)(void* model);
    void* (*recognizer_new)(void* model, float sample_rate);
    void (*recognizer_set_words)(void* recognizer, int words);
    int (*recognizer_accept_waveform)(void* recognizer, const char* data, int length);
    const char* (*recognizer_result)(void* recognizer);
    void (*recognizer_free)(void* recognizer);
};

namespace {

#ifdef _WIN32
constexpr const char* library_name = "libvosk.dll";
#else
constexpr const char* library_name = "libvosk.so";
#endif

const Functions& load_functions(const os::Path& file)
{
    static std::mutex mutex;
    static std::optional<Functions> functions;
    const std::scoped_lock lock(mutex);
    if (functions)
        return *functions;
    try {
        // Never unloaded, so the functions stay valid for the rest of the process.
        const os::SharedLibrary library(file);
        functions = Functions{
            .model_new = library.function<void*(const char*)>("vosk_model_new"),
            .model_free = library.function<void(void*)>("vosk_model_free"),
            .recognizer_new = library.function<void*(void*, float)>("vosk_recognizer_new"),
            .recognizer_set_words = library.function<void(void*, int)>("vosk_recognizer_set_words"),
            .recognizer_accept_waveform =
                library.function<int(void*, const char*, int)>("vosk_recognizer_accept_waveform"),
            .recognizer_result = library.function<const char*(void*)>("vosk_recognizer_result"),
            .recognizer_free = library.function<void(void*)>("vosk_recognizer_free"),
        };
    } catch (const std::exception& error) {
        throw RuntimeError(
            fmt::format("Die Spracherkennung {} ist nicht nutzbar: {}", os::utf8_of(file), error.what()));
    }
    return *functions;
}

} // namespace

os::Path library_file_name()
{
    return library_name;
}

std::shared_ptr<const Model> Model::load(const os::Path& library_file, const os::Path& folder)
{
    const Functions& functions = load_functions(library_file);
    void* handle = functions.model_new(os::utf8_of(folder).c_str());
    if (!handle)
        throw RuntimeError(fmt::format("Das Sprachmodell {} konnte nicht geladen werden.", os::utf8_of(folder)));
    return std::shared_ptr<const Model>(new Model(functions, handle));
}

Model::~Model()
{
    functions_.model_free(handle_);
}

Recognizer::Recognizer(std::shared_ptr<const Model> model, float sample_rate)
    : model_(std::move(model))
    , handle_(model_->functions_.recognizer_new(model_->handle_, sample_rate))
{
    if (!handle_)
        throw RuntimeError("Die Spracherkennung konnte nicht angelegt werden.");
    model_->functions_.recognizer_set_words(handle_, 0);
}

Recognizer::~Recognizer()
{
    model_->functions_.recognizer_free(handle_);
}

Feed Recognizer::accept(std::string_view audio)
{
    if (audio.size() > INT_MAX)
        throw ValueError("Der Audioabschnitt ist zu lang.");
    const int status =
        model_->functions_.recognizer_accept_waveform(handle_, audio.data(), static_cast<int>(audio.size()));
    if (status < 0)
        throw RuntimeError("Die Spracherkennung hat die Audiodaten abgewiesen.");
    return status > 0 ? Feed::utterance : Feed::needs_more;
}

std::string Recognizer::result()
{
    const char* result = model_->functions_.recognizer_result(handle_);
    return result ? result : "";
}

} // namespace tavrinox::speech

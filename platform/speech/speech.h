// Offline speech recognition through a speech library that is loaded at run time, so that a program without it
// still starts, and a missing library or model fails only the streams that need it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/os/file.h"

namespace tavrinox::speech {

// The name of the library's file on this system, such as "libvosk.so".
os::Path library_file_name();

struct Functions;

// A recognition model. Read-only and shared by any number of recognisers on any threads, each of which keeps it.
class Model {
public:
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Loads the library from `library_file` on first use in the process, then the model from `folder`.
    // Throws RuntimeError when either fails; a later call tries again.
    static std::shared_ptr<const Model> load(const os::Path& library_file, const os::Path& folder);

private:
    friend class Recognizer;

    Model(const Functions& functions, void* handle)
        : functions_(functions)
        , handle_(handle)
    {
    }

    const Functions& functions_;
    void* handle_;
};

enum class Feed {
    // More audio is needed.
    needs_more,
    // An utterance has ended and `result` holds it.
    utterance,
};

// Turns one stream of 16-bit mono PCM into texts, without word details. Not thread-safe.
class Recognizer {
public:
    // Throws RuntimeError.
    Recognizer(std::shared_ptr<const Model> model, float sample_rate);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // Takes a chunk of any length. Throws RuntimeError when the library reports a failure.
    Feed accept(std::string_view audio);

    // The library's JSON text for the utterance that has ended.
    std::string result();

private:
    std::shared_ptr<const Model> model_;
    void* handle_;
};

} // namespace tavrinox::speech

#pragma once

#include "ParlixShell/Engines/AppBundle.hpp"
#include "ParlixShell/Engines/TranscriberFailure.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/whisper/WhisperEngine.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The whisper recognizer of the application: one model context that is created, used and
// freed only on the transcriber's own serial queue, loaded on the first recording and freed on
// request. Every caller waits for the queue with a time limit. A call that does not come back
// in time marks the transcriber wedged: from then on it refuses all work at once instead of
// queueing behind the hung call, and it never frees the context that call may still be using
// (the queue and the context are then left to the process, with everything the hung call uses).
//
// Thread safety: transcribe(), load() and unload() may be called from any threads; the work
// runs one call at a time on the queue. The flags are guarded by one lock, never held while
// waiting. Hold the transcriber in a std::shared_ptr and keep a copy while calling it, so that
// replacing it elsewhere does not destroy it under a running call.
class Transcriber {
public:
    using Failure = TranscriberFailure;
    using Log = std::function<void(std::string_view line)>;

    // How long callers wait for the queue. Each limit counts from the moment the call starts
    // running on the queue, except the unload's, which counts from the moment its caller (the
    // main thread) starts waiting.
    struct Limits {
        double load = 300;                  // s a model load may take
        double recognise = 240;             // s a recognition may take at least
        double recognisePerAudioSecond = 4; // s a recognition may take per second of audio, when more
        double unload = 10;                 // s the caller waits for the context to be freed
    };

    // What a transcriber works with; empty members take the application's own.
    struct Dependencies {
        std::shared_ptr<platform::whisper::WhisperEngine> engine; // default: the CPU runtime
        std::shared_ptr<const platform::dispatch::Clock> clock;   // measures the limits and the load time
        std::optional<AppBundle> bundle;                          // searched for models; default: the program's
        int activeProcessors = 0;                                 // processors usable; 0: those this process may run on
        Limits limits;
    };

    // A transcriber for this model file. The model name searched for when the file is missing
    // is the file's name.
    static std::shared_ptr<Transcriber> withModelURL(std::filesystem::path modelURL, Log log,
                                                     Dependencies dependencies);
    static std::shared_ptr<Transcriber> withModelURL(std::filesystem::path modelURL, Log log = {});
    // A transcriber for a model file to be found by locate(). Only the names of the settings'
    // whisper model files are accepted; any other name (it may come from a page or a hand-edited settings file)
    // falls back to defaultModelName, so no path is ever built from it.
    static std::shared_ptr<Transcriber> withModelName(const std::string& modelName, Log log, Dependencies dependencies);
    static std::shared_ptr<Transcriber> withModelName(const std::string& modelName, Log log = {});

    ~Transcriber();
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    // Recognises 16 kHz mono samples; `language` is a code from the settings' languages (an
    // unknown one means automatic); `translate` asks for English. Returns the text trimmed of
    // white space and line ends, or throws Failure (or the error of the work itself). Blocks.
    std::string transcribe(std::vector<float> samples, const std::optional<std::string>& language, bool translate);
    // Loads the model unless it is loaded; the failure's description, or none. Blocks.
    std::optional<std::string> load();
    // Frees the context. Blocks for at most the unload limit; reports nothing. While a call
    // runs, returns at once and that call frees the context as it ends.
    void unload();

    // The model file name searched for.
    const std::string& modelName() const;
    // The file a load opens now: the given file when it exists, else the one locate() finds.
    std::optional<std::filesystem::path> modelFile() const;
    bool isLoaded() const;
    bool isWedged() const;

    // The model the application ships and falls back to.
    static constexpr const char* defaultModelName = SettingsChoices::fallbackWhisperModel;
    // The file of a whisper model by file name: in the bundle's resources under "models/", in
    // the resources, in modelsDirectory(), beside the bundle; none when no file exists.
    static std::optional<std::filesystem::path> locate(const std::string& name,
                                                       const AppBundle& bundle = AppBundle::main());
    // The user's model folder: the per-user data folder + bundleName() + "models".
    static std::filesystem::path modelsDirectory();
    // The application's bundle name. The program carries no bundle description, so this is the
    // built-in name that start-up also falls back to.
    static std::string bundleName();

    // The samples recognition keeps: up to 0.3 s (4800 samples) after the last sample louder
    // than 0.01, or all of them when none is.
    static std::size_t keptSampleCount(std::span<const float> samples);
    // Decoding threads: two fewer than the active processors, at least 1, at most 8.
    static int threadCount(int activeProcessors);
    // The recognition limit for this many samples: the floor, or more for a long recording.
    static double recognitionLimit(const Limits& limits, std::size_t sampleCount);

private:
    struct Core;
    explicit Transcriber(std::unique_ptr<Core> core);

    std::unique_ptr<Core> core_;
};

} // namespace parlix

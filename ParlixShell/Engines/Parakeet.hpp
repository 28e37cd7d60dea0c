#pragma once

#include "ParlixShell/Engines/ParakeetBackend.hpp"
#include "ParlixShell/Engines/ParakeetFailure.hpp"
#include "ParlixShell/Engines/ParakeetState.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/Queue.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parlix {

class I18n;

// The application's adapter over the speech package's Parakeet recognizer. It owns the one
// recognizer, keeps the models in the data root, downloads them on first use and loads them
// in the background (ensure() returns at once and reports through the state), and turns one
// finished recording into text within a time limit. Recognitions run one at a time on the
// adapter's own queue; a recognition that does not answer in time is left running, its result
// dropped, and recordings that were waiting behind it give up at once.
//
// Thread safety: every member may be called from any thread. One lock guards the state, the
// recognizer and the two callbacks; it is never held across a call into the speech package
// or a callback. The callbacks run on the thread that changed the state or wrote the line
// (a task thread, or the caller of ensure()/unload()); receivers hop to the main queue
// themselves. Destroying an adapter waits for a recognition in progress.
class Parakeet {
public:
    using State = ParakeetState;
    using Failure = ParakeetFailure;
    using Log = std::function<void(std::string_view line)>;
    using StateHandler = std::function<void(const State& state)>;

    // How long a caller waits for a recognition, counted from the moment it starts (time spent
    // behind another recording is not counted), and how long a failed download waits before it
    // is tried again (measured on the task queue's clock).
    struct Limits {
        double transcribe = 240;             // s a recognition may take at least
        double transcribePerAudioSecond = 2; // s a recognition may take per second of audio, when more
        double downloadRetry = 60;           // s before the first retry of a failed download; doubled after each
        double downloadRetryLongest = 3600;  // s the wait between retries grows to at most
    };

    // What an adapter works with; empty members take the application's own.
    struct Dependencies {
        std::shared_ptr<ParakeetBackend> backend;                    // the speech package's recognizer (required)
        std::optional<std::filesystem::path> modelsFolder = {};      // default: defaultModelsFolder()
        std::shared_ptr<const platform::dispatch::Clock> clock = {}; // measures the limit and the load time
        platform::dispatch::Queue* tasks = nullptr; // runs the background work; default: the global queue
        Limits limits = {};
    };

    explicit Parakeet(Dependencies dependencies);
    ~Parakeet();
    Parakeet(const Parakeet&) = delete;
    Parakeet& operator=(const Parakeet&) = delete;

    // The note of a failed load kept for the models folder: beside it, with ".load-failed" added.
    static std::filesystem::path loadFailureNote(const std::filesystem::path& modelsFolder);
    // The models folder: the data root + "models-asr" + the speech package's folder name of the
    // "ultra" repository ("parakeet-ultra").
    static std::filesystem::path defaultModelsFolder();
    // A short Russian phrase for a state, for log lines and notReady.
    static std::string describe(const State& state);
    // What a failed state says of an error's description: its first line, with every absolute
    // path cut to its last component, at most 160 characters. The log keeps the whole text.
    static std::string shortReason(std::string_view description);
    // The settings' label of the Parakeet model for a state.
    static std::string menuLabel(const State& state, const I18n& i18n);

    // Whether the models are on disk.
    bool installed() const;
    State state() const;
    const std::filesystem::path& modelsFolder() const;

    // Makes the models present and loaded, in the background; does nothing while a download
    // or load runs or when ready. Returns at once. A start fetches the models at most once and
    // loads them once: files fetched moments ago are loaded without the hub's repair, files left
    // by an earlier start may be repaired (fetched afresh) once within the load.
    //
    // A failed download is tried again by itself after a wait that doubles with each failure
    // (Limits); until then ensure() does nothing. A failed load is not tried again: another fetch
    // (about 600 MB) cannot help. That failure is kept beside the models folder, so a restart does
    // not try again either; only retry() does.
    void ensure();
    // Forgets a failed load or a download's wait and starts over as ensure() does: the user
    // asked for it.
    void retry();
    // Why the last load failed, while it waits for retry(); none otherwise.
    std::optional<std::string> loadFailure() const;
    // Recognises 16 kHz mono samples; `language` is a two-letter code, used as a hint when the
    // recognizer knows it. Returns the text trimmed of white space and line ends, or throws
    // Failure. Blocks for up to the limit.
    std::string transcribe(std::span<const float> samples, const std::optional<std::string>& language);
    // Releases the recognizer and its models (a download or load in progress runs on); a
    // download waiting to be tried again is not.
    void unload();

    void setLog(Log log);
    void setOnState(StateHandler onState);

    // Zero samples put before a recording of `sampleCount` samples, so that every input holds
    // at least 0.3 s of leading silence and lasts at least 1 s.
    static std::size_t leadingSilence(std::size_t sampleCount);
    // The recognition limit for a recording of this many samples.
    static double transcriptionLimit(const Limits& limits, std::size_t sampleCount);

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace parlix

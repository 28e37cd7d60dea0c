#pragma once

#include "ParlixShell/Dictation/EngineLifecycle.hpp"
#include "ParlixShell/Dictation/Recognizer.hpp"
#include "ParlixShell/Dictation/RecognizerReports.hpp"
#include "ParlixShell/Engines/EngineChoice.hpp"
#include "ParlixShell/Engines/Parakeet.hpp"
#include "ParlixShell/Engines/Transcriber.hpp"
#include "ParlixShell/Engines/WhisperModelFetch.hpp"
#include "platform/dispatch/Queue.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace parlix {

class I18n;
class Settings;

// The two recognizers as the application delegate holds them: the Parakeet adapter, the
// current whisper transcriber (made on first use for the whisper model the settings name, else
// from the shipped model file; replaced when the user picks another whisper model), and the engine choice between them.
// The island starts and ends it as its EngineLifecycle, and the dictation recognises through it
// as its Recognizer; it turns Parakeet's state reports into hints on the main queue.
//
// Thread safety: recognise(), transcriber() and missingModelNotice() may be called from any
// thread (recognise blocks its background caller). connect(), useModel(), ensureParakeet(),
// ensureWhisperModel() and the unload operations are the main thread's; a fetch reports back
// through the main queue. State reports reach the hints only through the main queue, holding this
// object weakly, so a report that arrives after it went away does nothing.
class RecognitionEngines final : public Recognizer,
                                 public EngineLifecycle,
                                 public std::enable_shared_from_this<RecognitionEngines> {
public:
    struct Dependencies {
        const Settings& settings;                        // "model" chooses the engine
        const I18n& i18n;                                // the hints' texts
        std::shared_ptr<Parakeet> parakeet;              // the Parakeet adapter (required)
        std::filesystem::path firstModel;                // the whisper model file the application ships
        platform::dispatch::Queue* mainQueue = nullptr;  // default: the process's main queue
        Transcriber::Dependencies whisper = {};          // what every transcriber made here works with
        std::shared_ptr<TextTranslator> translator;      // Parakeet's text to English, on the device
        Transcriber::Log log = {};                       // default: the application log
        platform::dispatch::Queue* fetchQueue = nullptr; // runs a missing model's fetch; default: a global queue
        WhisperModelFetch::Options fetch = {};           // where a missing whisper model comes from and goes
    };

    static std::shared_ptr<RecognitionEngines> create(Dependencies dependencies);
    RecognitionEngines(const RecognitionEngines&) = delete;
    RecognitionEngines& operator=(const RecognitionEngines&) = delete;

    // Where hints and arrived models are reported (none: nowhere; the receiver clears its place
    // before it goes), and gives the Parakeet adapter the log and a state callback that hops to
    // the main queue.
    void connect(RecognizerReports* reports) override;
    // Starts Parakeet's download and load in the background.
    void ensureParakeet() override;

    // Recognises one finished recording with the engine the setting "model" chooses; English
    // output comes from whisper's own translation or from Parakeet's text translated.
    std::string recognise(std::vector<float> samples, const RecognitionRequest& request) override;
    // The missing whisper model's notice, or while it is being fetched, that the dictation
    // waits for it.
    std::optional<std::string> failureCause() override;
    // Turns a Parakeet state into a hint, and a Parakeet that became ready into an arrived
    // model; main queue. A failure is shown once: the same reason again (a download tried again
    // later) stays in the log, and so does the start of such a download until it makes
    // progress. While the whisper model file is missing (its fetch failed), whisper's notice of
    // it comes first, with Parakeet's failure after it in the same hint.
    void parakeetChanged(const ParakeetState& state);

    // When the whisper model the transcriber opens is on no disk, fetches it into the user's
    // model folder on the fetch queue, with the progress in the hints; a fetched model is
    // reported as arrived. When the fetch fails
    // (offline, refused), the hint and the log say once which file is missing, where to put it
    // and where to get it (and then why Parakeet failed, when it did). Main thread; a fetch
    // already running is not started again.
    void ensureWhisperModel() override;
    // The hint that names the missing whisper model file, where to put it and where to get it;
    // none while the transcriber finds its file. Any thread.
    std::optional<std::string> missingModelNotice();

    // The current whisper transcriber. The first is made for the whisper model the setting
    // "model" names, so a choice holds after a restart; with none named, from the shipped model
    // with no log.
    std::shared_ptr<Transcriber> transcriber();
    // Applies a choice of the setting "model" (the caller stores the setting): "parakeet"
    // starts Parakeet's preparation, retrying a failed load (choosing it is the user's ask);
    // any other name releases the Parakeet models, unloads the current whisper transcriber and
    // replaces it with one for that model name that logs.
    void useModel(const std::string& model) override;
    void unloadParakeet() override;
    // Unloads the whisper transcriber, making it first when it was never used.
    void unloadTranscriber() override;

    Parakeet& parakeet() const { return *parakeet_; }

private:
    explicit RecognitionEngines(Dependencies dependencies);
    std::shared_ptr<Transcriber> firstTranscriber() const;
    void fetchEnded(const std::string& name, const std::optional<std::string>& failure);
    // `notice`, followed by Parakeet's failure when the chosen Parakeet failed.
    std::string withParakeetFailure(const std::string& notice) const;
    void hint(const std::string& text, double seconds) const;

    const Settings& settings_;
    const I18n& i18n_;
    // Shared with the recognitions in flight, which keep it alive until they end.
    const std::shared_ptr<Parakeet> parakeet_;
    const std::filesystem::path firstModel_;
    platform::dispatch::Queue& mainQueue_;
    const Transcriber::Dependencies whisper_;
    const Transcriber::Log log_;
    platform::dispatch::Queue& fetchQueue_;
    const WhisperModelFetch::Options fetch_;
    RecognizerReports* reports_ = nullptr;            // main thread only
    std::atomic<bool> fetching_ = false;              // written on the main thread only
    std::optional<std::string> shownParakeetFailure_; // main thread only

    std::mutex transcriberLock_;
    std::shared_ptr<Transcriber> transcriber_; // guarded by transcriberLock_

    EngineChoice choice_;
};

} // namespace parlix

#pragma once

#include "ParlixShell/Dictation/CaptureRoute.hpp"
#include "ParlixShell/Dictation/CommandRefusal.hpp"
#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Dictation/DraftRecovery.hpp"
#include "ParlixShell/Dictation/RecognizerReports.hpp"
#include "ParlixShell/Dictation/RecorderTrouble.hpp"
#include "platform/accessibility/Accessibility.hpp"
#include "platform/audio/capture/MicrophoneAccess.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"
#include "platform/launch/UrlOpener.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

class CaptureSession;
class DictationView;
class Drafts;
class History;
class I18n;
class Inserter;
class MediaPause;
class Recognizer;
class Recorder;
class Settings;
class TextTranslator;
class Vault;

// One dictation from the trigger to the history record: what a press and a release of the
// trigger mean under each recording mode, the microphone permission, opening the recorder
// under a ticket of the capture state, the live level and the 45-minute cap, and the end of a
// recording: the silence test, sealing the audio as a draft, recognition on a background
// queue, translation when asked, and back on the main queue the history record, the insertion
// or the clipboard, and the deletion of the draft. The audio is sealed before recognition
// starts, the record before the text is inserted, and the draft is deleted only once its
// record is stored, so a crash at any point leaves the draft or the record on disk. The record
// carries the draft's UUID, so a draft whose deletion failed is not stored twice later.
//
// Translation: a target of English is asked of the recognizer, which decides who produces it;
// any other target is asked of the translator once the text is recognised.
//
// The engines' reports come here: their hints show in the view, and a model that arrives (the
// first download ended) starts a draft pass, so a dictation made while it was missing is
// recognised then rather than at the next start.
//
// Threads: every operation runs on the main queue except the recognition step and the
// translation step, which run on background queues and touch neither the view nor the
// capture. Callbacks, timers and the recognition step hold the session weakly and do nothing
// once it is gone; the recognition step shares the recognizer and the translator.
class DictationSession final : public RecognizerReports {
public:
    struct Dependencies {
        DictationView& view;
        // The island's recorder, capture state and text insertion.
        Recorder& recorder;
        CaptureSession& capture;
        Inserter& inserter;
        std::shared_ptr<Recognizer> recognizer;     // recognition queue
        std::shared_ptr<TextTranslator> translator; // recognition queue
        MediaPause* media;                          // none: media is left alone
        const Settings& settings;
        const I18n& i18n;
        Drafts& drafts;
        History& history;
        const Vault& vault;
        platform::audio::capture::MicrophoneAccess& microphone;
        platform::accessibility::Accessibility& accessibility; // offers its permission when missing
        platform::launch::UrlOpener& opener;                   // the system settings page of the microphone
        platform::dispatch::Queue& mainQueue;                  // its clock times the press, the level and the cap
        platform::dispatch::Queue& recognitionQueue;
        platform::dispatch::Queue& recoveryQueue;       // runs the draft passes
        std::function<void(std::string_view)> log = {}; // default: the application log
    };

    static constexpr double shortClick = 0.4;         // s: a shorter press in "both" keeps recording
    static constexpr double levelInterval = 0.05;     // s between level updates
    static constexpr double capSeconds = 2700;        // s after the first buffer: the 45-minute cap
    static constexpr double recoveryDelay = 8.0;      // s after a settle to idle: a draft pass
    static constexpr double minimumHintSeconds = 0.4; // s of a silent recording that earns a hint
    // The microphone permission page, opened on a denial. The desktop opener refuses this
    // scheme, so on Linux the hint and the log are what tell the user.
    static constexpr const char* microphoneSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

    explicit DictationSession(Dependencies dependencies);
    ~DictationSession() override;
    DictationSession(const DictationSession&) = delete;
    DictationSession& operator=(const DictationSession&) = delete;

    void triggerPressed();
    void triggerReleased();
    // Starts, stops or refuses a recording.
    void toggleRecording(CaptureRoute route = CaptureRoute::dictation);
    // A toggle, start or stop asked from outside the trigger (a desktop shortcut running the
    // program's command); absent when it was carried out, else why it did nothing. A toggle
    // does what a press of the trigger does; a start while anything is under way and a stop
    // while nothing is recording do nothing; a stop while the microphone opens ends the
    // recording once it is up. While the last recording is recognised each is refused as a
    // press is then, with the log line and the hint.
    std::optional<CommandRefusal> commandToggle();
    std::optional<CommandRefusal> startRecording();
    std::optional<CommandRefusal> stopRecording();
    void cancelRecording();
    // A pass over the drafts left on disk.
    void recoverDrafts() { recovery_.recoverDrafts(); }
    // The quit: draft passes end at once, leaving their drafts for the next start.
    void stopDraftPasses() { recovery_.stop(); }
    // The engines' reports (RecognizerReports). An engine hint replaces the one before it and
    // goes after its seconds, unless a newer engine hint has replaced it by then.
    void engineHint(const std::string& text, double seconds) override;
    void modelArrived() override;
    const DraftRecovery& recovery() const { return recovery_; }

    bool pressStartedRecording() const { return pressStartedRecording_; }
    bool stopWhenStarted() const { return stopWhenStarted_; }

    // What the recognition step works with; shared with it so it outlives nothing it uses.
    struct Engines;

private:
    void openMicrophone(std::uint64_t ticket, bool granted);
    void captureLive();
    void captureTrouble(RecorderTrouble trouble);
    void startLevelFeed();
    void stopLevelFeed();
    void finishRecording();
    void settleCapture(std::optional<std::uint64_t> ticket);
    void pauseMedia() const;
    void resumeMedia() const;
    void deliver(const std::string& text, const std::string& raw, double seconds,
                 const std::optional<platform::Uuid>& draft, bool translating);
    void recognitionFailed(const std::string& description, const std::optional<std::string>& cause);
    void startRecognition(std::vector<float> samples, double seconds, std::optional<platform::Uuid> draft,
                          DictationSettings chosen);
    void denied(const std::string& line);
    void say(const std::string& line) const;
    std::function<void()> weakly(std::function<void()> work) const;
    double now() const { return deps_.mainQueue.clock().uptime(); }

    Dependencies deps_;
    std::shared_ptr<const Engines> engines_;
    DraftRecovery recovery_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    double pressTime_ = 0;
    bool pressStartedRecording_ = false;
    bool stopWhenStarted_ = false;
    std::uint64_t engineHints_ = 0; // engine hints shown so far: only the latest one's clear runs
    std::unique_ptr<platform::dispatch::RepeatingTimer> levelTimer_;
};

} // namespace parlix

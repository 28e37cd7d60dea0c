#pragma once

#include "ParlixShell/Media/MediaPause.hpp"
#include "ParlixShell/Media/MediaWatch.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/media/MediaCommand.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// Pauses the media that plays when a recording starts and afterwards resumes that same player,
// only when the state confirms it. The pause leaves a debt (which player the application
// paused); resuming settles it, and whenever the situation is unclear the debt is forgiven
// instead of paid blindly: no playback is started in a player the application did not pause,
// none when the player is unknown, and music the user already resumed is left alone. At most
// one confirmation runs at a time; requests that come meanwhile are queued, the pause first.
// Every doubt ends without a command and with a log line.
//
// Main thread only: every call, and the confirmation polls, which run on the main queue.
class MusicControl final : public MediaPause {
public:
    using State = std::optional<MediaWatch::NowPlaying>;

    struct Dependencies {
        platform::dispatch::Queue& mainQueue; // runs the confirmation polls; its clock times them
        // The player state, read afresh at every step: the bridge's snapshot or MediaWatch's
        // in-process reading. Unknown is never taken for "not playing".
        std::function<State()> readState;
        // Sends a command to the named player; true when it went out. Empty: no way to send.
        std::function<bool(platform::media::MediaCommand, const std::string& owner)> sender = {};
        std::function<void(std::string_view)> log = {}; // default: the application log
        double pollInterval = 0.12;                     // s between confirmation checks
        double confirmLimit = 1.6;                      // s from the first check to giving up
    };

    explicit MusicControl(Dependencies dependencies);
    MusicControl(const MusicControl&) = delete;
    MusicControl& operator=(const MusicControl&) = delete;

    // The microphone has started.
    void pauseForRecording() override;
    // The recording finished, was cancelled or failed.
    void resumeAfterRecording() override;
    // The application quits: resume the paused player if that is safe, without waiting.
    void abandonDebtOnQuit() override;

    bool pausedByUs() const { return pausedByUs_; }
    const std::string& pausedOwner() const { return pausedOwner_; }
    bool busy() const { return busy_; }

private:
    using Check = std::function<bool()>;
    using Then = std::function<void(bool)>;

    bool send(platform::media::MediaCommand command, const std::string& expectedOwner);
    void resumeDebt(const std::string& owner);
    std::string takeDebt();
    void serveQueued();
    void confirm(Check check, std::optional<double> deadline, Then then);
    void log(std::string_view text) const;
    double now() const { return deps_.mainQueue.clock().uptime(); }

    Dependencies deps_;
    bool pausedByUs_ = false;
    std::string pausedOwner_;
    bool busy_ = false;
    bool pauseWanted_ = false;
    bool resumeWanted_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0); // the polls hold it weakly
};

} // namespace parlix

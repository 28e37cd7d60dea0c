#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A media player on a test's private bus: it owns "org.mpris.MediaPlayer2." + suffix and
// answers for the player object with a playback status, a one-track metadata (or none), and the
// Play and Pause methods, which it records and obeys unless it is told to refuse them. It
// serves calls on a thread of its own. Setters and calls() are safe from any thread.
class FakeMprisPlayer {
public:
    struct Options {
        std::string suffix = "fakeplayer";
        std::string status = "Playing"; // "Playing", "Paused" or "Stopped"
        bool hasTrack = true;
    };

    // Throws std::runtime_error when it cannot join the bus or own its name.
    FakeMprisPlayer(const std::string& busAddress, Options options);
    ~FakeMprisPlayer();
    FakeMprisPlayer(const FakeMprisPlayer&) = delete;
    FakeMprisPlayer& operator=(const FakeMprisPlayer&) = delete;

    std::string busName() const;
    void setStatus(const std::string& status);
    void setRefusing(bool refusing);
    // The names of the methods called, in order.
    std::vector<std::string> calls() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport

#pragma once

#include "ParlixShell/Companions/Companions.hpp"
#include "platform/audio/capture/FakeMicrophoneAccess.hpp"
#include "platform/auth/FakeOwnerAuthenticator.hpp"
#include "platform/launch/FakeUrlOpener.hpp"
#include "platform/ui/FakeFileChooser.hpp"
#include "platform/ui/FakePageWindow.hpp"
#include "tests/ParlixShell/IslandRig.hpp"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace testsupport {

// The island with its companions on fakes: the island rig, a microphone permission, an address
// opener, a folder chooser, page windows, the owner's authentication (for the archive lock), and separate manual queues
// for recognition and for draft recovery (all on the rig's clock). Recognition is scripted unless the test sets
// `recognise`: each call takes the next answer (a text, or an error to throw), and an empty
// text once the answers run out. Every recognition call is noted in `recognitions`.
struct DictationRig : IslandRig {
    DictationRig();
    ~DictationRig();

    // The island and its companions, launched, with the page loaded.
    parlix::Companions& start();
    parlix::Companions& parts() { return *companions; }

    // The trigger's press and release, as the trigger reports them.
    void press() { hooks.triggerPressed(); }
    void release() { hooks.triggerReleased(); }
    // The open capture session delivers these samples (in 50 ms buffers).
    void feed(const std::vector<float>& samples);
    // Runs every queue until nothing is due.
    void drain();

    struct Recognition {
        std::size_t samples;
        std::optional<std::string> language;
        bool translate;
        std::vector<std::string> drafts; // the drafts on disk while it ran
    };
    using Answer = std::variant<std::string, std::runtime_error>;

    std::shared_ptr<platform::auth::FakeOwnerAuthenticator> owner =
        std::make_shared<platform::auth::FakeOwnerAuthenticator>();
    platform::audio::capture::FakeMicrophoneAccess permission;
    platform::launch::FakeUrlOpener opener;
    platform::ui::FakeFileChooser chooser;
    platform::ui::FakePageWindowFactory windows;
    platform::dispatch::ManualQueue recognitionQueue{clock};
    platform::dispatch::ManualQueue recoveryQueue{clock};
    parlix::RecordingFlow::Recognise recognise;
    std::deque<Answer> answers;
    std::vector<Recognition> recognitions;
    std::vector<std::string> translations; // "target:text" asked of the translator
    std::vector<std::function<void()>> kitRequests;
    bool kitPresent = false;
    std::vector<std::string> engineSwitches;
    int pauses = 0;
    int resumes = 0;
    int accessibilityOffers = 0;
    std::filesystem::path historyPage;
    std::unique_ptr<parlix::Companions> companions;

private:
    std::string scripted(const std::vector<float>& samples, const std::optional<std::string>& language, bool translate);
};

// A 16 kHz tone loud enough not to count as silence.
std::vector<float> speech(double seconds);

} // namespace testsupport

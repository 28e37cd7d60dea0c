#pragma once

#include "ParlixShell/Flow/IslandActions.hpp"
#include "platform/audio/capture/FakeMicrophoneAccess.hpp"
#include "tests/ParlixShell/IslandRig.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The island with its actions on fakes: the island rig with a microphone permission.
// Recognition is scripted unless the test points `recognizerInUse` elsewhere before start(): each call takes the next
// answer (a text, or an error to throw), and an empty text once the answers run out. Every recognition call is noted in
// `recognitions`.
struct DictationRig : IslandRig {
    DictationRig();
    ~DictationRig();

    // The island and its actions, launched, with the page loaded.
    parlix::IslandActions& start();
    parlix::IslandActions& parts() { return *app->actions(); }

    // The trigger's press and release, as the trigger reports them.
    void press() { island->dictation().triggerPressed(); }
    void release() { island->dictation().triggerReleased(); }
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
    using Answer = FakeRecognizer::Answer;

    platform::audio::capture::FakeMicrophoneAccess permission;
    std::deque<Answer>& answers = recognizer->answers;
    std::vector<Recognition> recognitions;
    std::vector<std::string>& translations = translator->requests; // "target:text" asked of the translator
    std::vector<std::function<void()>> kitRequests;
    std::vector<std::string>& engineSwitches = engines.models; // the models the settings switched to
    int& pauses = media.pauses;
    int& resumes = media.resumes;
    int& accessibilityOffers = accessibility.trustOffers;
    std::filesystem::path historyPage;
};

// A 16 kHz tone loud enough not to count as silence.
std::vector<float> speech(double seconds);

} // namespace testsupport

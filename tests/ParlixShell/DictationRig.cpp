/*
 * Assembles the shell on fake devices, queues and a recogniser, so that a dictation runs from
 * microphone to history under the test's control. The constructor prepares a machine where
 * everything is granted, and a test changes what it needs before start(). After that feed() plays
 * sound into the open capture session and drain() carries the results through the queues.
 */
#include "tests/ParlixShell/DictationRig.hpp"

#include "ParlixShell/Sealed/Drafts.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/AudioFixtures.hpp"

namespace testsupport {

DictationRig::DictationRig() {
    hardware.setDevices({{.id = 1,
                          .name = "Built-in Microphone",
                          .uid = "mic-1",
                          .transport = platform::audio::capture::TransportType::builtIn}});
    hardware.setDefaultInput(1);
    capture.addDevice("mic-1");
    accessibility.trusted = true;
    microphoneAccess = &permission;
    historyPage = home.path() / "history.html";
    platform::files::writeAtomically(historyPage, std::string("<script>var data = __DATA__;</script>"));
    // Runs during recognition and copies the drafts pending at that moment, since the list may
    // differ once the call is over.
    recognizer->whileRunning = [this] {
        std::vector<std::string> drafts;
        for (const auto& entry : home.drafts.pending())
            drafts.push_back(entry.id.string());
        const auto& call = recognizer->calls.back();
        recognitions.push_back({call.samples, call.request.language, call.request.englishOutput, std::move(drafts)});
    };
    actions = parlix::IslandActions::Options{
        .kitPresent = [this] { return kitPresent; },
        .ensureKit = [this](std::function<void()> installed) { kitRequests.push_back(std::move(installed)); },
        .historyPage = historyPage,
        .title = "Parlix",
    };
}

DictationRig::~DictationRig() = default;

parlix::IslandActions& DictationRig::start() {
    make();
    application.run(*island);
    web().finishLoading();
    return parts();
}

void DictationRig::feed(const std::vector<float>& samples) {
    auto session = capture.lastSession();
    // Sends blocks of 800 samples, the last one shorter if need be: 0.5 s of speech() is 8000
    // samples, so ten blocks.
    for (std::size_t at = 0; at < samples.size(); at += 800) {
        auto end = std::min(samples.size(), at + 800);
        session->deliver(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                            samples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    drain();
}

void DictationRig::drain() {
    // Work on one queue may post to another, so it stops only after a pass in which all four ran
    // nothing.
    while (queue.runUntilIdle() + background.runUntilIdle() + recognitionQueue.runUntilIdle() +
               recoveryQueue.runUntilIdle() >
           0) {
    }
}

std::vector<float> speech(double seconds) {
    return audio::sine(220, 16000, static_cast<std::size_t>(seconds * 16000), 0.3f);
}

} // namespace testsupport

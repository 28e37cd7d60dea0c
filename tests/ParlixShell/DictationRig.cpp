#include "tests/ParlixShell/DictationRig.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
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
    historyPage = home.path() / "history.html";
    platform::files::writeAtomically(historyPage, std::string("<script>var data = __DATA__;</script>"));
    parlix::SettingsChoices::configure({.kitPresent = [this] { return kitPresent; }});
    parlix::ArchiveGate::configure(owner, queue);
}

DictationRig::~DictationRig() {
    companions.reset();
    island.reset();
    parlix::SettingsChoices::configure({});
    parlix::ArchiveGate::resetForTesting();
}

parlix::Companions& DictationRig::start() {
    make();
    companions = std::make_unique<parlix::Companions>(parlix::Companions::Dependencies{
        .island = *island,
        .microphone = permission,
        .accessibility = accessibility,
        .opener = opener,
        .chooser = chooser,
        .windows = windows,
        .mainQueue = queue,
        .recognitionQueue = recognitionQueue,
        .recoveryQueue = recoveryQueue,
        .recognise =
            [this](std::vector<float> samples, const std::optional<std::string>& language, bool translate) {
                return recognise ? recognise(std::move(samples), language, translate)
                                 : scripted(samples, language, translate);
            },
        .translate =
            [this](const std::string& text, const std::string& target) {
                translations.push_back(target + ":" + text);
                return parlix::TranslatorOutcome::done("[" + target + "] " + text);
            },
        .pauseMedia = [this] { ++pauses; },
        .resumeMedia = [this] { ++resumes; },
        .offerAccessibility = [this] { ++accessibilityOffers; },
        .ensureKit = [this](std::function<void()> installed) { kitRequests.push_back(std::move(installed)); },
        .kitPresent = [this] { return kitPresent; },
        .switchEngine = [this](const std::string& model) { engineSwitches.push_back(model); },
        .historyPage = historyPage,
        .title = "Parlix",
        .log = [this](std::string_view line) { journal->add("log: " + std::string(line)); }});
    hooks = island->hooks();
    application.run(*island);
    web().finishLoading();
    return *companions;
}

std::string DictationRig::scripted(const std::vector<float>& samples, const std::optional<std::string>& language,
                                   bool translate) {
    std::vector<std::string> drafts;
    for (const auto& entry : parlix::Drafts::pending())
        drafts.push_back(entry.id.string());
    recognitions.push_back({samples.size(), language, translate, std::move(drafts)});
    if (answers.empty()) return "";
    auto answer = answers.front();
    answers.pop_front();
    if (auto* error = std::get_if<std::runtime_error>(&answer)) throw *error;
    return std::get<std::string>(answer);
}

void DictationRig::feed(const std::vector<float>& samples) {
    auto session = capture.lastSession();
    for (std::size_t at = 0; at < samples.size(); at += 800) {
        auto end = std::min(samples.size(), at + 800);
        session->deliver(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                            samples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    drain();
}

void DictationRig::drain() {
    while (queue.runUntilIdle() + background.runUntilIdle() + recognitionQueue.runUntilIdle() +
               recoveryQueue.runUntilIdle() >
           0) {
    }
}

std::vector<float> speech(double seconds) {
    return audio::sine(220, 16000, static_cast<std::size_t>(seconds * 16000), 0.3f);
}

} // namespace testsupport

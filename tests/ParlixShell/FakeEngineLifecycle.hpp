#pragma once

#include "ParlixShell/Dictation/EngineLifecycle.hpp"
#include "platform/ui/FakeJournal.hpp"

#include <string>
#include <vector>

namespace testsupport {

// Writes each start-up and quit call to the journal ("hook: connectParakeet", "hook: ensureParakeet",
// "hook: ensureWhisperModel", "hook: unloadParakeet", "hook: unloadTranscriber"), keeps the
// reports it was connected to and the models it was switched to.
struct FakeEngineLifecycle final : parlix::EngineLifecycle {
    explicit FakeEngineLifecycle(platform::ui::FakeJournal& journal) : journal(journal) {}

    void connect(parlix::RecognizerReports* to) override {
        reports = to;
        if (to) note("connectParakeet");
    }
    void ensureParakeet() override { note("ensureParakeet"); }
    void ensureWhisperModel() override { note("ensureWhisperModel"); }
    void unloadParakeet() override { note("unloadParakeet"); }
    void unloadTranscriber() override { note("unloadTranscriber"); }
    void useModel(const std::string& model) override { models.push_back(model); }

    platform::ui::FakeJournal& journal;
    parlix::RecognizerReports* reports = nullptr;
    std::vector<std::string> models;

private:
    void note(const std::string& call) { journal.add("hook: " + call); }
};

} // namespace testsupport

#pragma once

#include "ParlixShell/Dictation/DictationView.hpp"

#include <string>
#include <vector>

namespace testsupport {

// A dictation view that writes each call to `calls`: "state idle", "tape", "flash text",
// "flash text 4s", "hint text", "clear hint", "level 0.5", "open".
struct FakeDictationView final : parlix::DictationView {
    void showState(const std::string& state) override { calls.push_back("state " + state); }
    void showTape() override { calls.push_back("tape"); }
    void flash(const std::string& text) override { calls.push_back("flash " + text); }
    void flash(const std::string& text, double seconds) override {
        calls.push_back("flash " + text + " " + std::to_string(static_cast<int>(seconds)) + "s");
    }
    void showHint(const std::string& text) override { calls.push_back("hint " + text); }
    void clearHint() override { calls.push_back("clear hint"); }
    void showLevel(float level) override { calls.push_back("level " + std::to_string(level)); }
    void openForRecording() override { calls.push_back("open"); }

    std::vector<std::string> calls;
};

} // namespace testsupport

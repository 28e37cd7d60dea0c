#pragma once

#include <string>
#include <string_view>

namespace parlix {

// What a dictation shows while it runs: the island's state, its hints, the live level, the
// tape mark, and the panel opened wide for a recording. The island implements it and alone
// turns these into page calls.
//
// Main thread only.
class DictationView {
public:
    virtual ~DictationView() = default;

    // One of the page's state words: "idle", "recording", "processing".
    virtual void showState(const std::string& state) = 0;
    // Whether the recording also goes to a file.
    virtual void showTape() = 0;
    // A hint that clears itself after the usual time, or after `seconds`.
    virtual void flash(const std::string& text) = 0;
    virtual void flash(const std::string& text, double seconds) = 0;
    // A hint that stays until the next one.
    virtual void showHint(const std::string& text) = 0;
    virtual void clearHint() = 0;
    // The microphone's level, 0 when no recording runs.
    virtual void showLevel(float level) = 0;
    // The panel at its expanded size with every sheet closed, as a recording opens.
    virtual void openForRecording() = 0;
};

} // namespace parlix

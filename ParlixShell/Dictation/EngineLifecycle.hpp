#pragma once

#include <string>

namespace parlix {

class RecognizerReports;

// The recognition engines as the application starts, switches and ends them: the island
// connects them to the dictation's reports and has their models prepared at launch, the
// settings switch the model, and the island releases them at quit. Preparing returns at once;
// the work runs in the background and reports through the connected reports.
//
// Main thread only.
class EngineLifecycle {
public:
    virtual ~EngineLifecycle() = default;

    // Where the engines report from now on; none (as the receiver goes): nowhere.
    virtual void connect(RecognizerReports* reports) = 0;
    // Parakeet's download and load.
    virtual void ensureParakeet() = 0;
    // The whisper model's fetch, when its file is on no disk.
    virtual void ensureWhisperModel() = 0;
    virtual void unloadParakeet() = 0;
    virtual void unloadTranscriber() = 0;
    // The user chose this model (the caller stores the setting): Parakeet is prepared (a failed
    // load retried), or the whisper transcriber swapped for that model.
    virtual void useModel(const std::string& model) = 0;
};

} // namespace parlix

#pragma once

#include "ParlixShell/Engines/ParakeetBackend.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A scripted stand-in for the speech package's Parakeet recognizer. A download reports the
// scripted progress fractions and then puts the models on disk (unless it is set to fail); a
// load makes a recognizer (unless set to fail); a recognizer returns the scripted text or
// error. Recognitions can be held to imitate a recognizer that hangs; every call is recorded.
// Thread-safe.
class FakeParakeetBackend : public parlix::ParakeetBackend {
public:
    struct Transcription {
        std::vector<float> samples;
        std::optional<norvox::Language> language;
    };

    FakeParakeetBackend();
    ~FakeParakeetBackend() override;

    bool modelsExist(const std::filesystem::path& folder) const override;
    void download(const std::filesystem::path& folder, const norvox::ProgressHandler& progress) override;
    std::shared_ptr<Recognizer> load(const std::filesystem::path& folder, Repair repair) override;

    void setInstalled(bool installed);
    void setProgress(std::vector<double> fractions);
    void setDownloadError(std::optional<std::string> error);
    void setLoadError(std::optional<std::string> error);
    void setText(std::string text);
    void setTranscribeError(std::optional<std::string> error);
    // While held, recognitions block until released.
    void holdTranscriptions();
    void releaseTranscriptions();
    // Waits (at most 10 s) until `count` recognitions are blocked by the hold.
    bool waitUntilHeld(int count) const;

    int downloadCount() const;
    int loadCount() const;
    // The repair each load was allowed, in order.
    std::vector<Repair> loadRepairs() const;
    int cleanupCount() const;
    std::vector<Transcription> transcriptions() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace testsupport

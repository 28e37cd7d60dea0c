#pragma once

#include "platform/whisper/WhisperEngine.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform::whisper {

// In-process stand-in for the recognition runtime, for tests of its callers. A model file
// loads when it exists as a regular file (unless loads are set to fail); a transcription
// returns the scripted segments. Calls can be held (they block until released) to imitate
// a runtime that hangs, and every call is recorded. Contexts share the engine's state and
// may outlive it. Thread-safe: all members may be called from any thread.
class FakeWhisperEngine : public WhisperEngine {
public:
    // What every transcription produces.
    struct Script {
        std::vector<std::string> segments;   // texts of the segments, in order
        int returnCode = 0;                  // non-zero: full() returns it and leaves no segments
        std::string detectedLanguage = "en"; // reported when the language is automatic
    };
    // One call of full(), as the fake received it.
    struct FullCall {
        FullParams params;
        std::size_t sampleCount = 0;
    };
    enum class Operation { load, full };

    FakeWhisperEngine();
    // Releases every held call so that no thread stays blocked.
    ~FakeWhisperEngine() override;
    FakeWhisperEngine(const FakeWhisperEngine&) = delete;
    FakeWhisperEngine& operator=(const FakeWhisperEngine&) = delete;

    void logSet(LogCallback callback) override;
    // Logs an info line; on failure an error line naming the path, then returns null.
    std::unique_ptr<WhisperContext> initFromFile(const std::string& path, const ContextParams& params) override;

    void setScript(Script script);
    void setLoadFails(bool fails);
    // From now on calls of `operation` block until release(operation).
    void hold(Operation operation);
    void release(Operation operation);
    // Waits until at least one call of `operation` is blocked by hold(); false after `seconds`.
    bool waitUntilBlocked(Operation operation, double seconds) const;
    // Sends a message to the installed sink, as the runtime would.
    void emitLog(LogLevel level, const std::string& text) const;

    bool hasLogSink() const;
    int loadCount() const;                        // calls of initFromFile, successful or not
    std::vector<std::string> loadedPaths() const; // paths of the successful loads
    ContextParams lastContextParams() const;
    int liveContextCount() const;  // contexts created and not yet destroyed
    int freedContextCount() const; // contexts destroyed
    std::vector<FullCall> fullCalls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform::whisper

#pragma once

#include "platform/ctranslate2/TranslatorEngine.hpp"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::ctranslate2 {

// A scriptable stand-in for the translation engine, for tests. While an object lives it is
// the installed engine factory; every Translator opened meanwhile runs on it. By default an
// open succeeds when the model folder holds a "model.bin", and a translation echoes each
// source example as a model would answer it: the target prefix, then the source tokens
// without the leading language token and the trailing "</s>". Tests replace the reply, fail
// the open, make calls throw or hold them until released, and read what was asked.
// Safe from any thread.
class FakeTranslatorEngine {
public:
    struct Call {
        std::vector<std::vector<std::string>> source;
        std::vector<std::vector<std::string>> target_prefix;
        TranslationOptions options;
        std::size_t max_batch_size = 0;
        BatchType batch_type = BatchType::examples;
    };
    using Reply = std::function<std::vector<TranslationResult>(const Call&)>;

    FakeTranslatorEngine();
    ~FakeTranslatorEngine();
    FakeTranslatorEngine(const FakeTranslatorEngine&) = delete;
    FakeTranslatorEngine& operator=(const FakeTranslatorEngine&) = delete;

    // The default reply for one example.
    static std::vector<std::string> echo(const std::vector<std::string>& source,
                                         const std::vector<std::string>& prefix);

    // Back to the default behaviour, forgetting what was asked; translators already opened on
    // the fake follow the new behaviour.
    void reset();
    // Opens fail with std::runtime_error(message) from now on; no value restores the default.
    void failOpen(std::optional<std::string> message);
    void setReply(Reply reply);
    // Tokens appended to every hypothesis of the default reply.
    void appendToHypotheses(std::vector<std::string> tokens);
    // Calls throw std::runtime_error(message) from now on; no value restores the default.
    void failTranslations(std::optional<std::string> message);
    // Calls block from now on until release().
    void hold();
    void release();

    std::vector<EngineRequest> opened() const;
    std::vector<Call> calls() const;
    std::size_t callCount() const;
    // Calls that have returned (or thrown).
    std::size_t finishedCount() const;
    // Waits until `count` calls have started; false after `seconds` without that.
    bool waitForCalls(std::size_t count, double seconds = 10) const;
    bool waitForFinished(std::size_t count, double seconds = 10) const;

private:
    class Engine;
    struct State;
    std::shared_ptr<State> state_;
    EngineFactory previous_;
};

} // namespace platform::ctranslate2

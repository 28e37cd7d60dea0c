#pragma once

#include "platform/whisper/WhisperEngine.hpp"

namespace platform::whisper {

// The real engine: every call goes through the runtime's C functions (whisper.h), which
// recognise on the CPU. The log sink is process-wide, shared by all instances; a sink that
// throws has its exception swallowed at the C boundary. Thread-safe.
class RuntimeWhisperEngine : public WhisperEngine {
public:
    void logSet(LogCallback callback) override;
    ContextParams contextDefaultParams() const override;
    FullParams fullDefaultParams(SamplingStrategy strategy) const override;
    std::unique_ptr<WhisperContext> initFromFile(const std::string& path, const ContextParams& params) override;
};

} // namespace platform::whisper

#pragma once

#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

class Supertonic3Manager;

// Supertonic3Manager as a TtsEngine. Takes the request's voice (a voice style's raw value, "M1"
// when unset, fetched on first use), language ("en" when unset) and speed.
class Supertonic3EngineAdapter final : public TtsEngine {
public:
    explicit Supertonic3EngineAdapter(const TtsEngineOptions& options);
    ~Supertonic3EngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::supertonic3; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    std::unique_ptr<Supertonic3Manager> manager_;
    TtsEngineOptions options_;
};

} // namespace norvox

#pragma once

#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

class TessaryManager;

// TessaryManager (micro variant) as a TtsEngine. Takes the request's seed; its speed is set when
// it is made.
class TessaryEngineAdapter final : public TtsEngine {
public:
    explicit TessaryEngineAdapter(const TtsEngineOptions& options);
    ~TessaryEngineAdapter() override;

    TtsBackend backend() const override { return TtsBackend::tessary; }
    void initialize() override;
    bool isAvailable() const override;
    SynthesizedAudio synthesize(std::string_view text, const SynthesisRequest& request) override;
    void cleanup() override;

private:
    std::unique_ptr<TessaryManager> manager_;
};

} // namespace norvox

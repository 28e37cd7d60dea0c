#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/ctranslate2/TransformerDecoder.hpp"
#include "platform/ctranslate2/TransformerEncoder.hpp"
#include "platform/ctranslate2/TransformerModel.hpp"
#include "platform/ctranslate2/TranslatorEngine.hpp"

#include <memory>

namespace platform::ctranslate2 {

// The translation engine of this program: runs a converted M2M100-style model folder
// (TransformerModel) on the CPU, with a compute pool of its own. Weights run in the type the
// file stores them (int8 with per-row scales, float16 or float32), whatever compute type was
// asked for. Options it has no implementation for (sampling, coverage penalty, a soft prefix
// bias, attention, alternatives, vocabulary maps, unknown-token replacement, step callbacks)
// are refused with std::invalid_argument. translate_batch may run from several threads at
// once: all per-call state lives on the caller's stack, and a call that finds the pool busy
// computes on its own thread.
class RuntimeTranslatorEngine final : public TranslatorEngine {
public:
    // threads <= 0 uses every core.
    RuntimeTranslatorEngine(std::shared_ptr<const TransformerModel> model, int threads);

    // Opens the model folder of the request; throws ModelError for a model that cannot be run
    // and std::invalid_argument for a request this engine cannot serve.
    static std::unique_ptr<TranslatorEngine> open(const EngineRequest& request);
    // The factory to install with installEngineFactory().
    static EngineFactory factory();

    std::vector<TranslationResult> translate_batch(const std::vector<std::vector<std::string>>& source,
                                                   const std::vector<std::vector<std::string>>& target_prefix,
                                                   const TranslationOptions& options, std::size_t max_batch_size,
                                                   BatchType batch_type) override;
    // The same, adding the times of its parts to `profile`.
    std::vector<TranslationResult> translate_batch(const std::vector<std::vector<std::string>>& source,
                                                   const std::vector<std::vector<std::string>>& target_prefix,
                                                   const TranslationOptions& options, std::size_t max_batch_size,
                                                   BatchType batch_type, DecodingProfile* profile);

    const TransformerModel& model() const { return *model_; }
    int threadCount() const { return pool_.threadCount(); }

private:
    std::shared_ptr<const TransformerModel> model_;
    accelerate::ComputePool pool_;
    TransformerEncoder encoder_;
    TransformerDecoder decoder_;
};

} // namespace platform::ctranslate2

#pragma once

#include "platform/ctranslate2/TranslatorEngine.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform::ctranslate2 {

// A sequence-to-sequence translator over one model folder, with the construction and the
// batch call that the translation bridge uses. The model runs on the engine installed with
// installEngineFactory(); with none installed, construction throws. translate_batch may be
// called concurrently from several threads.
class Translator {
public:
    // Opens the model; throws std::runtime_error (or the engine's own std::exception) with the
    // reason when it cannot be opened.
    Translator(const std::string& model_path, Device device, ComputeType compute_type, std::vector<int> device_indices,
               bool tensor_parallel, const ReplicaPoolConfig& config);

    // One result per source example, in order. target_prefix is empty or holds one prefix per
    // example; max_batch_size 0 translates everything in one batch.
    std::vector<TranslationResult> translate_batch(const std::vector<std::vector<std::string>>& source,
                                                   const std::vector<std::vector<std::string>>& target_prefix,
                                                   const TranslationOptions& options, std::size_t max_batch_size = 0,
                                                   BatchType batch_type = BatchType::examples) const;

private:
    std::unique_ptr<TranslatorEngine> engine_;
};

} // namespace platform::ctranslate2

#pragma once

#include "platform/ctranslate2/Device.hpp"
#include "platform/ctranslate2/ReplicaPoolConfig.hpp"
#include "platform/ctranslate2/TranslationOptions.hpp"
#include "platform/ctranslate2/TranslationResult.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ctranslate2 {

// What a Translator was asked to open.
struct EngineRequest {
    std::string model_path;      // the model folder
    Device device = Device::cpu; // where to run
    ComputeType compute_type = ComputeType::int8;
    std::vector<int> device_indices; // devices to use
    bool tensor_parallel = false;    // split one model over several devices
    ReplicaPoolConfig config;        // replicas and threads
};

// The machinery that runs a sequence-to-sequence model for a Translator. An engine must
// accept concurrent translate_batch calls from several threads.
class TranslatorEngine {
public:
    virtual ~TranslatorEngine() = default;
    virtual std::vector<TranslationResult> translate_batch(const std::vector<std::vector<std::string>>& source,
                                                           const std::vector<std::vector<std::string>>& target_prefix,
                                                           const TranslationOptions& options,
                                                           std::size_t max_batch_size, BatchType batch_type) = 0;
};

// Opens an engine on a model, throwing std::exception subclasses with the reason on failure.
using EngineFactory = std::function<std::unique_ptr<TranslatorEngine>(const EngineRequest&)>;

// Makes `factory` the one that Translators constructed from now on open their model with, and
// returns the factory it replaces. An empty factory leaves the program without an engine: no
// network implementation is built in, so that is the state at start. Safe from any thread.
EngineFactory installEngineFactory(EngineFactory factory);

} // namespace platform::ctranslate2

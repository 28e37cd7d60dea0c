/*
 * Opens a translation engine through a process-wide factory and forwards batches to it. The
 * factory sits behind a mutex, and a Translator copies it once, during construction. It then owns
 * the engine which that copy returns, so a later installation affects only later constructions. A
 * batch call takes no lock here: it checks the prefix count and goes straight to the engine.
 */
#include "platform/ctranslate2/Translator.hpp"

#include <mutex>
#include <stdexcept>

namespace platform::ctranslate2 {
namespace {

std::mutex factoryMutex;
// Built on first use, so it is ready even for an install made during static initialisation.
// Callers hold factoryMutex while they use the reference.
EngineFactory& currentFactory() {
    static EngineFactory factory;
    return factory;
}

// Returns a copy, so the slow opening of a model runs outside the lock and does not hold up other
// constructions or installs.
EngineFactory factoryNow() {
    std::lock_guard lock(factoryMutex);
    return currentFactory();
}

} // namespace

EngineFactory installEngineFactory(EngineFactory factory) {
    std::lock_guard lock(factoryMutex);
    // After the swap the parameter holds the replaced factory.
    std::swap(currentFactory(), factory);
    return factory;
}

Translator::Translator(const std::string& model_path, Device device, ComputeType compute_type,
                       std::vector<int> device_indices, bool tensor_parallel, const ReplicaPoolConfig& config) {
    auto factory = factoryNow();
    if (!factory)
        throw std::runtime_error("no translation engine is built into this program, so the model in " + model_path +
                                 " cannot be run");
    engine_ =
        factory(EngineRequest{model_path, device, compute_type, std::move(device_indices), tensor_parallel, config});
    if (!engine_) throw std::runtime_error("the translation engine returned no model for " + model_path);
}

std::vector<TranslationResult> Translator::translate_batch(const std::vector<std::vector<std::string>>& source,
                                                           const std::vector<std::vector<std::string>>& target_prefix,
                                                           const TranslationOptions& options,
                                                           std::size_t max_batch_size, BatchType batch_type) const {
    if (!target_prefix.empty() && target_prefix.size() != source.size())
        throw std::invalid_argument("the batch has " + std::to_string(source.size()) + " examples but " +
                                    std::to_string(target_prefix.size()) + " target prefixes");
    return engine_->translate_batch(source, target_prefix, options, max_batch_size, batch_type);
}

} // namespace platform::ctranslate2

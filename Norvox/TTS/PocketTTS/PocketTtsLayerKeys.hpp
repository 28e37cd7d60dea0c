#pragma once

#include "platform/core/LocalizedError.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The feature names of a PocketTTS conditioning or flow-LM step model: each layer's cache and
// position-counter outputs, found by shape and ordered by the numbers in their names, and the
// step model's transformer and end-of-speech outputs. A plain value; const use is thread-safe.
struct PocketTtsLayerKeys {
    // Whether the step model's two single outputs are looked for and required.
    enum class ModelKind { conditioning, flowLM };

    // Why a model's outputs do not make a key set.
    class DiscoveryError : public platform::LocalizedError {
    public:
        enum class Case { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        static DiscoveryError shapeMismatch(const std::string& modelName, std::int64_t expectedLayers,
                                            std::int64_t actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName, std::int64_t cacheCount,
                                               std::int64_t positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);

        Case errorCase() const { return case_; }

    private:
        DiscoveryError(Case errorCase, const std::string& description);
        Case case_;
    };

    std::vector<std::string> cacheKeys;                 // each layer's (key) cache output, layer order
    std::optional<std::vector<std::string>> vCacheKeys; // each layer's value-cache output; split layouts only
    std::vector<std::string> positionKeys;              // each layer's position-counter output
    std::optional<std::string> transformerOut;          // the [1, 1, 1024] output of a step model
    std::optional<std::string> eosLogit;                // the [1, 1, 1] output of a step model

    bool operator==(const PocketTtsLayerKeys&) const = default;

    // The keys of a model from its outputs: [2, 1, 512, 16, 64] caches sorted by
    // cacheLayerIndex, [1] counters by trailingNumber (absent last, ties by name), and for a
    // step model the last [1, 1, 1024] and [1, 1, 1] outputs. `modelName` names it in errors.
    // Throws DiscoveryError.
    static PocketTtsLayerKeys discover(const platform::coreml::MLModelDescription& description, ModelKind kind,
                                       std::int64_t expectedLayers, const std::string& modelName);
    // The fixed names of the Neural Engine models: new_k_cache<i>, new_v_cache<i>,
    // new_position<i>, and for a step model transformer_out and is_eos.
    static PocketTtsLayerKeys aneKeys(std::int64_t layers, ModelKind kind);
    // (n - 1) / 2 for a name "new_cache_<n>_..."; none for any other name.
    static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
    // The number that ends the name ("position_12" gives 12); none when it ends in no digit or
    // the digits do not parse.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);

    using NumberKey = std::optional<std::int64_t> (*)(std::string_view);
    // The order of both discoveries: ascending by `key`, names without one last, ties by name.
    static void sortByNumber(std::vector<std::string>& names, NumberKey key);
};

} // namespace norvox

#pragma once

#include "Norvox/Diarization/SortformerConfig.hpp"
#include "Norvox/Diarization/SortformerHubLoadOptions.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "Norvox/Foundation/SystemInfo.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// The loaded streaming Sortformer model and the six input arrays every call reuses: one call
// turns a chunk of mel features, the speaker cache and the FIFO of the streaming state into
// speaker probabilities for cache, FIFO and chunk frames and the chunk's pre-encoder embeddings.
// The loaders read a local bundle or the variant's bundle from the hub.
//
// Copies share the model and the input arrays: runMainModel on one value (or its copies) must
// not overlap; SortformerDiarizer calls it only under its own lock. Everything else is const.
class SortformerModels {
public:
    // The streaming geometry the model was exported with, from its creator-defined metadata.
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;          // model frames per chunk
        std::int64_t chunkLeftContext = 0;  // model frames
        std::int64_t chunkRightContext = 0; // model frames
        std::int64_t fifoLen = 0;           // model frames
        std::int64_t spkcacheLen = 0;       // model frames

        // "chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len",
        // each a decimal integer with an optional sign; none when one is missing or malformed.
        static std::optional<EmbeddedConfig> parse(const std::map<std::string, std::string>& metadata);
        friend bool operator==(const EmbeddedConfig&, const EmbeddedConfig&) = default;
    };

    // What one call gives, as the model returns it (frame-major).
    struct MainModelOutput {
        std::vector<float> predictions;     // numSpeakers per frame: cache, FIFO, chunk frames
        std::vector<float> chunkEmbeddings; // preEncoderDims per encoder frame of the chunk
        std::int64_t chunkLength = 0;       // valid encoder frames in chunkEmbeddings
    };

    // Creates the six arrays, float ones first, with the configuration's shapes; rethrows
    // ANEMemoryOptimizer::Error.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<const platform::coreml::MLModel> main,
                     double compilationDuration);

    // Compiles a package (a compiled bundle is loaded as it is) and loads it with the given
    // compute units, else recommendedComputeUnits; the compiled copy is removed again through
    // the hub's file system. Rethrows the runtime's errors.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<platform::coreml::MLComputeUnits> computeUnits = std::nullopt,
                                 std::optional<std::uint64_t> physicalMemoryBytes = std::nullopt,
                                 const ModelHub& hub = ModelHub::standard());
    // The configuration's variant and precision from the Sortformer repository, with the hub's
    // one repair cycle. SortformerError(modelLoadFailed) before any download when the
    // configuration names no variant, and when the load gives no model for the bundle; the
    // hub's errors otherwise.
    static SortformerModels loadFromHub(const SortformerConfig& config, const SortformerHubLoadOptions& options = {});

    // all, except cpuOnly (with a warning) for the fp16 high-context heads on a machine of
    // less than 8 GiB, whose Neural Engine compile takes minutes there.
    static platform::coreml::MLComputeUnits
    recommendedComputeUnits(const SortformerConfig& config,
                            std::uint64_t physicalMemoryBytes = SystemInfo::physicalMemoryBytes());
    // Low-precision GPU accumulation allowed; cpuAndNeuralEngine when the environment holds CI
    // (any value), else all. Offered to callers that load the model themselves.
    static std::shared_ptr<platform::coreml::MLModelConfiguration> defaultConfiguration();

    const std::shared_ptr<const platform::coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; } // seconds
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // One prediction. Each input is copied into its array (cut to its size, the rest zeroed)
    // with its length beside it. Throws the runtime's prediction error, and
    // SortformerError(inferenceFailed) for a missing output. `config` is not read.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;

private:
    std::shared_ptr<const platform::coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<platform::coreml::MLMultiArray> chunkArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> chunkLengthArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> fifoArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> fifoLengthArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> spkcacheArray_;
    std::shared_ptr<platform::coreml::MLMultiArray> spkcacheLengthArray_;
};

} // namespace norvox

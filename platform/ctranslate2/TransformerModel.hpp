#pragma once

#include "platform/ctranslate2/ModelConfig.hpp"
#include "platform/ctranslate2/TransformerWeights.hpp"
#include "platform/ctranslate2/Vocabulary.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

namespace platform::ctranslate2 {

class ModelFile;

// A converted M2M100-style translation model ready to run: a pre-norm Transformer with ReLU
// feed-forward layers, shared token vocabulary, stored position rows and an output projection
// without bias. Every variable the model needs must be present with the shape its dimensions
// imply, every flag must name a feature this runtime has, and no variable may be left over;
// a fault is a ModelError naming the file. Immutable after loading: one model serves any number
// of threads.
class TransformerModel {
public:
    // Reads "model.bin", "config.json" and "shared_vocabulary.json" (or ".txt") in `folder`.
    static std::shared_ptr<const TransformerModel> load(const std::filesystem::path& folder);

    // From parts already read; `modelPath` and `vocabularyPath` name the files in messages.
    TransformerModel(const ModelFile& file, ModelConfig config, Vocabulary vocabulary, const std::string& modelPath,
                     const std::string& vocabularyPath);

    const TransformerWeights& weights() const { return weights_; }
    const ModelConfig& config() const { return config_; }
    const Vocabulary& vocabulary() const { return vocabulary_; }

    std::size_t eosId() const { return eosId_; }
    std::optional<std::size_t> bosId() const { return bosId_; }
    // The token fed at decoding step 0; none when each target prefix starts with it.
    std::optional<std::size_t> decoderStartId() const { return decoderStartId_; }

    // Bytes of weights held in memory (shared storage counted once).
    std::size_t storedBytes() const { return storedBytes_; }

private:
    ModelConfig config_;
    Vocabulary vocabulary_;
    TransformerWeights weights_;
    std::size_t eosId_ = 0;
    std::optional<std::size_t> bosId_;
    std::optional<std::size_t> decoderStartId_;
    std::size_t storedBytes_ = 0;
};

} // namespace platform::ctranslate2

#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/ctranslate2/TransformerDecoder.hpp"
#include "platform/ctranslate2/TransformerEncoder.hpp"
#include "platform/ctranslate2/TransformerModel.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TinyTranslationModel.hpp"
#include "tests/support/TranslationReference.hpp"

#include <memory>

// A tiny model written to a temporary folder and loaded by the runtime, beside its reference.
struct TinyRuntime {
    explicit TinyRuntime(testsupport::TinyTranslationConfig config = {}, int threads = 2)
        : file(std::move(config)), reference(file), pool(threads) {
        file.writeFolder(folder.path());
        model = platform::ctranslate2::TransformerModel::load(folder.path());
    }

    platform::ctranslate2::TransformerEncoder encoder() { return {*model, pool}; }
    platform::ctranslate2::TransformerDecoder decoder() { return {*model, pool}; }
    std::size_t id(const std::string& token) const { return file.tokenId(token); }

    testsupport::TempDir folder;
    testsupport::TinyTranslationModel file;
    testsupport::TranslationReference reference;
    platform::accelerate::ComputePool pool;
    std::shared_ptr<const platform::ctranslate2::TransformerModel> model;
};

// A tiny model whose positions and source weigh more than its token embeddings, so that its
// hypotheses vary in tokens and length instead of repeating one token; seeds 2 and 6 end some
// hypotheses early and run others to the last position.
inline testsupport::TinyTranslationConfig lively(std::uint32_t seed, std::uint8_t weightType = 1) {
    testsupport::TinyTranslationConfig config;
    config.seed = seed;
    config.weightType = weightType;
    config.embeddingScale = 0.1f;
    config.weightScale = 4.0f;
    return config;
}

// The weight types a tiny model is written in, with a name for traces.
struct WeightType {
    std::uint8_t code;
    const char* name;
};
inline constexpr WeightType weightTypes[] = {{0, "float32"}, {4, "float16"}, {1, "int8"}};

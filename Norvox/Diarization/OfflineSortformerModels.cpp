/*
 * Loads the whole-file model from a local path or the hub and runs it on one window of mel
 * features at a time. Both loaders measure their own duration and build the object, whose
 * constructor allocates the two input arrays once. Each runOffline call then overwrites those
 * arrays completely, predicts, and copies the output into a plain float vector. Because copies of
 * the object share the arrays, calls on a copy must be serialised with calls on the original.
 */
#include "Norvox/Diarization/OfflineSortformerModels.hpp"

#include "Norvox/Diarization/DiarizerTiming.hpp"
#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <algorithm>
#include <chrono>

namespace norvox {
namespace fs = std::filesystem;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;

AppLogger offlineSortformerLogger() { return AppLogger("OfflineSortformerModels"); }

std::string twoDecimals(double value) { return platform::decimalText(value, 2); }

// Lets the output be float16, float32 or float64; runOffline converts each of them to float and
// rejects other element types.
bool isFloatingPoint(MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float32 || type == MLMultiArrayDataType::float16 ||
           type == MLMultiArrayDataType::float64;
}

} // namespace

OfflineSortformerModels::OfflineSortformerModels(OfflineSortformerConfig config,
                                                 std::shared_ptr<const platform::coreml::MLModel> main,
                                                 double compilationDuration)
    : config_(config), mainModel_(std::move(main)), compilationDuration_(compilationDuration) {
    ANEMemoryOptimizer memory;
    // The order batch, band, frame is what runOffline relies on when it takes strides 1 and 2 as
    // the band and frame steps.
    melArray_ =
        memory.createAlignedArray({1, config_.melFeatures, config_.windowMelFrames}, MLMultiArrayDataType::float32);
    melLengthArray_ = memory.createAlignedArray({1}, MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config, const fs::path& modelPath,
                                                      platform::coreml::MLComputeUnits computeUnits) {
    // Started before the compilation, so the reported duration covers compiling and loading
    // together.
    const auto start = Clock::now();
    // The test looks at the extension alone: a path ending in .mlmodelc is loaded as it stands,
    // and any other path goes through the compiler first.
    const auto compiled = modelPath.extension() == ".mlmodelc" ? modelPath : compileModelPackage(modelPath);
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    auto model = loadModelBundle(compiled, configuration);
    const double elapsed = DiarizerTiming::secondsSince(start);
    offlineSortformerLogger().info("Loaded offline Sortformer model in " + twoDecimals(elapsed) +
                                   "s (computeUnits=" + std::to_string(platform::coreml::rawValue(computeUnits)) + ")");
    return {config, std::move(model), elapsed};
}

OfflineSortformerModels OfflineSortformerModels::loadFromHub(const OfflineSortformerConfig& config,
                                                             const std::optional<fs::path>& cacheDirectory,
                                                             platform::coreml::MLComputeUnits computeUnits,
                                                             ModelLoadOptions options) {
    // Covers everything up to the finished lookup, so compilationDuration includes download time
    // when the hub had to fetch the model.
    const auto start = Clock::now();
    const auto base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const auto name = ModelNames::Sortformer::offlineBundle(config.precision);
    offlineSortformerLogger().info("Downloading offline Sortformer model: " + name + "...");
    // Overwrites a variant set by the caller, so that it names the same bundle as the one
    // requested below. The options were passed by value, so the caller's copy keeps its own.
    options.variant = name;
    const auto models = ModelHub::loadModels(Repo::sortformer, {name}, base, computeUnits, options);
    const auto found = models.find(name);
    // An absent entry and an entry holding a null model are both refused, so the constructor gets
    // a usable pointer.
    if (found == models.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    const double elapsed = DiarizerTiming::secondsSince(start);
    offlineSortformerLogger().info("Offline Sortformer model loaded from HuggingFace in " + twoDecimals(elapsed) + "s");
    return {config, found->second, elapsed};
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) {
    const auto bands = config_.melFeatures;
    const auto window = config_.windowMelFrames;
    // The caller may pass the count of all remaining frames: anything above the window is cut to
    // 3072, and a negative count becomes 0, which gives an all-zero input.
    const auto valid = std::clamp<std::int64_t>(validMelFrames, 0, window);
    // The arrays serve every window: frames past the valid ones are cleared of the last window's values.
    auto* mel = static_cast<float*>(melArray_->dataPointer());
    // Taken from the array rather than computed from its shape, because an aligned array may pad
    // its rows.
    const auto bandStride = melArray_->strides()[1], frameStride = melArray_->strides()[2];
    // Transposes from frame-major to band-major: band 2 of frame 5 is read from index 5 * 128 + 2
    // = 642 and written to 2 * bandStride + 5 * frameStride.
    for (std::int64_t b = 0; b < bands; ++b) {
        for (std::int64_t i = 0; i < valid; ++i)
            mel[b * bandStride + i * frameStride] = melTimeMajor[static_cast<std::size_t>(i * bands + b)];
        for (std::int64_t i = valid; i < window; ++i)
            mel[b * bandStride + i * frameStride] = 0.0f;
    }
    // Tells the model how many frames are real, since the zeros after them could not be told apart
    // from genuine mel values of 0.
    static_cast<std::int32_t*>(melLengthArray_->dataPointer())[0] = static_cast<std::int32_t>(valid);

    // The feature names are part of the model's interface and must match it exactly, as must the
    // output name below.
    const platform::coreml::MLDictionaryFeatureProvider input(
        {{"mel", MLFeatureValue(melArray_)}, {"mel_length", MLFeatureValue(melLengthArray_)}});
    const auto output = mainModel_->prediction(input);
    const auto value = output->featureValue("speaker_preds");
    const auto array = value ? value->multiArrayValue() : nullptr;
    // A missing feature, a feature that is not an array and a non-floating-point array all end in
    // this one error.
    if (!array || !isFloatingPoint(array->dataType())) throw SortformerError::inferenceFailed("Missing speaker_preds");
    std::vector<float> predictions(static_cast<std::size_t>(array->count()));
    // Reads by logical index instead of raw memory, so row padding in the output stays out of the
    // result and the element type is converted. 384 frames of 4 speakers give 1536 values, with
    // the speakers of one frame side by side.
    for (std::size_t i = 0; i < predictions.size(); ++i)
        predictions[i] = static_cast<float>(array->value(static_cast<std::int64_t>(i)));
    return predictions;
}

} // namespace norvox

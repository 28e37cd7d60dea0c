/*
 * Loads the detector's model and runs it over audio chunk by chunk. The public entry points take
 * the operation lock and hand over to the Locked variants, so a whole signal is processed under
 * one hold. For each chunk the samples are fitted to the model's length, the pooled inputs are
 * filled with context, samples and recurrent state, and the outputs are copied into vectors. Those
 * vectors and the tail of the chunk form the state that the next chunk must start from.
 */
#include "Norvox/VAD/VadManager.hpp"

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/VAD/VadError.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Paths.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The model's audio input is the context kept from the preceding chunk followed by the new
// samples.
constexpr std::int64_t audioInputLength = VadState::contextLength + VadManager::chunkSize;

// A steady clock keeps the measured time unaffected by changes to the system time.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string twoDecimals(double value) { return platform::decimalText(value, 2); }

// The chunk as exactly 4096 samples: cut, or extended by repeating its last sample.
std::vector<float> fittedChunk(std::span<const float> chunk) {
    // The whole buffer starts out as the padding value and the kept samples then overwrite its
    // front: of 1000 samples all are kept, and the other 3096 places repeat the last one.
    std::vector<float> fitted(VadManager::chunkSize, chunk.empty() ? 0.0f : chunk.back());
    const auto kept = std::min<std::size_t>(chunk.size(), VadManager::chunkSize);
    std::copy_n(chunk.begin(), kept, fitted.begin());
    return fitted;
}

// Pooled inputs are filled only when they hold float32, which the pool guarantees.
void clear(MLMultiArray& array) {
    // The fill below treats the storage as one unbroken run of count() floats, so the array must
    // be contiguous.
    if (array.dataType() != MLMultiArrayDataType::float32) return;
    auto* storage = static_cast<float*>(array.dataPointer());
    std::fill(storage, storage + array.count(), 0.0f);
}

// Copies at most `limit` of `values` to the array from element `offset`, never past its end.
void copyAt(MLMultiArray& array, std::span<const float> values, std::int64_t offset, std::int64_t limit) {
    if (array.dataType() != MLMultiArrayDataType::float32) return;
    // An offset past the end makes n negative; the test below must stop it before the cast to
    // size_t would turn it into a huge length.
    const auto n = std::min({limit, static_cast<std::int64_t>(values.size()), array.count() - offset});
    if (n > 0) {
        std::memcpy(static_cast<float*>(array.dataPointer()) + offset, values.data(),
                    static_cast<std::size_t>(n) * sizeof(float));
    }
}

// The first `count` values of a model output, which must be float32 and hold at least that many.
std::vector<float> leadingFloats(const MLMultiArray& array, const std::string& name, std::int64_t count) {
    if (array.dataType() != MLMultiArrayDataType::float32) {
        throw VadError::modelProcessingFailed("Output " + name + " holds " +
                                              std::string(platform::coreml::name(array.dataType())) +
                                              " values, expected float32");
    }
    // A larger output is accepted and its excess ignored; a smaller one must be refused here
    // because the copy below reads count values.
    if (array.count() < count) {
        throw VadError::modelProcessingFailed("Output " + name + " holds " + std::to_string(array.count()) +
                                              " values " + platform::coreml::describeShape(array.shape()) +
                                              ", expected at least " + std::to_string(count));
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    // A raw copy gives the elements in logical order only for a contiguous, forward layout; other
    // layouts are read element by element.
    if (array.isContiguous() && !array.hasNegativeStride()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    }
    return values;
}

// The unsigned char parameter matters because std::tolower is undefined for negative values other
// than EOF.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// Delegates to the private constructor, which load() calls directly so that this log line does not
// appear for a model it loaded itself.
VadManager::VadManager(VadConfig config, std::shared_ptr<const MLModel> vadModel)
    : VadManager(Loaded{}, config, std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(Loaded, VadConfig config, std::shared_ptr<const MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {}

fs::path VadManager::getDefaultBaseDirectory() { return platform::paths::applicationSupportDirectory() / "Norvox"; }

std::unique_ptr<VadManager> VadManager::load(VadConfig config, const std::optional<fs::path>& modelDirectory,
                                             const VadLoadOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const AppLogger logger("VadManager");
    const auto modelsDirectory = modelDirectory.value_or(getDefaultBaseDirectory()) / "Models";
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    const auto models =
        ModelHub::loadModels(Repo::vad, names, modelsDirectory, config.computeUnits, options.hubOptions());
    const auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
    // A missing entry and an entry with a null model count as the same failure, so load() does not
    // return a manager without a model.
    if (found == models.end() || !found->second) {
        logger.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    logger.info("VAD model loaded successfully");
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<VadManager> manager(new VadManager(Loaded{}, config, found->second));
    logger.info("VAD system initialized in " + twoDecimals(secondsSince(start)) + "s");
    return manager;
}

// The mutex is not recursive: code that already holds it must call the Locked variant, since
// locking again on the same thread is undefined and typically hangs.
VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    const std::lock_guard lock(operationLock_);
    return processChunkLocked(chunk, inputState);
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    // With no input state the chunk is treated as the start of a signal.
    const auto state = inputState.value_or(VadState::initial());
    const auto fitted = fittedChunk(chunk);
    // Taken from the fitted chunk, so after a short chunk the context can contain repeated
    // samples. This needs contextLength to be at most chunkSize.
    std::vector<float> nextContext(fitted.end() - VadState::contextLength, fitted.end());
    auto prediction = processUnifiedModel(fitted, state, *vadModel_);
    VadResult result;
    result.probability = prediction.probability;
    // Compares with the base threshold only; segmentation and streaming derive their own onset and
    // release thresholds from it.
    result.isVoiceActive = prediction.probability >= config_.defaultThreshold;
    // Covers fitting, filling the inputs and the prediction, but not the wait for the lock.
    result.processingTime = secondsSince(start);
    // Filled by position, so the order must match the fields of VadState.
    result.outputState = {std::move(prediction.hiddenState), std::move(prediction.cellState), std::move(nextContext)};
    return result;
}

// The single place where errors of a prediction are logged and converted. A VadError thrown inside
// predict() is caught as well and its description wrapped in a new one, so callers see the same
// case for a failed model call and for an unusable output.
VadManager::Prediction VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                                       const MLModel& model) {
    try {
        return predict(chunk, inputState, model);
    } catch (const std::exception& error) {
        const auto description = platform::describe(error);
        logger_.error("Model processing failed: " + description);
        throw VadError::modelProcessingFailed(description);
    }
}

// Must run under the operation lock, because the pooled inputs are refilled on each call and have
// to stay unchanged until the prediction is done.
VadManager::Prediction VadManager::predict(std::span<const float> chunk, const VadState& inputState,
                                           const MLModel& model) {
    const auto audio =
        memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, audioInputLength}, MLMultiArrayDataType::float32);
    const auto hidden =
        memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateLength}, MLMultiArrayDataType::float32);
    const auto cell =
        memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateLength}, MLMultiArrayDataType::float32);
    // A shorter state or context leaves the rest zero; a longer one is cut.
    clear(*audio);
    copyAt(*audio, inputState.context, 0, VadState::contextLength);
    // The new samples go directly after the context, whose full length is reserved even when fewer
    // context values were supplied.
    copyAt(*audio, chunk, VadState::contextLength, chunkSize);
    // Clearing comes before copying, so a state shorter than stateLength is not mixed with values
    // left by an earlier call.
    clear(*hidden);
    copyAt(*hidden, inputState.hiddenState, 0, VadState::stateLength);
    clear(*cell);
    copyAt(*cell, inputState.cellState, 0, VadState::stateLength);

    // The keys are the model's input names and must match them exactly.
    const platform::coreml::MLDictionaryFeatureProvider input({{"audio_input", MLFeatureValue(audio)},
                                                               {"hidden_state", MLFeatureValue(hidden)},
                                                               {"cell_state", MLFeatureValue(cell)}});
    const auto output = model.prediction(input);

    // Looks up one output and treats its absence as an error. The specific text is logged here;
    // processUnifiedModel() then logs the failure as a whole.
    const auto required = [&](const std::string& name, const char* logText, const char* errorText) {
        auto array = featureValue(*output, {name});
        if (!array) {
            logger_.error(logText);
            throw VadError::modelProcessingFailed(errorText);
        }
        return array;
    };
    const auto probability = required("vad_output", "No vad output found", "No VAD output");
    const auto nextHidden =
        required("new_hidden_state", "No new hidden state output found", "No new hidden state output");
    const auto nextCell = required("new_cell_state", "No new cell state output found", "No new cell state output");
    // The values are copied out, so the state handed to the caller does not depend on the model's
    // output arrays.
    return {leadingFloats(*probability, "vad_output", 1).front(),
            leadingFloats(*nextHidden, "new_hidden_state", VadState::stateLength),
            leadingFloats(*nextCell, "new_cell_state", VadState::stateLength)};
}

std::shared_ptr<MLMultiArray> VadManager::featureValue(const platform::coreml::MLFeatureProvider& provider,
                                                       const std::vector<std::string>& names) {
    // Exact names are tried for the whole list before any partial match, so a loosely similar
    // feature cannot displace an exact one.
    for (const auto& name : names) {
        if (auto value = provider.featureValue(name); value && value->multiArrayValue())
            return value->multiArrayValue();
    }
    const auto featureNames = provider.featureNames();
    for (const auto& name : names) {
        const auto wanted = lowerCased(name);
        // Only the first matching feature is tried for each name; if it holds no multi-array, the
        // search goes on with the next name. For example, "vad_output" would find a feature called
        // "VAD_Output_1".
        const auto match = std::find_if(featureNames.begin(), featureNames.end(), [&](const std::string& feature) {
            return lowerCased(feature).find(wanted) != std::string::npos;
        });
        if (match == featureNames.end()) continue;
        if (auto value = provider.featureValue(*match); value && value->multiArrayValue())
            return value->multiArrayValue();
    }
    // Null means no usable feature; predict() turns it into an error.
    return nullptr;
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    // Held for the whole signal, so another thread's model call waits until the last chunk is
    // done.
    const std::lock_guard lock(operationLock_);
    return processAudioSamplesLocked(samples);
}

std::vector<VadResult> VadManager::processAudioSamplesLocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    auto state = VadState::initial();
    for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
        // The last chunk may be short: 10000 samples give chunks of 4096, 4096 and 1808, and
        // fittedChunk() extends the last one.
        const auto chunk = samples.subspan(start, std::min<std::size_t>(chunkSize, samples.size() - start));
        results.push_back(processChunkLocked(chunk, state));
        // Chunks must run in order because each starts from the state the one before it produced.
        // This is a copy, so every result keeps its own output state.
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const fs::path& file) {
    // The conversion finishes before processAudioSamples() takes the lock, so slow file reading
    // does not hold up other model calls. The converted samples are a temporary that lives until
    // the full expression ends, which covers the whole pass.
    return processAudioSamples(audioConverter_.resampleAudioFile(file));
}

std::vector<VadResult> VadManager::process(const platform::audio::PCMBuffer& buffer) {
    // As with a file, the conversion runs outside the operation lock.
    return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

} // namespace norvox

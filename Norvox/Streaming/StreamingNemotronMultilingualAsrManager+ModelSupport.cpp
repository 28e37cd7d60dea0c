/*
 * Supports the loading and running of models: it finds or compiles bundles on disk, reads compute
 * units from the environment, prepares reusable output arrays and runs models once on placeholder
 * input. Bundles and units are settled while models load; the warm-up comes last, as it needs the
 * installed models and the stream's state arrays. A bundle that cannot be found throws, since
 * nothing could run without it. An unknown unit name, a failed move of a compiled bundle, an
 * output without a backing array or a failed warm-up run is tolerated, and work goes on without
 * it.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Compat.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Streaming/FeatureArrays.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The width of the decoder output and projected frames the warm-up feeds; the models' own
// constant, not the configuration's decoder size.
constexpr std::int64_t jointWidth = 640;

std::shared_ptr<MLMultiArray> zeros(MLMultiArray::Shape shape, MLMultiArrayDataType type) {
    return std::make_shared<MLMultiArray>(std::move(shape), type);
}

// Bytes are mapped one by one, which is enough for the ASCII names it is compared with.
std::string uppercased(std::string_view text) {
    std::string upper(text);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

// Runs one warm-up prediction; its output and any failure are dropped.
void warmupRun(const platform::coreml::MLModel& model, MLDictionaryFeatureProvider::Dictionary inputs,
               const platform::coreml::MLPredictionOptions& options = {}) {
    try {
        compatPrediction(model, MLDictionaryFeatureProvider(std::move(inputs)), options);
    } catch (const std::exception&) {
        // A warm-up never fails its caller; the real first chunk reports what is wrong.
    }
}

} // namespace

// Prefers the compiled bundle. Otherwise it compiles the package and moves the result into
// `directory`, so later calls succeed at the first test. The call can therefore write to the model
// directory.
fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(platform::files::FileSystem& files,
                                                                    const AppLogger& logger, const fs::path& directory,
                                                                    const std::string& compiled,
                                                                    const std::string& uncompiled) {
    auto compiledPath = directory / compiled;
    if (platform::files::exists(files, compiledPath)) return compiledPath;
    const auto packagePath = directory / uncompiled;
    if (!platform::files::exists(files, packagePath)) {
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " +
                                         directory.string());
    }
    // Built from the stem of `compiled`: "encoder.mlmodelc" gives "encoder" and then
    // "encoder.mlmodelc" again. The path differs from compiledPath only if `compiled` has another
    // extension, and then an earlier result is found by the test below.
    auto target = directory / (fs::path(compiled).stem().string() + ".mlmodelc");
    if (platform::files::exists(files, target)) return target;

    logger.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    auto temporary = compileModelPackage(packagePath);
    try {
        // A compiled bundle is a directory, and a directory cannot be renamed over one that has
        // content, so whatever has appeared at the target since the test is cleared first.
        platform::files::removeAll(files, target);
        files.rename(temporary, target);
        return target;
    } catch (const std::exception& error) {
        logger.warning(std::string("Could not cache compiled model next to .mlpackage (") + error.what() +
                       "); using temp path.");
        // The model can still be loaded from here, but nothing was cached, so the next call
        // compiles again. This happens, for example, when the temporary path is on another volume
        // and the rename fails.
        return temporary;
    }
}

// Ignores case but needs the whole name, with no trimming: "cpu_and_ne" gives cpuAndNeuralEngine,
// while "NE" or " ALL" gives nothing.
std::optional<MLComputeUnits> StreamingNemotronMultilingualAsrManager::parseComputeUnits(std::string_view value) {
    static constexpr std::array<std::pair<std::string_view, MLComputeUnits>, 5> names{{
        {"CPU", MLComputeUnits::cpuOnly},
        {"CPU_ONLY", MLComputeUnits::cpuOnly},
        {"CPU_AND_NE", MLComputeUnits::cpuAndNeuralEngine},
        {"CPU_AND_GPU", MLComputeUnits::cpuAndGPU},
        {"ALL", MLComputeUnits::all},
    }};
    const auto upper = uppercased(value);
    for (const auto& [name, units] : names)
        if (upper == name) return units;
    return std::nullopt;
}

// When the variable is unset or its value is unknown, the result is `base` itself and not a copy,
// so changing it would change the configuration shared by the other models.
std::shared_ptr<MLModelConfiguration> StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    const std::string& name, std::shared_ptr<MLModelConfiguration> base, const AppLogger& logger) {
    const auto value = platform::Environment::get(name);
    if (!value) return base;
    const auto upper = uppercased(*value);
    const auto units = parseComputeUnits(*value);
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + upper + "; ignoring");
        return base;
    }
    // Only the units are taken: the other settings of `base` are deliberately left behind.
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(*units);
    logger.info(name + "=" + upper + " → MLComputeUnits." + std::to_string(platform::coreml::rawValue(*units)));
    return configuration;
}

// Outputs that go back in as inputs, as h_out does when it becomes the next h_in. They get no
// fixed array, because the next run would then write its output over the memory it is reading its
// input from.
const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    // A function-local static is built once, on first use, so the returned reference stays valid
    // for later callers.
    static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// Gives each remaining output one array that every prediction with these options writes into,
// which saves an allocation per run. Such an output must be read before the next run with the same
// options; runStep does so by choosing its token before it returns. Null means there is nothing to
// back, and runStep then uses default options.
StreamingNemotronMultilingualAsrManager::Options
StreamingNemotronMultilingualAsrManager::makePredictionOptions(const Model& model) {
    if (!model) return nullptr;
    platform::coreml::MLPredictionOptions::OutputBackings backings;
    for (const auto& output : model->modelDescription().outputDescriptions) {
        if (loopbackOutputNames().contains(output.name) || !output.multiArrayConstraint) continue;
        const auto& shape = output.multiArrayConstraint->shape;
        // An array needs a fixed size in each dimension. The shape {1, 1, 640} gets one; {1, 0,
        // 640} is left to the prediction.
        if (shape.empty() || std::ranges::any_of(shape, [](std::int64_t d) { return d <= 0; })) continue;
        try {
            backings.emplace(output.name, zeros(shape, output.multiArrayConstraint->dataType));
        } catch (const std::exception&) {
            // An output that cannot be backed is simply returned in a new array by each prediction.
        }
    }
    if (backings.empty()) return nullptr;
    auto options = std::make_shared<platform::coreml::MLPredictionOptions>();
    options->setOutputBackings(std::move(backings));
    return options;
}

void StreamingNemotronMultilingualAsrManager::warmupModels() {
    const std::lock_guard lock(mutex_);
    warmupLocked();
}

// Runs the encoder, one decoder variant and the batched joint, as far as they are loaded. The live
// stream arrays serve as inputs, but the outputs are dropped, so the stream does not move on.
void StreamingNemotronMultilingualAsrManager::warmupLocked() {
    const auto& s = stream_;
    // After cleanup(), which releases the encoder and these arrays, the warm-up ends here and does
    // not log a completion.
    if (!models_.encoder || !s.cacheChannel || !s.cacheTime || !s.cacheLen || !s.hState || !s.cState) return;
    const auto& c = *config_;
    // warmupRun catches what its prediction throws, but its arguments are built before it is
    // entered, so a failed allocation among them needs this outer try.
    try {
        warmupRun(
            *models_.encoder,
            {
                {"mel", MLFeatureValue(zeros({1, c.melFeatures, c.totalMelFrames}, MLMultiArrayDataType::float32))},
                {"mel_length", MLFeatureValue(FeatureArrays::int32Holding({1}, c.totalMelFrames))},
                {"prompt_id", MLFeatureValue(FeatureArrays::int32Holding({1}, language_.currentPromptId))},
                {"cache_channel", MLFeatureValue(s.cacheChannel)},
                {"cache_time", MLFeatureValue(s.cacheTime)},
                {"cache_len", MLFeatureValue(s.cacheLen)},
            });
    } catch (const std::exception&) {
        // The inputs could not be made; the decoder path still warms up.
    }
    std::shared_ptr<MLMultiArray> token;
    std::shared_ptr<MLMultiArray> tokenLength;
    std::shared_ptr<MLMultiArray> frame;
    // These inputs are shared by the decoder variants below. If one of them cannot be made, the
    // whole rest of the warm-up is given up, the batched joint included.
    try {
        token = FeatureArrays::int32Holding({1, 1}, c.blankIdx);
        tokenLength = FeatureArrays::int32Holding({1}, 1);
        frame = zeros({1, c.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (const std::exception&) {
        return;
    }
    // The argmax and the fused decoder_joint models take the same five inputs. warmupRun receives
    // its dictionary by value, so this one stays intact.
    const MLDictionaryFeatureProvider::Dictionary fused{
        {"token", MLFeatureValue(token)},   {"token_length", MLFeatureValue(tokenLength)},
        {"h_in", MLFeatureValue(s.hState)}, {"c_in", MLFeatureValue(s.cState)},
        {"encoder", MLFeatureValue(frame)},
    };
    if (models_.decoderJointArgmax) {
        warmupRun(*models_.decoderJointArgmax, fused);
    } else if (models_.decoderJoint) {
        warmupRun(*models_.decoderJoint, fused);
    } else if (models_.decoder && models_.joint) {
        warmupRun(*models_.decoder, {{"token", MLFeatureValue(token)},
                                     {"token_length", MLFeatureValue(tokenLength)},
                                     {"h_in", MLFeatureValue(s.hState)},
                                     {"c_in", MLFeatureValue(s.cState)}});
        // The joint is fed a placeholder and not the decoder's output, which warmupRun has
        // dropped. It is therefore run even when the decoder run failed.
        try {
            warmupRun(*models_.joint,
                      {{"encoder", MLFeatureValue(frame)},
                       {"decoder", MLFeatureValue(zeros({1, jointWidth, 1}, MLMultiArrayDataType::float32))}});
        } catch (const std::exception&) {
            // The decoder input could not be made.
        }
    }
    if (models_.jointNoEncProjBatched) {
        try {
            const platform::coreml::MLPredictionOptions fresh;
            // Sets a whole window of projected frames against a single decoder output: with K = 4
            // the shapes are {1, 4, 640} and {1, 640, 1}.
            warmupRun(*models_.jointNoEncProjBatched,
                      {{"encoder_proj", MLFeatureValue(zeros({1, models_.jointNoEncProjBatchedK, jointWidth},
                                                             MLMultiArrayDataType::float32))},
                       {"decoder", MLFeatureValue(zeros({1, jointWidth, 1}, MLMultiArrayDataType::float32))}},
                      options_.jointNoEncProjBatched ? *options_.jointNoEncProjBatched : fresh);
        } catch (const std::exception&) {
            // The inputs could not be made.
        }
    }
    // Says that the warm-up has come to its end, not that each run succeeded: failed runs are
    // dropped without a trace.
    logger_.info("Model warm-up complete");
}

} // namespace norvox

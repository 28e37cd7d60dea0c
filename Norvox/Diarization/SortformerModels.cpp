/*
 * Loads the Sortformer Core ML model and runs single predictions on it. load and loadFromHub both
 * settle the compute units, time the work and hand the model to the constructor, which checks the
 * geometry and allocates six input arrays shaped by the configuration. runMainModel then
 * overwrites those arrays in place, predicts and gathers the outputs, accepting each one under an
 * "_out" name or the plain name. Since the arrays outlive a call and are shared between copies,
 * each call has to replace their whole contents.
 */
#include "Norvox/Diarization/SortformerModels.hpp"

#include "Norvox/Diarization/DiarizerTiming.hpp"
#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLShapedArray.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

namespace norvox {
using platform::decimalText;
namespace fs = std::filesystem;
using platform::coreml::Float16;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLShapedArray;

namespace {

const AppLogger& sortformerModelsLogger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

// A decimal integer: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
    std::string_view digits = text;
    // std::from_chars takes a leading minus but not a plus, so the plus is cut off here and the
    // minus stays in the text.
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    // The first character after the one permitted sign must be a digit. For "+-5" the plus is gone
    // and the minus is not skipped a second time, so the text is refused, though from_chars alone
    // would read -5.
    const auto first = plus || digits.empty() || digits.front() != '-' ? digits : digits.substr(1);
    if (first.empty() || first.front() < '0' || first.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number out of the 64-bit range sets the error; trailing text such as the x in "188x"
    // leaves end short of the last character. Both give none rather than a partial value.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Narrows a frame count for the int32 length arrays. The range is checked before the cast, so
// 2147483648 throws instead of wrapping to a negative length; name only serves the message.
std::int32_t lengthValue(std::int64_t length, const char* name) {
    if (length < 0 || length > std::numeric_limits<std::int32_t>::max()) {
        throw SortformerError::invalidState(std::string(name) + " " + std::to_string(length) +
                                            " is outside the model's 32-bit range");
    }
    return static_cast<std::int32_t>(length);
}

// Copies what fits from the start (through the array's strides) and zeroes the rest; an array
// that does not hold 32-bit floats is left as it is.
void fill(MLMultiArray& array, std::span<const float> values) {
    if (array.dataType() != MLMultiArrayDataType::float32) return;
    auto* storage = static_cast<float*>(array.dataPointer());
    const auto count = array.count();
    const auto copied = std::min<std::int64_t>(count, static_cast<std::int64_t>(values.size()));
    // The loop covers the full array, not just the copied part, because the array still holds the
    // previous call's values. The index is logical; storageOffset turns it into a memory position,
    // as the rows may be padded for alignment.
    for (std::int64_t i = 0; i < count; ++i)
        storage[array.storageOffset(i)] = i < copied ? values[static_cast<std::size_t>(i)] : 0.0f;
}

// The scalars of an output of element type T; none when the output is absent or another type.
template <class T> std::optional<std::vector<T>> scalarsOf(const MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const auto& array = *value->multiArrayValue();
    if (array.dataType() != MLShapedArray<T>::dataType) return std::nullopt;
    return MLShapedArray<T>(array).scalars();
}

template <class T>
std::optional<std::vector<T>> firstOf(const MLFeatureProvider& outputs, const std::string& preferred,
                                      const std::string& fallback) {
    auto values = scalarsOf<T>(outputs, preferred);
    if (!values) values = scalarsOf<T>(outputs, fallback);
    return values;
}

// Reads a length output as int32 and takes its first element, since runMainModel works on a batch
// of one. An empty output is treated like a missing one, so front() never runs on an empty vector.
std::optional<std::int64_t> firstLength(const MLFeatureProvider& outputs, const std::string& name) {
    const auto values = scalarsOf<std::int32_t>(outputs, name);
    if (!values || values->empty()) return std::nullopt;
    return values->front();
}

// float32 is tried under both names before float16, so widening happens only when neither name
// holds float32. With no usable form it throws rather than return an empty vector that would look
// like a chunk without frames.
std::vector<float> embeddingsOf(const MLFeatureProvider& outputs) {
    if (auto values = firstOf<float>(outputs, "chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs")) return *values;
    // The float16 form of the "_out" output, widened.
    if (const auto halves = scalarsOf<Float16>(outputs, "chunk_pre_encoder_embs_out")) {
        std::vector<float> values;
        values.reserve(halves->size());
        for (const auto half : *halves)
            values.push_back(half.toFloat());
        return values;
    }
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
}

// A configuration without a variant compares unequal to both values and gives false.
// recommendedComputeUnits relies on this: past its first test modelVariant is certain to be set.
bool isHighContext(const SortformerConfig& config) {
    using ModelNames::Sortformer::Variant;
    return config.modelVariant == Variant::highContextV2 || config.modelVariant == Variant::highContextV2_1;
}

} // namespace

std::optional<SortformerModels::EmbeddedConfig>
SortformerModels::EmbeddedConfig::parse(const std::map<std::string, std::string>& metadata) {
    EmbeddedConfig config;
    // Each metadata key is paired with the member it fills, so a new field needs one entry here.
    // The pointers go into the local config, which is returned only once all entries have parsed;
    // a single bad one gives none, never a half-filled geometry.
    const std::pair<const char*, std::int64_t*> fields[] = {{"chunk_len", &config.chunkLen},
                                                            {"chunk_left_context", &config.chunkLeftContext},
                                                            {"chunk_right_context", &config.chunkRightContext},
                                                            {"fifo_len", &config.fifoLen},
                                                            {"spkcache_len", &config.spkcacheLen}};
    for (const auto& [key, field] : fields) {
        const auto it = metadata.find(key);
        if (it == metadata.end()) return std::nullopt;
        const auto value = parseDecimal(it->second);
        if (!value) return std::nullopt;
        *field = *value;
    }
    return config;
}

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<const MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    config.checkStreamingGeometry();
    // The leading 1 is the batch size. The element types matter: fill writes only to float32
    // arrays, and the length arrays are int32 to match lengthValue.
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures},
                                                       MLMultiArrayDataType::float32);
    fifoArray_ =
        memoryOptimizer_->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, MLMultiArrayDataType::float32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims},
                                                          MLMultiArrayDataType::float32);
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                         std::uint64_t physicalMemoryBytes) {
    if (!isHighContext(config) || config.precision != ModelNames::Sortformer::ModelPrecision::fp16) {
        return MLComputeUnits::all;
    }
    // Bytes to GiB as a fraction, so nothing is rounded before the comparison: 8589934592 bytes
    // are exactly 8.0 and get all, while 8000000000 bytes are about 7.45 and get cpuOnly.
    const double gibibytes = static_cast<double>(physicalMemoryBytes) / static_cast<double>(1ull << 30);
    if (gibibytes >= 8) return MLComputeUnits::all;
    sortformerModelsLogger().warning(
        "Loading large fp16 " + std::string(ModelNames::Sortformer::name(*config.modelVariant)) + " head on a " +
        decimalText(gibibytes, 1) +
        "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
        "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
        "computeUnits explicitly to override.");
    return MLComputeUnits::cpuOnly;
}

std::shared_ptr<MLModelConfiguration> SortformerModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(
        platform::Environment::isSet("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits,
                                        std::optional<std::uint64_t> physicalMemoryBytes, const ModelHub& hub) {
    sortformerModelsLogger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    sortformerModelsLogger().info("Compiling main model...");
    // The extension alone decides. It also records who owns the bundle: a compiled copy made here
    // has to be deleted here, while a .mlmodelc given by the caller must stay.
    const bool compiled = mainModelPath.extension() == ".mlmodelc";
    const auto bundle = compiled ? mainModelPath : compileModelPackage(mainModelPath);
    MLModelConfiguration configuration;
    configuration.setComputeUnits(
        computeUnits
            ? *computeUnits
            : recommendedComputeUnits(config, physicalMemoryBytes.value_or(SystemInfo::physicalMemoryBytes())));
    std::shared_ptr<const MLModel> main;
    // A failed load must not leave the compiled copy behind, so it is removed before the same
    // exception goes on to the caller.
    try {
        main = loadModelBundle(bundle, configuration);
    } catch (...) {
        if (!compiled) platform::files::removeAll(hub.fileSystem(), bundle);
        throw;
    }
    // The loaded model holds what it needs; the compiled copy in the temporary folder goes.
    if (!compiled) platform::files::removeAll(hub.fileSystem(), bundle);
    sortformerModelsLogger().info("Loaded main Sortformer model (computeUnits=" +
                                  std::to_string(platform::coreml::rawValue(configuration.computeUnits())) + ")");
    const auto elapsed = DiarizerTiming::secondsSince(start);
    sortformerModelsLogger().info("Models loaded in " + decimalText(elapsed, 2) + "s");
    return SortformerModels(config, std::move(main), elapsed);
}

SortformerModels SortformerModels::loadFromHub(const SortformerConfig& config,
                                               const SortformerHubLoadOptions& options) {
    sortformerModelsLogger().info("Loading Sortformer models from HuggingFace...");
    // Taken before the hub call, so the duration stored in the model includes any download as well
    // as the load.
    const auto start = std::chrono::steady_clock::now();
    const auto directory = options.cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const auto path = ModelNames::Sortformer::bundle(config);
    if (!path) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    sortformerModelsLogger().info("Downloading Sortformer models from HuggingFace from bundle: " + *path + "...");
    const auto units =
        options.computeUnits
            ? *options.computeUnits
            : recommendedComputeUnits(config, options.physicalMemoryBytes.value_or(SystemInfo::physicalMemoryBytes()));

    const auto load =
        ModelHub::orStandard(options.hub).loadOptions(options.progressHandler, options.cancellation, *path);
    const auto models = ModelHub::loadModels(Repo::sortformer, {*path}, directory, units, load);
    // The result is looked up by the bundle name that was asked for; a missing entry and a null
    // model are the same failure, so the constructor never gets a null pointer from here.
    const auto it = models.find(*path);
    if (it == models.end() || !it->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const auto elapsed = DiarizerTiming::secondsSince(start);
    sortformerModelsLogger().info("Sortformer models loaded from HuggingFace in " + decimalText(elapsed, 2) + "s");
    return SortformerModels(config, it->second, elapsed);
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    return EmbeddedConfig::parse(mainModel_->modelDescription().metadata.creatorDefined);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig&) const {
    // The spans may be shorter than the arrays. An empty speaker cache gives an array of zeros,
    // and its length array then has to carry 0.
    fill(*chunkArray_, chunk);
    fill(*spkcacheArray_, spkcache);
    fill(*fifoArray_, fifo);
    chunkLengthArray_->setValue(0, lengthValue(chunkLength, "chunk length"));
    fifoLengthArray_->setValue(0, lengthValue(fifoLength, "FIFO length"));
    spkcacheLengthArray_->setValue(0, lengthValue(spkcacheLength, "speaker-cache length"));

    using platform::coreml::MLFeatureValue;
    // The keys are the model's input names and must match them exactly. Each array travels with
    // its length, since the shapes are fixed and the padding cannot be seen from them.
    const platform::coreml::MLDictionaryFeatureProvider inputs(
        {{"chunk", MLFeatureValue(chunkArray_)},
         {"chunk_lengths", MLFeatureValue(chunkLengthArray_)},
         {"spkcache", MLFeatureValue(spkcacheArray_)},
         {"spkcache_lengths", MLFeatureValue(spkcacheLengthArray_)},
         {"fifo", MLFeatureValue(fifoArray_)},
         {"fifo_lengths", MLFeatureValue(fifoLengthArray_)}});
    const auto outputs = mainModel_->prediction(inputs);

    MainModelOutput output;
    auto predictions = firstOf<float>(*outputs, "speaker_preds_out", "speaker_preds");
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    output.predictions = std::move(*predictions);
    // The length follows the same two-name order as the other outputs, but through int32 scalars.
    // Without it the count of valid embedding frames would be unknown, so its absence is an error,
    // not zero.
    auto length = firstLength(*outputs, "chunk_pre_encoder_lengths_out");
    if (!length) length = firstLength(*outputs, "chunk_pre_encoder_lengths");
    if (!length) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }
    output.chunkLength = *length;
    output.chunkEmbeddings = embeddingsOf(*outputs);
    return output;
}

} // namespace norvox

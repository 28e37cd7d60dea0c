/*
 * Loads the Core ML model with its side files and runs one chunk per call. Both public loaders end
 * in loadModel, which checks the side files before it constructs the object. The constructor
 * allocates the input and output arrays once; run and runSplit refill the inputs, predict through
 * predictTimed and copy the results out with readOutput and floats. run gives the model the chunk,
 * cache and FIFO separately, while runSplit projects the chunk itself and passes one packed
 * sequence. Because the arrays are reused, results have to be copied before the next call.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3Models.hpp"

#include "Norvox/Diarization/CountArithmetic.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"
#include "Norvox/Diarization/Nemotron3/StageStopwatch.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Diarization.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace norvox {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLPredictionOptions;

namespace {

constexpr std::int64_t projectionRows = 1024; // 8 stacked mel frames of 128 bands
// 1024 rows x 512 columns x 4 bytes per float32; loadModel accepts no other size.
constexpr std::size_t projectionBytes = 2097152;
// loadFromHuggingFace looks for this file within the model folder, so a folder that exists without
// it is downloaded again.
constexpr std::string_view compiledMarker = "coremldata.bin";
constexpr std::string_view hubRepository = "Norvale/nemotron-3-diarization-coreml";
// Written to attn_bias for unused rows. It stays finite even as float16, whose lowest value is
// -65504.
constexpr float maskedBias = -30000.0f;

AppLogger logger() { return AppLogger("Nemotron3Models"); }

std::string formatSeconds(double seconds) { return platform::decimalText(seconds, 2); }

// The local folder drops the "-coreml" ending of the repository's folder name: "x-coreml" is
// stored under "x".
fs::path repositoryFolderIn(const fs::path& root) {
    auto name = folderName(Repo::nemotron3Diarization);
    constexpr std::string_view suffix = "-coreml";
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return root / name;
}

// The required side files missing from the repository folder.
std::set<std::string> missingSideFiles(const Nemotron3Config& config, const fs::path& folder,
                                       platform::files::FileSystem& files) {
    std::set<std::string> missing;
    std::vector<std::string_view> required{ModelNames::Nemotron3::silenceEmbeddingFile};
    // Without the split graph the projection file is not needed, so its absence must not trigger a
    // download.
    if (config.splitGraph) required.push_back(ModelNames::Nemotron3::preEncodeProjectionFile);
    for (const auto name : required)
        if (!platform::files::exists(files, folder / name)) missing.emplace(name);
    return missing;
}

void fetchSideFiles(const std::set<std::string>& missing, const fs::path& folder, const ModelHub& hub) {
    if (missing.empty()) return;
    SubdirectoryDownloadOptions options;
    // The filter is inverted: whatever is not in `missing` is skipped, so files already present
    // are not fetched again. Paths must match the names exactly. The set is captured by copy,
    // which keeps the filter independent of the caller's set.
    options.shouldSkip = [missing](const std::string& path) { return !missing.contains(path); };
    options.hub = &hub;
    ModelHub::downloadSubdirectory(Repo::nemotron3Diarization, "", folder, options);
}

std::shared_ptr<MLMultiArray> plainArray(MLMultiArray::Shape shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// The data type the model declares for an output, float16 when it declares none.
MLMultiArrayDataType declaredType(const MLModel& model, const std::string& name) {
    // The description may be null or carry no array constraint, so both are tested before the type
    // is read.
    const auto* output = model.modelDescription().outputDescription(name);
    if (output && output->multiArrayConstraint) return output->multiArrayConstraint->dataType;
    return MLMultiArrayDataType::float16;
}

// Writes the value into the first element, so `array` must have int32 storage. Values outside 0 to
// 2147483647 throw, because the narrowing cast would otherwise turn them into a different length.
void storeLength(MLMultiArray& array, std::int64_t value, const char* what) {
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max())
        throw Nemotron3Error::invalidState(std::string(what) + " " + std::to_string(value) + " does not fit 32 bits");
    *static_cast<std::int32_t*>(array.dataPointer()) = static_cast<std::int32_t>(value);
}

// Reads through value(i), which works for types and layouts that cannot be copied as a block. It
// converts one element at a time, so floats uses it as the fallback.
std::vector<float> elementwise(const MLMultiArray& array) {
    std::vector<float> out(size(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i)
        out[size(i)] = static_cast<float>(array.value(i));
    return out;
}

// `count` elements of float32 or float16 storage from `offset` as floats.
std::vector<float> spannedBlock(const MLMultiArray& array, std::int64_t count) {
    std::vector<float> out(size(count));
    // Anything other than float32 is read as float16 here, so the caller must have ruled out other
    // types; floats does that before calling. The elements must also lie one after another in
    // storage.
    if (array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(out.data(), array.dataPointer(), size(count) * sizeof(float));
    } else {
        platform::accelerate::convertHalfToFloat(
            std::span(static_cast<const std::uint16_t*>(array.dataPointer()), size(count)), out);
    }
    return out;
}

} // namespace

// Arrays that live as long as the models and are refilled for each prediction. embsBacking stays
// null for a split graph, where runSplit computes the embeddings itself. predictionOptions is part
// of the shared state too: once predict clears its backings, they stay cleared for later calls.
struct Nemotron3Models::Buffers {
    ANEMemoryOptimizer memoryOptimizer;
    std::shared_ptr<MLMultiArray> chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength;
    std::shared_ptr<MLMultiArray> packed, attnBias, outputMask; // split graph only
    std::shared_ptr<MLMultiArray> predsBacking, hiresBacking, embsBacking;
    MLPredictionOptions predictionOptions;
};

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : model_(std::move(model)), silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)), compilationDuration_(compilationDuration),
      buffers_(std::make_shared<Buffers>()) {
    // Comes before the arrays are shaped, since their sizes are derived from the same config.
    config.checkGeometry();
    auto& b = *buffers_;
    auto& memory = b.memoryOptimizer;
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    const auto D = config.preEncoderDims, n = config.numSpeakers, P = config.packedFrames();
    b.chunk = memory.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
    b.chunkLength = memory.createAlignedArray({1}, i32);
    b.spkcache = memory.createAlignedArray({1, config.spkcacheLen, D}, f32);
    b.spkcacheLength = memory.createAlignedArray({1}, i32);
    b.fifo = memory.createAlignedArray({1, config.fifoLen, D}, f32);
    b.fifoLength = memory.createAlignedArray({1}, i32);
    // These three stay null otherwise, which is how runSplit recognises a configuration it cannot
    // serve.
    if (config.splitGraph) {
        b.packed = memory.createAlignedArray({1, P, D}, f32);
        b.attnBias = plainArray({1, 1, 1, P});
        b.outputMask = plainArray({1, P, 1});
    }
    MLPredictionOptions::OutputBackings backings;
    // The backings take the element type the model declares, so the prediction can write into them
    // directly. The keys must equal the model's output names, which readOutput looks up again.
    b.predsBacking =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, P, n}, declaredType(*model_, "speaker_preds"));
    // Each packed row expands to upsampleFactor rows in this output, hence P x upsampleFactor.
    b.hiresBacking = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, P * config.upsampleFactor, n},
                                                    declaredType(*model_, "speaker_preds_10ms"));
    backings.emplace("speaker_preds", b.predsBacking);
    backings.emplace("speaker_preds_10ms", b.hiresBacking);
    if (!config.splitGraph) {
        b.embsBacking = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, config.chunkEncFrames(), D},
                                                       declaredType(*model_, "chunk_pre_encode_embs"));
        backings.emplace("chunk_pre_encode_embs", b.embsBacking);
    }
    b.predictionOptions.setOutputBackings(std::move(backings));
}

// Bytes that are not valid UTF-8 give nullopt, which discardStaleCache treats like a missing
// marker. Trimming removes the newline that loadFromHuggingFace writes after the version.
std::optional<std::string> Nemotron3Models::markerTag(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!platform::unicode::isValidUtf8(text)) return std::nullopt;
    return platform::unicode::trimmed(text);
}

std::vector<float> Nemotron3Models::sideFileFloats(std::span<const std::uint8_t> bytes) {
    // Integer division drops an incomplete last value: 10 bytes give 2 floats. Callers check the
    // size themselves.
    std::vector<float> values(bytes.size() / sizeof(float));
    // Copying bytes avoids any alignment demand on the input; the values are taken in the
    // machine's own byte order.
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Removes the whole repository folder, side files and other model variants included, unless its
// marker equals the current version. It must therefore run before anything checks which files are
// present.
void Nemotron3Models::discardStaleCache(const fs::path& repositoryFolder, platform::files::FileSystem& files) {
    if (!platform::files::exists(files, repositoryFolder)) return;
    std::optional<std::string> tag;
    try {
        tag = markerTag(platform::files::readAll(files, repositoryFolder / ModelNames::Nemotron3::weightsVersionFile));
    } catch (const std::exception&) {
        // A missing or unreadable marker marks the cache as stale.
    }
    const std::string_view current = ModelNames::Nemotron3::weightsVersion;
    // An empty optional compares unequal to any string, so a marker that could not be read leads
    // to removal as well.
    if (tag == current) return;
    logger().info("Cached Nemotron 3 models are from " + (tag && !tag->empty() ? *tag : "an earlier release") +
                  "; replacing with " + std::string(current) + ".");
    platform::files::removeAll(files, repositoryFolder);
}

// Clears a stale cache, downloads what is absent, writes the marker and then loads. A complete,
// current cache is loaded without a download.
Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     MLComputeUnits computeUnits,
                                                     const ProgressHandler& progressHandler, const ModelHub& hub) {
    auto& files = hub.fileSystem();
    const auto root = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const auto repositoryFolder = repositoryFolderIn(root);
    // The same relative path names the model in the repository and below the local folder, so the
    // download lands where the check below looks.
    const auto modelPath = config.hubSubdirectory() + "/" + config.modelFileName;
    const auto modelFolder = repositoryFolder / modelPath;
    discardStaleCache(repositoryFolder, files);

    if (!platform::files::exists(files, modelFolder / compiledMarker)) {
        logger().info("Downloading " + modelPath + " from " + std::string(hubRepository) + "...");
        SubdirectoryDownloadOptions options;
        options.progressHandler = progressHandler;
        options.hub = &hub;
        ModelHub::downloadSubdirectory(Repo::nemotron3Diarization, modelPath, repositoryFolder, options);
    }
    // The list is built after the stale cache is gone, so side files removed with it are fetched
    // again.
    fetchSideFiles(missingSideFiles(config, repositoryFolder, files), repositoryFolder, hub);
    try {
        // Written after the downloads: if the first download into a new folder throws, the folder
        // stays unmarked and the next call starts over instead of loading a partial one.
        platform::files::writeAtomically(files, repositoryFolder / ModelNames::Nemotron3::weightsVersionFile,
                                         std::string(ModelNames::Nemotron3::weightsVersion) + "\n");
    } catch (const std::exception&) {
        // Without a marker the next hub load treats the cache as stale and fetches it again.
    }
    return loadModel(config, modelFolder, repositoryFolder, computeUnits, files);
}

// Loads from a local directory that holds both the model and the side files. There is no download
// and no version check; the hub merely supplies the file system.
Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      MLComputeUnits computeUnits, const ModelHub& hub) {
    return loadModel(config, directory / config.modelFileName, directory, computeUnits, hub.fileSystem());
}

// Common end of both loaders. The compiled model is preferred, and a .mlpackage beside it is
// compiled when the compiled one is absent. Missing or wrongly sized side files throw
// modelLoadFailed here, so they do not surface later as a bad prediction.
Nemotron3Models Nemotron3Models::loadModel(const Nemotron3Config& config, const fs::path& modelURL,
                                           const fs::path& assetsDirectory, MLComputeUnits computeUnits,
                                           platform::files::FileSystem& files) {
    StageStopwatch clock;
    MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    std::shared_ptr<MLModel> model;
    if (platform::files::exists(files, modelURL)) {
        model = loadModelBundle(modelURL, configuration);
    } else {
        // Same name with another extension: "m.mlmodelc" becomes "m.mlpackage" in the same folder.
        auto package = modelURL;
        package.replace_extension(".mlpackage");
        if (!platform::files::exists(files, package))
            throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                                  modelURL.parent_path().string());
        model = loadModelBundle(compileModelPackage(package), configuration);
    }

    std::vector<float> silence;
    try {
        silence = sideFileFloats(
            platform::files::readAll(files, assetsDirectory / ModelNames::Nemotron3::silenceEmbeddingFile));
    } catch (const std::exception&) {
        throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + assetsDirectory.string());
    }
    // The embedding must have one value per encoder dimension; with preEncoderDims 512 that is a
    // file of 2048 bytes.
    if (static_cast<std::int64_t>(silence.size()) != config.preEncoderDims)
        throw Nemotron3Error::modelLoadFailed("learnable_sil_emb.bin has " + std::to_string(silence.size()) +
                                              " floats, expected " + std::to_string(config.preEncoderDims));

    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = platform::files::readAll(files, assetsDirectory / ModelNames::Nemotron3::preEncodeProjectionFile);
        } catch (const std::exception&) {
            // A failed read is turned into an empty buffer, so a missing file and one of the wrong
            // size end in the same error below.
            bytes.clear();
        }
        if (bytes.size() != projectionBytes)
            throw Nemotron3Error::modelLoadFailed(
                "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + assetsDirectory.string());
        projection = sideFileFloats(bytes);
    }
    // Covers compiling when it was needed, loading the model and reading the side files.
    const double duration = clock.lap();
    logger().info("Loaded Nemotron 3 diarization model in " + formatSeconds(duration) + "s");
    return Nemotron3Models(config, std::move(model), std::move(silence), std::move(projection), duration);
}

// Tries with the output backings and, if that fails, once more without them. The second call is
// outside the try block, so its failure reaches the caller.
std::shared_ptr<const MLFeatureProvider> Nemotron3Models::predict(const MLFeatureProvider& input) {
    auto& options = buffers_->predictionOptions;
    try {
        return model_->prediction(input, options);
    } catch (const platform::CancellationError&) {
        // Handled ahead of the general case so that a cancelled call is not retried.
        throw;
    } catch (const std::exception& error) {
        // With no backings set they cannot be the cause, and a retry would repeat the same call.
        if (options.outputBackings().empty()) throw;
        logger().warning(std::string("Output backings rejected (") + error.what() + "); retrying without them");
        // The options live in the shared buffers, so the following predictions go straight to the
        // call without backings.
        options.setOutputBackings({});
    }
    return model_->prediction(input, options);
}

// Splits the caller's clock into stages: the time up to here is input preparation, then comes the
// prediction. Both prediction outputs are read after the second lap, so their time falls into the
// readback lap that the caller takes on the same clock.
std::shared_ptr<const MLFeatureProvider> Nemotron3Models::predictTimed(const MLFeatureProvider& input, Output& output,
                                                                       StageStopwatch& clock) {
    output.inputPrepSeconds = clock.lap();
    auto result = predict(input);
    output.predictSeconds = clock.lap();
    output.predictions = readOutput(*result, "speaker_preds", buffers_->predsBacking);
    output.highResPredictions = readOutput(*result, "speaker_preds_10ms", buffers_->hiresBacking);
    return result;
}

// Prefers the array in the result. The backing is used only while it is still registered in the
// options: after predict has dropped the backings, the array would hold values from an earlier
// chunk. If neither source is available, it throws.
std::vector<float> Nemotron3Models::readOutput(const MLFeatureProvider& result, const std::string& name,
                                               const std::shared_ptr<MLMultiArray>& backing) const {
    const auto value = result.featureValue(name);
    if (value && value->multiArrayValue()) return floats(*value->multiArrayValue());
    // Backings that were taken count even when the result does not list them.
    if (backing && buffers_->predictionOptions.outputBackings().contains(name)) return floats(*backing);
    throw Nemotron3Error::inferenceFailed("Missing " + name + " output");
}

// Runs the unsplit graph, which returns the chunk embeddings as an output next to the two sets of
// predictions.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state, const Nemotron3Config& config) {
    auto& b = *buffers_;
    StageStopwatch clock;
    Output output;
    b.memoryOptimizer.optimizedCopy(chunk, *b.chunk, 0, true);
    b.memoryOptimizer.optimizedCopy(std::span<const float>(state.spkcache), *b.spkcache, 0, true);
    b.memoryOptimizer.optimizedCopy(std::span<const float>(state.fifo), *b.fifo, 0, true);
    // The arrays have fixed shapes, so these lengths tell the model how many of their frames are
    // real.
    storeLength(*b.chunkLength, chunkLength, "chunk length");
    storeLength(*b.spkcacheLength, state.spkcacheLength, "speaker-cache length");
    storeLength(*b.fifoLength, state.fifoLength, "FIFO length");
    const MLDictionaryFeatureProvider input({{"chunk", MLFeatureValue(b.chunk)},
                                             {"chunk_lengths", MLFeatureValue(b.chunkLength)},
                                             {"spkcache", MLFeatureValue(b.spkcache)},
                                             {"spkcache_lengths", MLFeatureValue(b.spkcacheLength)},
                                             {"fifo", MLFeatureValue(b.fifo)},
                                             {"fifo_lengths", MLFeatureValue(b.fifoLength)}});
    const auto result = predictTimed(input, output, clock);
    output.chunkEmbeddings = readOutput(*result, "chunk_pre_encode_embs", b.embsBacking);
    // A partly filled encoder frame counts as a whole one: 60 mel frames with a subsampling factor
    // of 8 give 8. The embeddings keep their full row count, and this length says how many of the
    // rows belong to real audio.
    output.chunkLength = ceilDivide(chunkLength, config.subsamplingFactor);
    output.readbackSeconds = clock.lap();
    return output;
}

// Does in code what run leaves to the model: projects the chunk, joins cache, FIFO and chunk
// without gaps, and marks the rows in use. The inputs are checked first because the copies below
// work on raw pointers.
Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state, const Nemotron3Config& config) {
    auto& b = *buffers_;
    if (!b.packed || !b.attnBias || !b.outputMask || !preEncodeProjection_)
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    const auto E = config.chunkEncFrames(), D = config.preEncoderDims, P = config.packedFrames();
    // The multiplication reads E full rows of 1024 values, whatever chunkLength says, so the chunk
    // must arrive padded to full size.
    if (chunk.size() < size(E * projectionRows))
        throw Nemotron3Error::invalidState("the chunk holds " + std::to_string(chunk.size()) + " values, " +
                                           std::to_string(E * projectionRows) + " are needed");
    const auto L = state.spkcacheLength, C = state.fifoLength;
    const auto v = ceilDivide(chunkLength, config.subsamplingFactor);
    // Bounds for the row copies: v may not exceed the E projected rows, L and C may not reach past
    // their vectors, and the three together must fit the P packed rows.
    if (chunkLength < 0 || v > E || L < 0 || C < 0 || size(L * D) > state.spkcache.size() ||
        size(C * D) > state.fifo.size() || L + C + v > P)
        throw Nemotron3Error::invalidState("chunk length " + std::to_string(chunkLength) + ", cache length " +
                                           std::to_string(L) + " and FIFO length " + std::to_string(C) +
                                           " do not fit the packed sequence of " + std::to_string(P) + " rows");
    StageStopwatch clock;
    Output output;
    output.chunkEmbeddings.assign(size(E * D), 0.0f);
    // Multiplies E x 1024 by 1024 x D, giving one embedding of D values per encoder frame. The
    // flat mel buffer already has this row layout, so it needs no rearranging. Rows past v are
    // computed too but are not packed.
    platform::accelerate::gemm({.m = static_cast<int>(E),
                                .n = static_cast<int>(D),
                                .k = static_cast<int>(projectionRows),
                                .a = chunk.data(),
                                .lda = static_cast<int>(projectionRows),
                                .b = preEncodeProjection_->data(),
                                .ldb = static_cast<int>(D),
                                .c = output.chunkEmbeddings.data(),
                                .ldc = static_cast<int>(D)});

    auto* packed = static_cast<float*>(b.packed->dataPointer());
    // Rows of the aligned array may lie further apart than D, so they are placed one at a time by
    // the array's own stride.
    const auto rowStride = b.packed->strides()[1];
    const auto placeRows = [&](const float* rows, std::int64_t count, std::int64_t at) {
        for (std::int64_t r = 0; r < count; ++r)
            std::copy_n(rows + r * D, D, packed + (at + r) * rowStride);
    };
    // The order is cache, FIFO, chunk. With L 2, C 3 and v 4 they take rows 0 to 1, 2 to 4 and 5
    // to 8, so used is 9.
    placeRows(state.spkcache.data(), L, 0);
    placeRows(state.fifo.data(), C, L);
    placeRows(output.chunkEmbeddings.data(), v, L + C);
    const auto used = L + C + v;
    // The buffer still holds the previous call's rows, and a shorter sequence would otherwise
    // leave some of them behind.
    for (std::int64_t r = used; r < P; ++r)
        std::fill_n(packed + r * rowStride, D, 0.0f);
    // Both masks are rewritten in full for the same reason. A used row gets bias 0 and output mask
    // 1; an unused one gets maskedBias and 0.
    for (std::int64_t i = 0; i < P; ++i) {
        b.attnBias->setValue(i, i < used ? 0.0 : maskedBias);
        b.outputMask->setValue(i, i < used ? 1.0 : 0.0);
    }
    const MLDictionaryFeatureProvider input({{"packed", MLFeatureValue(b.packed)},
                                             {"attn_bias", MLFeatureValue(b.attnBias)},
                                             {"output_mask", MLFeatureValue(b.outputMask)}});
    // The returned provider is not needed: both predictions are already stored in `output`, and
    // the embeddings were computed above.
    predictTimed(input, output, clock);
    output.chunkLength = v;
    output.readbackSeconds = clock.lap();
    return output;
}

// Copies an array into a tightly packed vector, dropping any padding between rows. Block copies
// serve the common float layouts; everything else goes through elementwise, which gives the same
// order but more slowly.
std::vector<float> Nemotron3Models::floats(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const auto type = array.dataType();
    const bool convertible = type == MLMultiArrayDataType::float32 || type == MLMultiArrayDataType::float16;
    // Block copies need float data with neighbouring elements in the last dimension and no
    // negative stride. An empty array leaves here as well, since the block size below would be
    // wrong for zero rows.
    if (!convertible || strides.empty() || strides.back() != 1 || array.hasNegativeStride() || array.count() == 0)
        return elementwise(array);
    const auto rank = shape.size();
    // True when every dimension before the last two is 1, as in {1, P, n}. The rank test comes
    // first because end() - 2 is not valid for a shorter shape.
    const bool rowsOnly = rank >= 2 && std::all_of(shape.begin(), shape.end() - 2, [](auto d) { return d == 1; });
    if (rowsOnly) {
        const auto rows = shape[rank - 2], columns = shape[rank - 1], rowStride = strides[rank - 2];
        // The last row is read without its padding, which the storage need not contain. With 3
        // rows of 8 columns and a row stride of 16, 2 x 16 + 8 = 40 elements are read and 24 are
        // kept.
        const auto block = spannedBlock(array, (rows - 1) * rowStride + columns);
        std::vector<float> out(size(rows * columns));
        for (std::int64_t r = 0; r < rows; ++r)
            std::copy_n(block.begin() + r * rowStride, columns, out.begin() + r * columns);
        return out;
    }
    // Other ranks can be copied in one piece, but only if there is no padding in any dimension.
    if (strides == MLMultiArray::packedStrides(shape)) return spannedBlock(array, array.count());
    return elementwise(array);
}

} // namespace norvox

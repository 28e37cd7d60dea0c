/*
 * Fetches, loads and hands out the models of the synthesis stages. loadIfNeeded() finds the
 * repository folder, loads the default bundles into a local array and publishes them together; the
 * stage getters then copy pointers out of that set. Requests by token count use the default model
 * when it is long enough, and otherwise a bucket model loaded on demand from the same folder. Slow
 * work runs under loadLock_ alone, and lock_ is taken briefly inside it to read or publish state.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/coreml/MLModel.hpp"

#include <chrono>

namespace norvox {
namespace {

namespace names = ModelNames::StyleTTS2;
using platform::coreml::MLComputeUnits;

// Any bucket other than 64 and 128 gets the 256 file, so the argument must come from
// resolveBucket().
std::string_view bucketFile(bool bert, std::int64_t bucket) {
    switch (bucket) {
    case 64: return bert ? names::bertT64File : names::fusedDiffusionSamplerT64File;
    case 128: return bert ? names::bertT128File : names::fusedDiffusionSamplerT128File;
    default: return bert ? names::bertT256File : names::fusedDiffusionSamplerT256File;
    }
}

} // namespace

// loader_ is built from the member download_, as the parameter has been moved from by then. This
// relies on download_ being declared before loader_ in the class.
StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, MLComputeUnits computeUnits,
                                         ModelSetLoadOptions download)
    : logger_(TtsEngineLoggers::loggerFor("StyleTTS2ModelStore")), directory_(std::move(directory)),
      computeUnits_(computeUnits), download_(std::move(download)),
      loader_(download_.fileSystem(), CompiledModelLoader::Errors::of<StyleTTS2Error>(), download_.cancellation,
              logger_),
      bucketBertModels_(StyleTTS2Constants::bucketTokenSizes),
      bucketSamplerModels_(StyleTTS2Constants::bucketTokenSizes) {}

void StyleTTS2ModelStore::loadIfNeeded() {
    // Held to the end of the load, so a second caller waits here and then returns at the check
    // below.
    const std::lock_guard loading(loadLock_);
    {
        const std::lock_guard guard(lock_);
        // One stage can stand for the whole set because the array is published in a single
        // assignment.
        if (models_[static_cast<std::size_t>(Stage::textEncoder)]) return;
    }
    const auto repo = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_, download_);
    {
        // The folder is published before the models load, so repoDir() answers even if a bundle
        // then fails to load.
        const std::lock_guard guard(lock_);
        repoDirectory_ = repo;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + repo.string() + "…");
    // Started after the download step, so the logged time covers loading alone.
    const auto start = std::chrono::steady_clock::now();
    struct Bundle {
        Stage stage;
        std::string_view file;
        MLComputeUnits placed; // when the caller allows more than the CPU
    };
    static constexpr std::array<Bundle, stageCount> bundles{{
        {Stage::textEncoder, names::textEncoderFile, MLComputeUnits::cpuOnly},
        {Stage::bert, names::bertFile, MLComputeUnits::all},
        {Stage::refEncoder, names::refEncoderFile, MLComputeUnits::cpuAndGPU},
        {Stage::fusedDiffusionSampler, names::fusedDiffusionSamplerFile, MLComputeUnits::all},
        {Stage::durationPredictor, names::durationPredictorFile, MLComputeUnits::cpuOnly},
        {Stage::fusedF0nHarSource, names::fusedF0nHarSourceFile, MLComputeUnits::cpuOnly},
        {Stage::decoderPre, names::decoderPreFile, MLComputeUnits::cpuAndNeuralEngine},
        {Stage::decoderUpsample, names::decoderUpsampleFile, MLComputeUnits::cpuOnly},
    }};
    std::array<Model, stageCount> models;
    // Slots are chosen by stage value, not by table position. An exception from any bundle
    // discards the local array and leaves models_ untouched, so a later call can try again.
    for (const auto& bundle : bundles)
        models[static_cast<std::size_t>(bundle.stage)] = loadBundle(repo, bundle.file, bundle.placed);
    {
        const std::lock_guard guard(lock_);
        models_ = std::move(models);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info("StyleTTS2 default models loaded in " + platform::decimalText(elapsed.count(), 2) + "s");
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadBundle(const std::filesystem::path& repo, std::string_view file,
                                                           MLComputeUnits placed) const {
    return loader_.load(repo, std::string(file), unlessCpuOnly(computeUnits_, placed));
}

// Returns a shared pointer copied under the lock, so a model in a caller's hands outlives an
// unload().
StyleTTS2ModelStore::Model StyleTTS2ModelStore::loaded(Stage stage) const {
    const std::lock_guard guard(lock_);
    auto model = models_[static_cast<std::size_t>(stage)];
    if (!model) throw StyleTTS2Error::notInitialized();
    return model;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::textEncoder() const { return loaded(Stage::textEncoder); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::bert() const { return loaded(Stage::bert); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::refEncoder() const { return loaded(Stage::refEncoder); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedDiffusionSampler() const {
    return loaded(Stage::fusedDiffusionSampler);
}
StyleTTS2ModelStore::Model StyleTTS2ModelStore::durationPredictor() const { return loaded(Stage::durationPredictor); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedF0nHarSource() const { return loaded(Stage::fusedF0nHarSource); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderPre() const { return loaded(Stage::decoderPre); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderUpsample() const { return loaded(Stage::decoderUpsample); }

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(std::int64_t tokenCount) {
    return bucketModel(tokenCount, Stage::bert);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount) {
    return bucketModel(tokenCount, Stage::fusedDiffusionSampler);
}

// Looks in the cache, then takes the load lock, looks again and loads. With the default model's
// limit of 57 tokens, 57 uses the default, 58 the 64 bucket and 65 the 128 bucket. A count beyond
// the largest bucket throws before any lock is taken or download started.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(std::int64_t tokenCount, Stage stage) {
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return loaded(stage);
    const auto bucket = resolveBucket(tokenCount);
    const bool isBert = stage == Stage::bert;
    auto& models = isBert ? bucketBertModels_ : bucketSamplerModels_;
    // Copies the pointer while lock_ is held, since the map entry may go away once it is released.
    // The lock also ends with the call, which matters because lock_ is not recursive and is taken
    // again below.
    const auto loadedBucket = [&]() -> std::optional<Model> {
        const std::lock_guard guard(lock_);
        if (const auto* kept = models.find(bucket)) return *kept;
        return std::nullopt;
    };
    // Served without loadLock_, so a bucket already in memory is not held up by another load.
    if (auto model = loadedBucket()) return *model;
    const std::lock_guard loading(loadLock_);
    // Another caller may have loaded it while this one waited.
    if (auto model = loadedBucket()) return *model;
    // Read under loadLock_, so no default load can change the folder between here and the bundle
    // load.
    const auto repo = repoDirectoryIfLoaded();
    if (!repo) throw StyleTTS2Error::notInitialized();
    StyleTTS2ResourceDownloader::ensureBucket(bucket, *repo, download_);
    auto model = loadBundle(*repo, bucketFile(isBert, bucket), MLComputeUnits::all);
    // loadLock_ is still held here, which keeps the order loadLock_ then lock_ and stops unload()
    // from slipping in between loading and keeping the model.
    const std::lock_guard guard(lock_);
    return models.keep(bucket, std::move(model));
}

// A count equal to a bucket size fits it: 64 gives 64, 129 gives 256 and 257 throws.
std::int64_t StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) {
    if (const auto bucket = BucketedModels<Model>::bucketFor(StyleTTS2Constants::bucketTokenSizes, tokenCount))
        return *bucket;
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

std::optional<std::filesystem::path> StyleTTS2ModelStore::repoDirectoryIfLoaded() const {
    const std::lock_guard guard(lock_);
    return repoDirectory_;
}

std::filesystem::path StyleTTS2ModelStore::repoDir() const {
    auto repo = repoDirectoryIfLoaded();
    if (!repo) throw StyleTTS2Error::notInitialized();
    return *repo;
}

void StyleTTS2ModelStore::unload() {
    // Taken first so that a running load publishes before the clearing; otherwise its models could
    // reappear after unload() returned.
    const std::lock_guard loading(loadLock_);
    const std::lock_guard guard(lock_);
    // Drops the store's own references only. repoDirectory_ stays set, so repoDir() still answers
    // while the stage getters throw notInitialized until the next load.
    models_ = {};
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

} // namespace norvox

#include "Norvox/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/StringFormat.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <chrono>

namespace norvox {
namespace {

namespace names = ModelNames::StyleTTS2;
using platform::coreml::MLComputeUnits;

std::string_view bucketFile(bool bert, std::int64_t bucket) {
    switch (bucket) {
    case 64: return bert ? names::bertT64File : names::fusedDiffusionSamplerT64File;
    case 128: return bert ? names::bertT128File : names::fusedDiffusionSamplerT128File;
    default: return bert ? names::bertT256File : names::fusedDiffusionSamplerT256File;
    }
}

} // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, MLComputeUnits computeUnits)
    : logger_("StyleTTS2ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void StyleTTS2ModelStore::loadIfNeeded() {
    const std::lock_guard loading(loadLock_);
    {
        const std::lock_guard guard(lock_);
        if (models_[static_cast<std::size_t>(Stage::textEncoder)]) return;
    }
    const auto repo = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        const std::lock_guard guard(lock_);
        repoDirectory_ = repo;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + repo.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    struct Bundle {
        Stage stage;
        std::string_view file;
        Placement placement;
    };
    static constexpr std::array<Bundle, stageCount> bundles{{
        {Stage::textEncoder, names::textEncoderFile, Placement::cpuOnly},
        {Stage::bert, names::bertFile, Placement::all},
        {Stage::refEncoder, names::refEncoderFile, Placement::cpuAndGPU},
        {Stage::fusedDiffusionSampler, names::fusedDiffusionSamplerFile, Placement::all},
        {Stage::durationPredictor, names::durationPredictorFile, Placement::cpuOnly},
        {Stage::fusedF0nHarSource, names::fusedF0nHarSourceFile, Placement::cpuOnly},
        {Stage::decoderPre, names::decoderPreFile, Placement::cpuAndNeuralEngine},
        {Stage::decoderUpsample, names::decoderUpsampleFile, Placement::cpuOnly},
    }};
    std::array<Model, stageCount> models;
    for (const auto& bundle : bundles)
        models[static_cast<std::size_t>(bundle.stage)] = loadBundle(repo, bundle.file, bundle.placement);
    {
        const std::lock_guard guard(lock_);
        models_ = std::move(models);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info("StyleTTS2 default models loaded in " + platform::formatted("%.2f", elapsed.count()) + "s");
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadBundle(const std::filesystem::path& repo, std::string_view file,
                                                           Placement placement) const {
    const auto url = repo / file;
    const std::string name(file);
    if (!platform::files::exists(platform::files::FileSystem::standard(), url)) {
        throw StyleTTS2Error::modelFileNotFound(name);
    }
    MLComputeUnits units = MLComputeUnits::cpuOnly;
    if (computeUnits_ != MLComputeUnits::cpuOnly) {
        switch (placement) {
        case Placement::cpuOnly: units = MLComputeUnits::cpuOnly; break;
        case Placement::all: units = MLComputeUnits::all; break;
        case Placement::cpuAndGPU: units = MLComputeUnits::cpuAndGPU; break;
        case Placement::cpuAndNeuralEngine: units = MLComputeUnits::cpuAndNeuralEngine; break;
        }
    }
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    Model model;
    try {
        model = loadModelBundle(url, configuration);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::corruptedModel(name, error.what());
    }
    logger_.info("Loaded " + name);
    return model;
}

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

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(std::int64_t tokenCount, Stage stage) {
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return loaded(stage);
    const auto bucket = resolveBucket(tokenCount);
    const bool isBert = stage == Stage::bert;
    auto& models = isBert ? bucketBertModels_ : bucketSamplerModels_;
    const auto loadedBucket = [&]() -> std::optional<Model> {
        const std::lock_guard guard(lock_);
        if (const auto found = models.find(bucket); found != models.end()) return found->second;
        return std::nullopt;
    };
    if (auto model = loadedBucket()) return *model;
    const std::lock_guard loading(loadLock_);
    // Another caller may have loaded it while this one waited.
    if (auto model = loadedBucket()) return *model;
    const auto repo = repoDirectoryIfLoaded();
    if (!repo) throw StyleTTS2Error::notInitialized();
    StyleTTS2ResourceDownloader::ensureBucket(bucket, *repo);
    auto model = loadBundle(*repo, bucketFile(isBert, bucket), Placement::all);
    const std::lock_guard guard(lock_);
    models[bucket] = model;
    return model;
}

std::int64_t StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) {
    for (const auto bucket : StyleTTS2Constants::bucketTokenSizes)
        if (bucket >= tokenCount) return bucket;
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
    const std::lock_guard loading(loadLock_);
    const std::lock_guard guard(lock_);
    models_ = {};
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

} // namespace norvox

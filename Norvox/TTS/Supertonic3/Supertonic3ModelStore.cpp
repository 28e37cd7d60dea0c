#include "Norvox/TTS/Supertonic3/Supertonic3ModelStore.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/StringFormat.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <chrono>

namespace norvox {
namespace {

namespace names = ModelNames::Supertonic3;
using platform::coreml::MLComputeUnits;

} // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<std::filesystem::path> directory,
                                             MLComputeUnits computeUnits, Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits),
      veOption_(vectorEstimator) {}

MLComputeUnits Supertonic3ModelStore::unlessCpuOnly(MLComputeUnits units) const {
    return computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : units;
}

void Supertonic3ModelStore::loadIfNeeded() {
    const std::lock_guard guard(lock_);
    if (textEncoder_) return;
    const auto repo = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
    repoDirectory_ = repo;
    const auto configFile = repo / names::configFile;
    if (platform::files::exists(platform::files::FileSystem::standard(), configFile)) {
        try {
            config_ = Supertonic3Config::decode(platform::files::readText(configFile));
        } catch (const std::exception& error) {
            logger_.warning("Failed to decode tts.json (" + std::string(error.what()) +
                            "); using compile-time defaults");
        }
    }
    logger_.info("Loading Supertonic-3 CoreML models from " + repo.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    textEncoder_ = loadModel(repo, std::string(names::textEncoderFile), computeUnits_);
    durationPredictor_ = loadModel(repo, std::string(names::durationPredictorFile), computeUnits_);
    vocoder_ = loadModel(repo, std::string(names::vocoderFile), computeUnits_);
    switch (veOption_.kind()) {
    case Supertonic3VectorEstimator::Kind::dynamic:
        vectorEstimator_ =
            loadModel(repo, names::vectorEstimatorFileFor(rawValue(veOption_.quantization()), std::nullopt),
                      unlessCpuOnly(MLComputeUnits::cpuAndGPU));
        break;
    case Supertonic3VectorEstimator::Kind::fp16Dynamic:
        vectorEstimator_ = loadModel(repo, std::string(names::vectorEstimatorFile), computeUnits_);
        break;
    case Supertonic3VectorEstimator::Kind::aneBucketed: break; // per bucket, on first use
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info("Supertonic-3 models loaded in " + platform::formatted("%.2f", elapsed.count()) + "s");
}

Supertonic3ModelStore::Model Supertonic3ModelStore::loadModel(const std::filesystem::path& repo,
                                                              const std::string& fileName, MLComputeUnits units) const {
    const auto url = repo / fileName;
    if (!platform::files::exists(platform::files::FileSystem::standard(), url)) {
        throw Supertonic3Error::modelFileNotFound(fileName);
    }
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    Model model;
    try {
        model = loadModelBundle(url, configuration);
    } catch (const std::exception& error) {
        throw Supertonic3Error::corruptedModel(fileName, error.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::loaded(const Model& model) const {
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
    const std::lock_guard guard(lock_);
    return loaded(textEncoder_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
    const std::lock_guard guard(lock_);
    return loaded(durationPredictor_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
    const std::lock_guard guard(lock_);
    return loaded(vocoder_);
}

Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    const std::lock_guard guard(lock_);
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        return {loaded(vectorEstimator_), latentLength};
    }
    std::optional<std::int64_t> bucket;
    for (const int size : names::aneBuckets) {
        if (size >= latentLength) {
            bucket = size;
            break;
        }
    }
    if (!bucket) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    }
    if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end()) return {found->second, *bucket};
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    auto model = loadModel(*repoDirectory_,
                           names::vectorEstimatorFileFor(rawValue(veOption_.quantization()), static_cast<int>(*bucket)),
                           unlessCpuOnly(MLComputeUnits::cpuAndNeuralEngine));
    bucketModels_[*bucket] = model;
    return {model, *bucket};
}

std::filesystem::path Supertonic3ModelStore::repoDir() const {
    const std::lock_guard guard(lock_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

std::filesystem::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / names::unicodeIndexerFile; }

Supertonic3Config Supertonic3ModelStore::config() const {
    const std::lock_guard guard(lock_);
    return config_;
}

void Supertonic3ModelStore::unload() {
    const std::lock_guard guard(lock_);
    textEncoder_.reset();
    durationPredictor_.reset();
    vocoder_.reset();
    vectorEstimator_.reset();
    bucketModels_.clear();
}

} // namespace norvox

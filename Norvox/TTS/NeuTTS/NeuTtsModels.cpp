#include "Norvox/TTS/NeuTTS/NeuTtsModels.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelDownloadOptions.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Chatterbox/RepoFileFetcher.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <string>
#include <vector>

namespace norvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::NeuTts;
using platform::coreml::MLComputeUnits;

std::vector<std::string> speakerFiles() {
    std::vector<std::string> files;
    files.reserve(NeuTtsConstants::speakers.size());
    for (const auto speaker : NeuTtsConstants::speakers)
        files.push_back(NeuTtsConstants::speakerFile(speaker));
    return files;
}

bool allPresent(const fs::path& repoDir) {
    auto& files = platform::files::FileSystem::standard();
    std::vector<std::string> expected(names::requiredModels().begin(), names::requiredModels().end());
    expected.emplace_back(names::tokenizerFile);
    for (auto& speaker : speakerFiles())
        expected.push_back(std::move(speaker));
    for (const auto& name : expected) {
        if (!platform::files::exists(files, repoDir / name)) return false;
    }
    return true;
}

std::shared_ptr<platform::coreml::MLModel> loadModel(const fs::path& bundle, MLComputeUnits units,
                                                     const platform::CancellationToken& token) {
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    return loadModelBundle(bundle, configuration, token);
}

} // namespace

NeuTtsModels NeuTtsModels::load() { return load(LoadOptions{}); }

NeuTtsModels NeuTtsModels::load(const LoadOptions& options) {
    const AppLogger logger("NeuTtsModels");
    auto root = options.directory ? *options.directory : TtsCacheDirectory::ensure() / "Models";
    if (!options.directory) platform::files::createDirectories(root);
    const auto repoDir = root / folderName(Repo::neuTts);

    if (allPresent(repoDir)) {
        logger.info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        logger.info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        ModelDownloadOptions download;
        download.progressHandler = options.progressHandler;
        download.cancellation = options.cancellation;
        ModelHub::download(Repo::neuTts, root, download);
        platform::files::createDirectories(repoDir / "samples");
        RepoFileFetcher::ensure(Repo::neuTts, repoDir, speakerFiles(), "neutts ", logger, options.cancellation);
    }

    NeuTtsModels models;
    models.prefill = loadModel(repoDir / names::prefillFile, MLComputeUnits::all, options.cancellation);
    models.decode = loadModel(repoDir / names::decodeFile, MLComputeUnits::cpuAndGPU, options.cancellation);
    models.codec = loadModel(repoDir / names::codecFile, MLComputeUnits::cpuAndNeuralEngine, options.cancellation);
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / names::tokenizerFile);
    models.repoDir = repoDir;
    return models;
}

} // namespace norvox

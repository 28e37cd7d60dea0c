#include "Norvox/TTS/Chatterbox/ChatterboxModels.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelDownloadOptions.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Chatterbox/AuxAssetRepair.hpp"
#include "Norvox/TTS/Chatterbox/RepoFileFetcher.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::Chatterbox;

bool present(const fs::path& path) { return platform::files::exists(platform::files::FileSystem::standard(), path); }

struct AuxSet {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

// The four model bundles, then the three auxiliary files.
std::vector<std::string> presenceOrder() {
    std::vector<std::string> names{std::string(names::prefillFile), std::string(names::decodeFile),
                                   std::string(names::flowFile), std::string(names::vocoderFile)};
    const auto& aux = names::auxFiles();
    names.insert(names.end(), aux.begin(), aux.end());
    return names;
}

bool allPresent(const fs::path& repoDir) {
    for (const auto& name : presenceOrder()) {
        if (!present(repoDir / name)) return false;
    }
    return true;
}

void ensureAuxAssets(const fs::path& repoDir, const AppLogger& logger, const platform::CancellationToken& token) {
    RepoFileFetcher::ensure(Repo::chatterbox, repoDir, names::auxFiles(), "chatterbox ", logger, token);
}

AuxSet loadAux(const fs::path& repoDir) {
    auto tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / names::tokenizerFile);
    auto tables = std::make_shared<const ChatterboxTables>(ChatterboxTables::load(repoDir / names::tablesFile));
    auto voice =
        std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(repoDir / names::defaultVoiceFile));
    ChatterboxTables::validate(*tables, *voice);
    tokenizer->validate(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

std::shared_ptr<platform::coreml::MLModel> loadModel(const fs::path& bundle, const platform::CancellationToken& token) {
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(platform::coreml::MLComputeUnits::cpuAndGPU);
    return loadModelBundle(bundle, configuration, token);
}

} // namespace

ChatterboxModels ChatterboxModels::load() { return load(LoadOptions{}); }

ChatterboxModels ChatterboxModels::load(const LoadOptions& options) {
    const AppLogger logger("ChatterboxModels");
    const auto root = options.directory ? *options.directory : TtsCacheDirectory::ensure() / "Models";
    if (!options.directory) platform::files::createDirectories(root);
    const auto repoDir = root / folderName(Repo::chatterbox);

    if (!allPresent(repoDir)) {
        logger.info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
        ModelDownloadOptions download;
        download.progressHandler = options.progressHandler;
        download.cancellation = options.cancellation;
        ModelHub::download(Repo::chatterbox, root, download);
        ensureAuxAssets(repoDir, logger, options.cancellation);
    } else {
        logger.info("Chatterbox assets found in cache at " + repoDir.string());
    }

    ChatterboxModels models;
    models.prefill = loadModel(repoDir / names::prefillFile, options.cancellation);
    models.decode = loadModel(repoDir / names::decodeFile, options.cancellation);
    models.flow = loadModel(repoDir / names::flowFile, options.cancellation);
    models.vocoder = loadModel(repoDir / names::vocoderFile, options.cancellation);
    AuxSet aux;
    AuxAssetRepair::run([&] { aux = loadAux(repoDir); }, repoDir, names::auxFiles(),
                        [&] { ensureAuxAssets(repoDir, logger, options.cancellation); }, logger);
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    models.repoDir = repoDir;
    return models;
}

} // namespace norvox

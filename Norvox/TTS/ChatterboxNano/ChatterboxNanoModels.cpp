#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoModels.hpp"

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

#include <string>
#include <vector>

namespace norvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::ChatterboxNano;
using Capacity = ChatterboxNanoOutputCapacity;

struct AuxSet {
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

std::string flowName(Capacity capacity) {
    return std::string(capacity == Capacity::extended ? names::flowFileExtended : names::flowFile);
}
std::string vocoderName(Capacity capacity) {
    return std::string(capacity == Capacity::extended ? names::vocoderFileExtended : names::vocoderFile);
}

bool allPresent(const fs::path& repoDir, Capacity capacity) {
    auto& files = platform::files::FileSystem::standard();
    std::vector<std::string> expected{std::string(names::prefillFile), std::string(names::decodeFile),
                                      flowName(capacity), vocoderName(capacity)};
    expected.insert(expected.end(), names::auxFiles().begin(), names::auxFiles().end());
    for (const auto& name : expected) {
        if (!platform::files::exists(files, repoDir / name)) return false;
    }
    return true;
}

AuxSet loadAux(const fs::path& repoDir) {
    auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
        repoDir / names::vocabFile, repoDir / names::mergesFile, repoDir / names::addedTokensFile);
    auto tables =
        std::make_shared<const ChatterboxTables::Nano>(ChatterboxTables::loadNano(repoDir / names::tablesFile));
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

ChatterboxNanoModels ChatterboxNanoModels::load(const LoadOptions& options) {
    const AppLogger logger("ChatterboxNanoModels");
    const auto root = options.directory ? *options.directory : TtsCacheDirectory::ensure() / "Models";
    if (!options.directory) platform::files::createDirectories(root);
    const auto repoDir = root / folderName(Repo::chatterboxNano);
    const auto fetchAux = [&] {
        RepoFileFetcher::ensure(Repo::chatterboxNano, repoDir, names::auxFiles(), "chatterbox-nano ", logger,
                                options.cancellation);
    };

    if (allPresent(repoDir, options.capacity)) {
        logger.info("Chatterbox Nano assets found in cache at " + repoDir.string());
    } else {
        logger.info("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
        ModelDownloadOptions download;
        if (options.capacity == Capacity::extended) download.variant = std::string(rawValue(options.capacity));
        download.progressHandler = options.progressHandler;
        download.cancellation = options.cancellation;
        ModelHub::download(Repo::chatterboxNano, root, download);
        fetchAux();
    }

    ChatterboxNanoModels models;
    models.prefill = loadModel(repoDir / names::prefillFile, options.cancellation);
    models.decode = loadModel(repoDir / names::decodeFile, options.cancellation);
    models.flow = loadModel(repoDir / flowName(options.capacity), options.cancellation);
    models.vocoder = loadModel(repoDir / vocoderName(options.capacity), options.cancellation);
    AuxSet aux;
    AuxAssetRepair::run([&] { aux = loadAux(repoDir); }, repoDir, names::auxFiles(), fetchAux, logger);
    models.capacity = options.capacity;
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    models.repoDir = repoDir;
    return models;
}

} // namespace norvox

/*
 * Brings the asset folder into place, then builds the model set from it. The folder step must come
 * first, since the models and auxiliary files are read from the path it returns. The four models
 * load one after another; the tokenizer, tables and voice load as a group that is also checked for
 * consistency. One hub, picked at the start, serves the folder step, the file system and the
 * repair, and an error that escapes a step leaves the caller with no partial set.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxModels.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Chatterbox/AuxAssetRepair.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/Common/RepoFileFetcher.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::Chatterbox;

// Holds the three auxiliary parts together so that they are handed over as one matching group.
struct AuxSet {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

// The four model bundles, then the three auxiliary files.
std::vector<std::string> presenceOrder() {
    // The local vector shares its name with the namespace alias. Lookup before :: ignores
    // variables, so names::prefillFile still reaches the namespace, while names.insert means the
    // vector.
    std::vector<std::string> names{std::string(names::prefillFile), std::string(names::decodeFile),
                                   std::string(names::flowFile), std::string(names::vocoderFile)};
    const auto& aux = names::auxFiles();
    names.insert(names.end(), aux.begin(), aux.end());
    return names;
}

// Serves both as the step after a download and as the refetch handed to the repair, so both ask
// for the same file list.
void ensureAuxAssets(const fs::path& repoDir, const AppLogger& logger, const platform::CancellationToken& token,
                     const ModelHub& hub) {
    RepoFileFetcher::ensure(Repo::chatterbox, repoDir, names::auxFiles(), "chatterbox ", logger, token, hub);
}

AuxSet loadAux(platform::files::FileSystem& files, const fs::path& repoDir) {
    auto tokenizer = std::make_shared<const ChatterboxTokenizer>(files, repoDir / names::tokenizerFile);
    auto tables = std::make_shared<const ChatterboxTables>(ChatterboxTables::load(files, repoDir / names::tablesFile));
    auto voice = std::make_shared<const ChatterboxTables::Voice>(
        ChatterboxTables::loadVoice(files, repoDir / names::defaultVoiceFile));
    // Tables and voice are checked against each other before the tokenizer is checked against the
    // number of text embedding rows. A failure in either throws before the set is returned.
    ChatterboxTables::validate(*tables, *voice);
    tokenizer->validate(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

} // namespace

ChatterboxModels ChatterboxModels::load() { return load(LoadOptions{}); }

ChatterboxModels ChatterboxModels::load(const LoadOptions& options) {
    const AppLogger logger("ChatterboxModels");
    const auto& hub = ModelHub::orStandard(options.hub);
    // The afterDownload hook works on the folder it is given, because repoDir has no value until
    // this call returns.
    const auto repoDir = TtsModelFolder::ensure(
        {.repo = Repo::chatterbox,
         .variant = std::nullopt,
         .requiredFiles = presenceOrder(),
         .directory = options.directory,
         .presentLine = "Chatterbox assets found in cache at ",
         .downloadingLine = "Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026",
         .afterDownload = [&](const fs::path& folder) { ensureAuxAssets(folder, logger, options.cancellation, hub); }},
        {.progressHandler = options.progressHandler, .cancellation = options.cancellation, .hub = &hub}, logger, {});

    const CompiledModelLoader loader(hub.fileSystem(), {}, options.cancellation);
    const auto load = [&](std::string_view file) {
        return loader.load(repoDir, std::string(file), platform::coreml::MLComputeUnits::cpuAndGPU);
    };
    ChatterboxModels models;
    models.prefill = load(names::prefillFile);
    models.decode = load(names::decodeFile);
    models.flow = load(names::flowFile);
    models.vocoder = load(names::vocoderFile);
    AuxSet aux;
    // The first closure is the load to attempt, the second the refetch. aux is assigned only after
    // loadAux has loaded and validated all three parts, so a failed attempt cannot leave old and
    // new parts mixed.
    AuxAssetRepair::run([&] { aux = loadAux(hub.fileSystem(), repoDir); }, repoDir, names::auxFiles(),
                        [&] { ensureAuxAssets(repoDir, logger, options.cancellation, hub); }, logger, hub);
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    models.repoDir = repoDir;
    return models;
}

} // namespace norvox

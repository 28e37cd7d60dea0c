/*
 * Assembles the complete asset set for one output capacity. The repository folder is ensured
 * first, then the four model bundles are loaded from it, and last the auxiliary files are read and
 * checked against each other under a repair step that can fetch them again. The finished parts are
 * moved into one struct, and a failure on the way leaves as an exception, so the caller does not
 * receive a partial set.
 */
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoModels.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Chatterbox/AuxAssetRepair.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/Common/RepoFileFetcher.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "platform/coreml/MLModel.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::ChatterboxNano;
using Capacity = ChatterboxNanoOutputCapacity;

// Groups what loadAux reads, so that the three parts are handed over together or, after a throw,
// not at all.
struct AuxSet {
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

// Only the flow and the vocoder differ by capacity; prefill and decode use the same files for
// both. The names here serve the required-file list as well as the loading, which keeps the two in
// step.
std::string flowName(Capacity capacity) {
    return std::string(capacity == Capacity::extended ? names::flowFileExtended : names::flowFile);
}
std::string vocoderName(Capacity capacity) {
    return std::string(capacity == Capacity::extended ? names::vocoderFileExtended : names::vocoderFile);
}

// The four model bundles of the capacity, then the auxiliary files.
std::vector<std::string> expectedFiles(Capacity capacity) {
    std::vector<std::string> expected{std::string(names::prefillFile), std::string(names::decodeFile),
                                      flowName(capacity), vocoderName(capacity)};
    expected.insert(expected.end(), names::auxFiles().begin(), names::auxFiles().end());
    return expected;
}

AuxSet loadAux(platform::files::FileSystem& files, const fs::path& repoDir) {
    auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
        files, repoDir / names::vocabFile, repoDir / names::mergesFile, repoDir / names::addedTokensFile);
    auto tables =
        std::make_shared<const ChatterboxTables::Nano>(ChatterboxTables::loadNano(files, repoDir / names::tablesFile));
    auto voice = std::make_shared<const ChatterboxTables::Voice>(
        ChatterboxTables::loadVoice(files, repoDir / names::defaultVoiceFile));
    // These checks run inside the loader, so files that parse but do not fit together fail in the
    // same way as unreadable ones and reach the repair step. The tokenizer comes second because
    // its ids are measured against the rows of the text table.
    ChatterboxTables::validate(*tables, *voice);
    tokenizer->validate(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

} // namespace

ChatterboxNanoModels ChatterboxNanoModels::load(const LoadOptions& options) {
    const AppLogger logger("ChatterboxNanoModels");
    const auto& hub = ModelHub::orStandard(options.hub);
    // Shared by the first download and the repair below, so both fetch the same list of files.
    const auto fetchAux = [&](const fs::path& repoDir) {
        RepoFileFetcher::ensure(Repo::chatterboxNano, repoDir, names::auxFiles(), "chatterbox-nano ", logger,
                                options.cancellation, hub);
    };
    // The standard capacity passes no variant; only the extended one is named.
    std::optional<std::string> variant;
    if (options.capacity == Capacity::extended) variant = std::string(rawValue(options.capacity));
    const auto repoDir = TtsModelFolder::ensure(
        {.repo = Repo::chatterboxNano,
         .variant = variant,
         .requiredFiles = expectedFiles(options.capacity),
         .directory = options.directory,
         .presentLine = "Chatterbox Nano assets found in cache at ",
         .downloadingLine = "Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026",
         .afterDownload = fetchAux},
        {.progressHandler = options.progressHandler, .cancellation = options.cancellation, .hub = &hub}, logger, {});

    const CompiledModelLoader loader(hub.fileSystem(), {}, options.cancellation);
    const auto load = [&](const std::string& file) {
        return loader.load(repoDir, file, platform::coreml::MLComputeUnits::cpuAndGPU);
    };
    ChatterboxNanoModels models;
    models.prefill = load(std::string(names::prefillFile));
    models.decode = load(std::string(names::decodeFile));
    models.flow = load(flowName(options.capacity));
    models.vocoder = load(vocoderName(options.capacity));
    AuxSet aux;
    // The callback assigns `aux` only when loadAux returns, so a failed attempt leaves it empty.
    // Both callbacks capture locals by reference and are used only during this call.
    AuxAssetRepair::run([&] { aux = loadAux(hub.fileSystem(), repoDir); }, repoDir, names::auxFiles(),
                        [&] { fetchAux(repoDir); }, logger, hub);
    models.capacity = options.capacity;
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    models.repoDir = repoDir;
    return models;
}

} // namespace norvox

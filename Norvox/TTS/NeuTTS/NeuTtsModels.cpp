/*
 * Makes sure the NeuTTS files are in the cache folder, then loads three models and the tokenizer
 * from it. The speaker list feeds both the set of required files and the separate fetch of the
 * samples, so the two cannot drift apart. The set is built in a local value, so an error on the
 * way leaves the caller with no half-loaded result.
 */
#include "Norvox/TTS/NeuTTS/NeuTtsModels.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/Common/RepoFileFetcher.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"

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

// The models, the tokenizer and every speaker's sample.
std::vector<std::string> expectedFiles() {
    std::vector<std::string> expected(names::requiredModels().begin(), names::requiredModels().end());
    expected.emplace_back(names::tokenizerFile);
    // The temporary list lives until the loop ends, so its strings can be moved out.
    for (auto& speaker : speakerFiles())
        expected.push_back(std::move(speaker));
    return expected;
}

} // namespace

NeuTtsModels NeuTtsModels::load() { return load(LoadOptions{}); }

NeuTtsModels NeuTtsModels::load(const LoadOptions& options) {
    const AppLogger logger("NeuTtsModels");
    const auto& hub = ModelHub::orStandard(options.hub);
    // The callback captures locals by reference, so it must not be kept beyond this call.
    const auto repoDir = TtsModelFolder::ensure(
        {.repo = Repo::neuTts,
         .variant = std::nullopt,
         .requiredFiles = expectedFiles(),
         .directory = options.directory,
         .presentLine = "NeuTTS-2E assets found in cache at ",
         .downloadingLine = "Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026",
         .afterDownload =
             [&](const fs::path& folder) {
                 // Speaker paths have the form "samples/emily.json" relative to the folder, so
                 // their parent directory is made before they are fetched.
                 platform::files::createDirectories(hub.fileSystem(), folder / "samples");
                 RepoFileFetcher::ensure(Repo::neuTts, folder, speakerFiles(), "neutts ", logger, options.cancellation,
                                         hub);
             }},
        {.progressHandler = options.progressHandler, .cancellation = options.cancellation, .hub = &hub}, logger, {});

    const CompiledModelLoader loader(hub.fileSystem(), {}, options.cancellation);
    NeuTtsModels models;
    // Each model gets its own compute units; the choice is fixed here and does not come from the
    // load options.
    models.prefill = loader.load(repoDir, std::string(names::prefillFile), MLComputeUnits::all);
    models.decode = loader.load(repoDir, std::string(names::decodeFile), MLComputeUnits::cpuAndGPU);
    models.codec = loader.load(repoDir, std::string(names::codecFile), MLComputeUnits::cpuAndNeuralEngine);
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(hub.fileSystem(), repoDir / names::tokenizerFile);
    models.repoDir = repoDir;
    // A plain pointer without ownership: the hub must stay alive for as long as the set is used to
    // reach it. It is set even when the options named no hub.
    models.hub = &hub;
    return models;
}

} // namespace norvox

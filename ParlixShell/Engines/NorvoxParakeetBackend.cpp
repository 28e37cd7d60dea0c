/*
 * Connects Parakeet to the speech package: modelsExist() checks the folder, download() fills it
 * through the hub, and load() builds a manager and wraps it as a Recognizer. Parakeet's background
 * work calls them in that order, skipping the download when the models are present.
 */
#include "ParlixShell/Engines/NorvoxParakeetBackend.hpp"

#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "Norvox/Hub/ModelFolder.hpp"
#include "Norvox/Hub/ModelHub.hpp"

namespace parlix {
namespace {

// The check, the download and the load share these two constants; if they differed, the check
// could look for other files than the load needs.
constexpr auto version = norvox::AsrModelVersion::ultra;
constexpr auto precision = norvox::ParakeetEncoderPrecision::int8;

class ManagerRecognizer final : public ParakeetBackend::Recognizer {
public:
    explicit ManagerRecognizer(std::shared_ptr<norvox::AsrManager> manager) : manager_(std::move(manager)) {}

    std::string transcribe(const std::vector<float>& samples, std::optional<norvox::Language> language) override {
        // Made per call, so no decoder state carries over from one recording to the next.
        auto state = norvox::TdtDecoderState::make(manager_->decoderLayerCount());
        return manager_->transcribe(samples, state, language).text;
    }
    void cleanup() override { manager_->cleanup(); }

private:
    const std::shared_ptr<norvox::AsrManager> manager_;
};

// The standard hub as it is set now (its files, addresses and revisions), but offline.
std::unique_ptr<norvox::ModelHub> offlineCopyOfStandardHub() {
    // Read at each call, so the copy follows later changes to the standard hub's settings.
    const auto& standard = norvox::ModelHub::standard();
    norvox::ModelHub::Settings settings;
    settings.registry = {.baseURL = standard.registry().baseURL(),
                         .repoOverrides = standard.registry().repoOverrides(),
                         .revisionOverrides = standard.registry().revisionOverrides()};
    settings.offline = true;
    return std::make_unique<norvox::ModelHub>(standard.fileSystem(), settings);
}

} // namespace

bool NorvoxParakeetBackend::modelsExist(const std::filesystem::path& folder) const {
    return norvox::AsrModels::modelsExist(folder, version, precision);
}

void NorvoxParakeetBackend::download(const std::filesystem::path& folder, const norvox::ProgressHandler& progress) {
    norvox::ModelDownloadOptions options;
    // The vocabulary is requested by name, in addition to what the hub fetches for this
    // repository.
    options.additionalModelNames = {norvox::AsrModels::getModelFileNames(version, precision).vocabulary};
    options.progressHandler = progress;
    norvox::ModelHub::download(norvox::repository(version), norvox::modelfolder::hubRoot(folder), options);
}

std::shared_ptr<ParakeetBackend::Recognizer> NorvoxParakeetBackend::load(const std::filesystem::path& folder,
                                                                         Repair repair) {
    norvox::AsrModels::LoadOptions options;
    options.encoderPrecision = precision;
    // Parakeet passes Repair::none right after a download and Repair::allowed for models already
    // on disk. The options take only a raw pointer, so this owner must outlive the load call.
    const auto offline = repair == Repair::none ? offlineCopyOfStandardHub() : nullptr;
    options.hub = offline.get();
    auto models = norvox::AsrModels::load(folder, version, options);
    // The offline copy ends with this call: the recognizer reads its files through the standard hub.
    models.hub = nullptr;
    auto manager = norvox::AsrManager::create(norvox::ASRConfig::defaultValue());
    manager->loadModels(std::move(models));
    return std::make_shared<ManagerRecognizer>(std::move(manager));
}

} // namespace parlix

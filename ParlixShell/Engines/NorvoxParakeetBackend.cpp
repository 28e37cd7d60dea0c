#include "ParlixShell/Engines/NorvoxParakeetBackend.hpp"

#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/AsrModels.hpp"

namespace parlix {
namespace {

constexpr auto version = norvox::AsrModelVersion::ultra;
constexpr auto precision = norvox::ParakeetEncoderPrecision::int8;

class ManagerRecognizer final : public ParakeetBackend::Recognizer {
public:
    explicit ManagerRecognizer(std::shared_ptr<norvox::AsrManager> manager) : manager_(std::move(manager)) {}

    std::string transcribe(const std::vector<float>& samples, std::optional<norvox::Language> language) override {
        auto state = norvox::TdtDecoderState::make(manager_->decoderLayerCount());
        return manager_->transcribe(samples, state, language).text;
    }
    void cleanup() override { manager_->cleanup(); }

private:
    const std::shared_ptr<norvox::AsrManager> manager_;
};

} // namespace

bool NorvoxParakeetBackend::modelsExist(const std::filesystem::path& folder) const {
    return norvox::AsrModels::modelsExist(folder, version, precision);
}

void NorvoxParakeetBackend::download(const std::filesystem::path& folder, const norvox::ProgressHandler& progress) {
    norvox::AsrModels::LoadOptions options;
    options.encoderPrecision = precision;
    options.progressHandler = progress;
    norvox::AsrModels::download(folder, false, version, options);
}

std::shared_ptr<ParakeetBackend::Recognizer> NorvoxParakeetBackend::load(const std::filesystem::path& folder) {
    norvox::AsrModels::LoadOptions options;
    options.encoderPrecision = precision;
    auto models = norvox::AsrModels::load(folder, version, options);
    auto manager = norvox::AsrManager::create(norvox::ASRConfig::defaultValue());
    manager->loadModels(std::move(models));
    return std::make_shared<ManagerRecognizer>(std::move(manager));
}

} // namespace parlix

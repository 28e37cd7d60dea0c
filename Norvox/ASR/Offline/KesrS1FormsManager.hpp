#pragma once

#include "Norvox/ASR/Offline/KesrS1FormsResult.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/net/Url.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The option classifier: for a text context, which of 2 to 32 text options its one model scores
// highest, from their UTF-8 bytes. The model is accepted only when its inputs are exactly the
// three contract tensors and its "logits" and "probabilities" are float32 [1, 32]. Thread
// safety: classifications on one manager run one after another; the loaders are static.
class KesrS1FormsManager {
public:
    static constexpr int contextByteLimit = 224;
    static constexpr int optionByteLimit = 96;
    static constexpr int maximumOptions = 32;

    // Throws KesrS1FormsError::invalidModel when the model breaks the contract.
    explicit KesrS1FormsManager(std::shared_ptr<const platform::coreml::MLModel> model);

    // The model from the hub through ModelHub::loadModels (one repair after a failed load) into
    // <cacheDirectory or the models root>/"kesr-s1-forms"; a model failing the contract is
    // refused without a repair, its files kept.
    static std::unique_ptr<KesrS1FormsManager> load(const std::optional<std::filesystem::path>& cacheDirectory,
                                                    platform::coreml::MLComputeUnits computeUnits,
                                                    const ModelSetLoadOptions& options = {});
    // A local "file:" URL of a ".mlmodelc" (loaded as it is) or a ".mlpackage" (compiled from a
    // link-free form made in the options' file system; the copy is removed afterwards).
    static std::unique_ptr<KesrS1FormsManager> load(const platform::net::Url& url,
                                                    platform::coreml::MLComputeUnits computeUnits,
                                                    const ModelSetLoadOptions& options = {});

    // Throws platform::CancellationError on a cancelled token before any work, KesrS1FormsError
    // for bad arguments or outputs, and the runtime's prediction errors.
    KesrS1FormsResult score(const std::string& context, const std::vector<std::string>& options,
                            const platform::CancellationToken& token = platform::CancellationToken::none());

private:
    static void validateModel(const platform::coreml::MLModel& model);

    std::shared_ptr<const platform::coreml::MLModel> model_;
    std::mutex scoring_; // serialises classifications
};

} // namespace norvox

/*
 * Scores text options against a context with a Core ML model. Both loaders, from the hub and from
 * a local file, end in the constructor, which checks the model's tensors before a manager exists.
 * Scoring can therefore use fixed names and shapes: it encodes the texts, runs the prediction,
 * reads two outputs and hands them to the output type for checking and selection.
 */
#include "Norvox/ASR/Offline/KesrS1FormsManager.hpp"

#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsInput.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsOutput.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsPackage.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelBundleLoading.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <set>

namespace norvox {

namespace fs = std::filesystem;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// One tensor the model must offer, matched by name, element type and exact shape. The input shapes
// mirror the array sizes of KesrS1FormsInput and must change together with them.
struct Contract {
    const char* name;
    MLMultiArrayDataType type;
    MLMultiArray::Shape shape;
};
const Contract inputs[] = {
    {"context_ids", MLMultiArrayDataType::int32, {1, 224}},
    {"option_ids", MLMultiArrayDataType::int32, {1, 32, 96}},
    {"option_mask", MLMultiArrayDataType::int32, {1, 32}},
};
const Contract outputs[] = {
    {"logits", MLMultiArrayDataType::float32, {1, 32}},
    {"probabilities", MLMultiArrayDataType::float32, {1, 32}},
};

// A feature that is missing, or that has no multi-array constraint, counts as a mismatch rather
// than being dereferenced.
bool fits(const platform::coreml::MLFeatureDescription* feature, const Contract& contract) {
    return feature && feature->multiArrayConstraint && feature->multiArrayConstraint->dataType == contract.type &&
           feature->multiArrayConstraint->shape == contract.shape;
}

// Copies the values flat, so the product of `shape` must equal N; for the options 1 × 32 × 96 =
// 3072. Nothing checks this here. Slot s, byte j sits at s × 96 + j, which is the row-major
// position of [0, s, j].
template <std::size_t N>
std::shared_ptr<MLMultiArray> makeArray(const std::array<std::int32_t, N>& values, MLMultiArray::Shape shape) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), static_cast<std::int32_t*>(array->dataPointer()));
    return array;
}

} // namespace

KesrS1FormsManager::KesrS1FormsManager(std::shared_ptr<const MLModel> model) : model_(std::move(model)) {
    // The model is dereferenced here, so the pointer must not be null.
    validateModel(*model_);
}

void KesrS1FormsManager::validateModel(const MLModel& model) {
    const auto& description = model.modelDescription();
    std::set<std::string> names;
    for (const auto& input : description.inputDescriptions)
        names.insert(input.name);
    // The names are compared as a whole set because scoring supplies exactly these three inputs; a
    // further input would get no value.
    if (names != std::set<std::string>{"context_ids", "option_ids", "option_mask"})
        throw KesrS1FormsError::invalidModel("Unexpected input names");
    for (const auto& contract : inputs) {
        if (!fits(description.inputDescription(contract.name), contract))
            throw KesrS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + contract.name);
    }
    // Outputs are looked up one by one, so a model with additional outputs still passes.
    for (const auto& contract : outputs) {
        if (!fits(description.outputDescription(contract.name), contract))
            throw KesrS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + contract.name);
    }
}

std::unique_ptr<KesrS1FormsManager> KesrS1FormsManager::load(const std::optional<fs::path>& cacheDirectory,
                                                             platform::coreml::MLComputeUnits computeUnits,
                                                             const ModelSetLoadOptions& options) {
    const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::string file(ModelNames::KesrS1Forms::modelFile);
    auto models = ModelHub::loadModels(Repo::kesrS1Forms, {file}, directory, computeUnits, options.hubOptions());
    const auto found = models.find(file);
    // An absent entry and a null model are both refused here, before the constructor would
    // dereference the pointer.
    if (found == models.end() || !found->second)
        throw KesrS1FormsError::invalidModel("Downloaded model is missing " + file);
    return std::make_unique<KesrS1FormsManager>(found->second);
}

std::unique_ptr<KesrS1FormsManager> KesrS1FormsManager::load(const platform::net::Url& url,
                                                             platform::coreml::MLComputeUnits computeUnits,
                                                             const ModelSetLoadOptions& options) {
    if (url.scheme() != "file") throw KesrS1FormsError::invalidModel("A local file URL is required");
    const fs::path path = url.path();
    fs::path bundle;
    if (path.extension() == ".mlpackage") {
        // The prepared package may be a temporary copy, so it has to stay until compilation ends
        // and then be removed on success and failure alike. Cleanup does nothing when the caller's
        // package was used in place.
        const auto package = KesrS1FormsPackage::prepare(path, options.fileSystem());
        try {
            bundle = compileModelPackage(package.url);
        } catch (...) {
            package.cleanup();
            throw;
        }
        package.cleanup();
    } else if (path.extension() == ".mlmodelc") {
        bundle = path;
    } else {
        throw KesrS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    }
    // Both local forms meet here: a compiled bundle is loaded from its own path, a package from
    // the path the compiler returned.
    return std::make_unique<KesrS1FormsManager>(loadModelBundle(bundle, configurationWithUnits(computeUnits)));
}

KesrS1FormsResult KesrS1FormsManager::score(const std::string& context, const std::vector<std::string>& options,
                                            const platform::CancellationToken& token) {
    // The token is read once, before waiting for the lock; a cancellation arriving later does not
    // stop this call.
    token.throwIfCancelled();
    const std::lock_guard lock(scoring_);
    // The views point into the caller's strings just while the input is built, since it copies the
    // bytes it keeps. This step also limits the count to 2 to 32, which makes the later cast to
    // int lossless.
    const KesrS1FormsInput input(context, std::vector<std::string_view>(options.begin(), options.end()));
    const auto prediction = model_->prediction(platform::coreml::MLDictionaryFeatureProvider({
        {"context_ids", MLFeatureValue(makeArray(input.contextIds, {1, 224}))},
        {"option_ids", MLFeatureValue(makeArray(input.optionIds, {1, 32, 96}))},
        {"option_mask", MLFeatureValue(makeArray(input.optionMask, {1, 32}))},
    }));
    const auto logits = KesrS1FormsOutput::readOutput("logits", *prediction);
    const auto raw = KesrS1FormsOutput::readOutput("probabilities", *prediction);
    KesrS1FormsOutput output(logits, raw, static_cast<int>(options.size()));
    // The selected index is below the option count because the output type ranks live slots alone.
    // The option text is returned in full even if its encoding was cut.
    return {output.selectedIndex,
            options[static_cast<std::size_t>(output.selectedIndex)],
            std::move(output.probabilities),
            std::move(output.rawProbabilities),
            std::move(output.logits),
            input.contextWasTruncated,
            input.truncatedOptionIndices};
}

} // namespace norvox

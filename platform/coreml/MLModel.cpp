/*
 * Loads a compiled bundle and runs predictions on it. Loading looks at "coremldata.bin" to choose
 * between a JSON manifest, whose kind makes the kernel, and a registered bundle format, which
 * delivers the kernel itself; both end in the same private constructor. A single prediction passes
 * through run: backing names are checked, inputs are collected and checked, any state is locked,
 * the kernel computes, and its outputs are checked, put in declared order and copied into
 * backings. Batches share the input and output checks but take neither state nor backings.
 */
#include "platform/coreml/MLModel.hpp"

#include "platform/core/CancellationError.hpp"
#include "platform/coreml/BundleFiles.hpp"
#include "platform/coreml/MLArrayBatchProvider.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "platform/coreml/MLModelManifest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace platform::coreml {

// Gathers the constructor's arguments. Both loaders fill it by position, so a new or moved field
// must be matched in load and loadFormat.
struct MLModel::Loaded {
    std::filesystem::path url;
    MLModelConfiguration configuration;
    MLModelDescription description;
    std::string kindName;
    bool acceptsOutputBackings = true;
    std::shared_ptr<const MLModelKernel> kernel;
    bool convertsInputDataTypes = false;
};

namespace {

constexpr const char* manifestFileName = "coremldata.bin";
constexpr const char* programFileName = "model.mil";

// True when the bundle's "coremldata.bin" is a JSON manifest: its first byte that is not white
// space is "{" and, when the bundle also holds "model.mil" (which a compiled ML Program has
// beside a binary "coremldata.bin"), it parses as a manifest of our format. A file that is
// there but cannot be read is left to the manifest reader to report.
bool holdsJsonManifest(const std::filesystem::path& bundle) {
    const auto file = bundle / manifestFileName;
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return false;
    const auto size = std::filesystem::file_size(file, error);
    // Something is there but its size cannot be had; answering true sends load to the manifest
    // reader, which reports the problem.
    if (error) return true;
    try {
        bool opensObject = false;
        // At most 256 bytes are looked at, and fewer for a shorter file, so the range stays within
        // it: a 10-byte file is read as 10 bytes. An empty file leaves opensObject false.
        for (const auto byte : bundlefiles::readRange(file, 0, std::min<std::uintmax_t>(size, 256))) {
            const auto c = static_cast<unsigned char>(byte);
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            opensObject = c == '{';
            break;
        }
        if (!opensObject) return false;
        // Without model.mil beside it, the opening brace is enough; the full parse is needed only
        // for bundles that hold both files, which includes those compiled from our JSON packages.
        if (!std::filesystem::is_regular_file(bundle / programFileName, error)) return true;
        // Binary data that merely starts with the byte of "{" fails to parse and lands in the Json
        // handler below, which leaves the bundle to the registered formats.
        const auto manifest = Json::parse(bundlefiles::readLimited(file, MLModelManifest::maximumManifestBytes));
        return manifest.is_object() && manifest.value("format", std::string()) == MLModelManifest::formatName;
    } catch (const PlatformError&) {
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

[[noreturn]] void failFeature(const std::string& description) {
    throw makeMLModelError(MLModelErrorCode::featureType, description);
}
[[noreturn]] void failParameters(const std::string& description) {
    throw makeMLModelError(MLModelErrorCode::parameters, description);
}

// Outputs of one prediction, in the model's declared order. Immutable.
class PredictionOutputs : public MLFeatureProvider {
public:
    explicit PredictionOutputs(std::vector<std::pair<std::string, MLFeatureValue>> values)
        : values_(std::move(values)) {}

    std::vector<std::string> featureNames() const override {
        std::vector<std::string> names;
        for (const auto& entry : values_)
            names.push_back(entry.first);
        return names;
    }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        for (const auto& [key, value] : values_) {
            if (key == name) return value;
        }
        return std::nullopt;
    }

private:
    std::vector<std::pair<std::string, MLFeatureValue>> values_;
};

// Runs a kind's code, turning failures that are not platform errors into errors naming the kind.
template <class Work> auto reportingKindFailures(const std::string& kindName, const std::string& what, Work work) {
    // Platform errors keep their code and cancellation stays recognizable to the caller; other
    // standard exceptions become customModel errors, such as "The model kind linear failed to
    // predict: " followed by the exception's text.
    try {
        return work();
    } catch (const PlatformError&) {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw makeMLModelError(MLModelErrorCode::customModel,
                               "The model kind " + kindName + " failed to " + what + ": " + error.what());
    }
}

// A copy of an input array in the floating data type its feature declares, when it holds
// another (integers and floats alike; a float for an integer feature is left to be refused).
MLFeatureValue convertedInput(const MLFeatureDescription& declared, MLFeatureValue value) {
    const auto& array = value.multiArrayValue();
    // Values this function does not handle go back untouched, and collectInputs refuses them
    // through mismatch if they do not fit.
    if (!array || declared.type != MLFeatureType::multiArray || !declared.multiArrayConstraint) return value;
    const auto wanted = declared.multiArrayConstraint->dataType;
    // Nothing is converted to int32, so a float array given for such a feature reaches the
    // mismatch test and is refused, while an int32 array for a float32 feature is converted below.
    if (array->dataType() == wanted || wanted == MLMultiArrayDataType::int32) return value;
    auto copy = std::make_shared<MLMultiArray>(array->shape(), wanted);
    copy->copyElements(*array);
    return MLFeatureValue(std::move(copy));
}

// Walks the declarations rather than the provider's names, which is why undeclared features are
// dropped without an error.
MLKernelCall::Inputs collectInputs(const MLModelDescription& description, const MLFeatureProvider& provider,
                                   bool convertDataTypes) {
    MLKernelCall::Inputs inputs;
    for (const auto& declared : description.inputDescriptions) {
        auto value = provider.featureValue(declared.name);
        // An invalid value counts as absent: an optional input is left out of the map, a required
        // one fails the prediction.
        if (!value || value->type() == MLFeatureType::invalid) {
            if (declared.isOptional) continue;
            failFeature("The model requires the input feature " + declared.name + ", which was not given.");
        }
        // Conversion must come before the mismatch test, which would otherwise refuse the
        // differing data type.
        if (convertDataTypes) value = convertedInput(declared, std::move(*value));
        if (auto problem = declared.mismatch(*value); !problem.empty()) {
            failFeature("The input feature " + declared.name + " " + problem + ".");
        }
        inputs.emplace(declared.name, std::move(*value));
    }
    return inputs;
}

// Compares object addresses, not contents. `array` must not be null, because an input that is no
// array also yields null and would match.
bool isInputOrState(const MLKernelCall& call, const MLMultiArray* array) {
    for (const auto& [name, value] : call.inputs()) {
        if (value.multiArrayValue().get() == array) return true;
    }
    for (const auto& state : call.description().stateDescriptions) {
        if (call.hasState() && &call.stateBuffer(state.name) == array) return true;
    }
    return false;
}

} // namespace

MLModel::MLModel(Loaded loaded)
    : url_(std::move(loaded.url)), configuration_(std::move(loaded.configuration)),
      description_(std::move(loaded.description)), kindName_(std::move(loaded.kindName)),
      acceptsOutputBackings_(loaded.acceptsOutputBackings), convertsInputDataTypes_(loaded.convertsInputDataTypes),
      kernel_(std::move(loaded.kernel)) {}

std::shared_ptr<MLModel> MLModel::loadFormat(const std::filesystem::path& url,
                                             const MLModelConfiguration& configuration, const MLBundleFormat& format) {
    auto function = format.load(url, configuration);
    // Checked at load so that run can call the kernel without a null test.
    if (!function.kernel) {
        throw makeMLModelError(MLModelErrorCode::customModel,
                               "The bundle format of " + url.string() + " made no kernel.");
    }
    return std::shared_ptr<MLModel>(new MLModel(Loaded{url, configuration, std::move(function.description),
                                                       std::move(function.kindName), function.acceptsOutputBackings,
                                                       std::move(function.kernel), function.convertsInputDataTypes}));
}

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& url, const MLModelConfiguration& configuration) {
    const auto source = url.string();
    std::error_code error;
    if (!std::filesystem::is_directory(url, error)) {
        // An existing plain file sets no error and is reported as ENOTDIR; a path that does not
        // exist gives ENOENT.
        const int posixError = error ? error.value() : (std::filesystem::exists(url) ? ENOTDIR : ENOENT);
        throw PlatformError(MLModelErrorDomain, static_cast<int>(MLModelErrorCode::io),
                            {{ErrorKey::localizedDescription, "There is no compiled model at " + source + "."},
                             {ErrorKey::filePath, source}},
                            std::make_shared<PlatformError>(PlatformError::posix(posixError, source)));
    }
    // Formats are asked only about bundles without a JSON manifest, and the first that recognizes
    // the folder loads it. If none does and there is no model.mil, control falls through to the
    // manifest reader below.
    if (!holdsJsonManifest(url)) {
        for (const auto& format : MLModelKindRegistry::shared().bundleFormats()) {
            if (format->recognizes(url)) return loadFormat(url, configuration, *format);
        }
        std::error_code ignored;
        if (std::filesystem::is_regular_file(url / programFileName, ignored)) {
            throw makeMLModelError(MLModelErrorCode::io, "The model " + source + " holds an ML Program (" +
                                                             programFileName +
                                                             "), and no runtime for ML Programs is registered.");
        }
    }
    const auto manifest = MLModelManifest::parse(
        bundlefiles::readLimited(url / manifestFileName, MLModelManifest::maximumManifestBytes), source);
    const auto& function = manifest.function(configuration.functionName(), source);
    const auto kind = MLModelKindRegistry::shared().kind(function.kind);
    if (!kind) {
        throw makeMLModelError(MLModelErrorCode::io,
                               "The model " + source + " names the unknown kind " + function.kind + ".");
    }

    // The kernel is null for now, since making it needs the description and configuration already
    // in place; convertsInputDataTypes keeps its default, false, for manifest models.
    Loaded loaded{url,    configuration, manifest.description(function), function.kind, function.acceptsOutputBackings,
                  nullptr};
    // This context points into `loaded`, so `loaded` may be moved only after makeKernel has
    // returned.
    const MLKindContext context(url, function.kind, function.name, loaded.description, function.parameters,
                                loaded.configuration);
    loaded.kernel = reportingKindFailures(function.kind, "load " + source, [&] { return kind->makeKernel(context); });
    if (!loaded.kernel) {
        throw makeMLModelError(MLModelErrorCode::customModel, "The model kind " + function.kind + " made no kernel.");
    }
    return std::shared_ptr<MLModel>(new MLModel(std::move(loaded)));
}

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& url, const MLModelConfiguration& configuration,
                                       const CancellationToken& token) {
    // The token is looked at once, before any work; a cancellation that comes later does not stop
    // the load.
    token.throwIfCancelled();
    return load(url, configuration);
}

std::shared_ptr<const MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                             const MLPredictionOptions& options) const {
    return run(input, nullptr, options);
}

std::shared_ptr<const MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                             const MLPredictionOptions& options,
                                                             const CancellationToken& token) const {
    // The token is looked at before and after the run, not during it. When cancellation arrives
    // midway the kernel finishes, backings are filled, and the outputs are then dropped.
    token.throwIfCancelled();
    auto outputs = run(input, nullptr, options);
    token.throwIfCancelled();
    return outputs;
}

std::shared_ptr<const MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                             const MLPredictionOptions& options) const {
    return run(input, &state, options);
}

std::shared_ptr<const MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                             const MLPredictionOptions& options,
                                                             const CancellationToken& token) const {
    // As without state, but whatever the kernel wrote to the state before a late cancellation
    // remains there.
    token.throwIfCancelled();
    auto outputs = run(input, &state, options);
    token.throwIfCancelled();
    return outputs;
}

std::shared_ptr<MLState> MLModel::makeState() const {
    if (description_.stateDescriptions.empty()) failParameters("The model " + url_.string() + " has no states.");
    return MLState::make(description_.stateDescriptions);
}

namespace {

// Checks a kernel's outputs against the description and makes every unbacked array output new.
std::vector<std::pair<std::string, MLFeatureValue>> checkedOutputs(const MLModelDescription& description,
                                                                   const std::string& kindName,
                                                                   const MLKernelCall* call, MLKernelOutputs outputs) {
    std::vector<std::pair<std::string, MLFeatureValue>> ordered;
    // Following the declarations gives the outputs their order. Each one found is erased from
    // `outputs`, so whatever remains after the loop is undeclared.
    for (const auto& declared : description.outputDescriptions) {
        auto it = outputs.find(declared.name);
        if (it == outputs.end()) {
            throw makeMLModelError(MLModelErrorCode::customModel,
                                   "The model kind " + kindName + " did not produce the output " + declared.name + ".");
        }
        if (auto problem = declared.mismatch(it->second); !problem.empty()) {
            throw makeMLModelError(MLModelErrorCode::customModel,
                                   "The output " + declared.name + " of kind " + kindName + " " + problem + ".");
        }
        auto value = std::move(it->second);
        // A kernel may return an input or state array as its output. Without the copy, the result
        // would change when the caller reuses the input or the next call updates the state.
        if (const auto& array = value.multiArrayValue(); array && call && isInputOrState(*call, array.get())) {
            value = MLFeatureValue(array->copy());
        }
        ordered.emplace_back(declared.name, std::move(value));
        outputs.erase(it);
    }
    if (!outputs.empty()) {
        throw makeMLModelError(MLModelErrorCode::customModel, "The model kind " + kindName +
                                                                  " produced the undeclared output " +
                                                                  outputs.begin()->first + ".");
    }
    return ordered;
}

void checkBackingNames(const MLModelDescription& description, bool accepted, const MLPredictionOptions& options) {
    if (options.outputBackings().empty()) return;
    if (!accepted) failParameters("This model does not accept output backings.");
    // These tests let fillBackings dereference both the backing and the output array without
    // asking again.
    for (const auto& [name, backing] : options.outputBackings()) {
        const auto* declared = description.outputDescription(name);
        if (!declared) failParameters("The model has no output named " + name + " to back.");
        if (declared->type != MLFeatureType::multiArray)
            failParameters("The output " + name + " is not a multi-array.");
        if (!backing) failParameters("The output backing for " + name + " is empty.");
    }
}

// Copies computed outputs into their backings (all shapes checked before any copy) and puts
// the backing arrays in their place.
void fillBackings(std::vector<std::pair<std::string, MLFeatureValue>>& outputs, const MLPredictionOptions& options) {
    for (const auto& [name, value] : outputs) {
        auto backing = options.outputBackings().find(name);
        if (backing == options.outputBackings().end()) continue;
        // Throwing in this first pass leaves every backing untouched. A backing of shape 1 x 4 is
        // refused for an output of shape 4: the shapes must be equal, not just the element counts.
        if (backing->second->shape() != value.multiArrayValue()->shape()) {
            failParameters("The output backing for " + name + " has shape " + describeShape(backing->second->shape()) +
                           ", the output has shape " + describeShape(value.multiArrayValue()->shape()) + ".");
        }
    }
    for (auto& [name, value] : outputs) {
        auto backing = options.outputBackings().find(name);
        if (backing == options.outputBackings().end()) continue;
        backing->second->copyElements(*value.multiArrayValue());
        value = MLFeatureValue(backing->second);
    }
}

} // namespace

std::shared_ptr<const MLFeatureProvider> MLModel::run(const MLFeatureProvider& input, MLState* state,
                                                      const MLPredictionOptions& options) const {
    // Bad backing names fail before the inputs are converted or the kernel runs.
    checkBackingNames(description_, acceptsOutputBackings_, options);
    auto inputs = collectInputs(description_, input, convertsInputDataTypes_);

    // Declared at this level so the lock lasts until run returns: outputs that are state buffers
    // get copied by checkedOutputs while no other run can change them.
    std::unique_lock<std::mutex> stateLock;
    MLKernelCall::StateBuffers buffers;
    if (description_.stateDescriptions.empty()) {
        if (state) failParameters("The model " + url_.string() + " takes no state.");
    } else {
        if (!state) failParameters("The model " + url_.string() + " needs a state (made by makeState()).");
        // Predictions sharing one state queue here; the lock is taken before its buffers are
        // looked up.
        stateLock = std::unique_lock(state->lock_);
        for (const auto& declared : description_.stateDescriptions) {
            auto it = std::find_if(state->buffers_.begin(), state->buffers_.end(),
                                   [&](const auto& entry) { return entry.first == declared.name; });
            // buffers_ and descriptions_ run in parallel, so the position found in one is used in
            // the other: the state at buffers_[1] is described by descriptions_[1].
            const auto* held =
                it == state->buffers_.end() ? nullptr : &state->descriptions_[it - state->buffers_.begin()];
            // The name alone does not decide: a state made by another model is accepted if its
            // constraints are equal.
            if (!held || held->stateConstraint != declared.stateConstraint) {
                failParameters("The state does not fit the model " + url_.string() + ": " + declared.name + ".");
            }
            buffers.emplace(declared.name, it->second.get());
        }
    }

    const MLKernelCall call(description_, std::move(inputs), std::move(buffers));
    // If the kernel throws, unwinding releases the state lock, and writes already made to the
    // buffers stay.
    auto computed = reportingKindFailures(kindName_, "predict", [&] { return kernel_->predict(call); });
    auto outputs = checkedOutputs(description_, kindName_, &call, std::move(computed));
    fillBackings(outputs, options);
    return std::make_shared<PredictionOutputs>(std::move(outputs));
}

std::shared_ptr<MLBatchProvider> MLModel::predictions(const MLBatchProvider& inputs,
                                                      const MLPredictionOptions& options) const {
    if (!options.outputBackings().empty()) failParameters("Batch predictions take no output backings.");
    if (!description_.stateDescriptions.empty()) failParameters("Batch predictions take no state.");
    // All inputs are collected before the kernel starts, so one bad input fails the whole batch
    // without computing anything.
    std::vector<MLKernelCall> calls;
    calls.reserve(inputs.count());
    for (std::size_t i = 0; i < inputs.count(); ++i) {
        calls.emplace_back(description_, collectInputs(description_, *inputs.features(i), convertsInputDataTypes_));
    }
    auto results = reportingKindFailures(kindName_, "predict", [&] { return kernel_->predictBatch(calls); });
    std::vector<std::shared_ptr<const MLFeatureProvider>> providers;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The matching call goes along so that an output that is one of its input arrays gets
        // copied.
        const auto* call = i < calls.size() ? &calls[i] : nullptr;
        providers.push_back(
            std::make_shared<PredictionOutputs>(checkedOutputs(description_, kindName_, call, std::move(results[i]))));
    }
    return std::make_shared<MLArrayBatchProvider>(std::move(providers));
}

} // namespace platform::coreml

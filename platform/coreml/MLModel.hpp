#pragma once

#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLBatchProvider.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "platform/coreml/MLState.hpp"

#include <filesystem>
#include <memory>

namespace platform::coreml {

class MLBundleFormat;
class MLModelKernel;

// A loaded model function: a compiled bundle folder ("<Name>.mlmodelc" holding the JSON
// manifest "coremldata.bin", see platform/coreml/README.md) run by the kind its manifest
// names, or a bundle of a registered format (MLBundleFormat) run by that format. Every failure is a PlatformError in
// MLModelErrorDomain, except cancellation, which throws platform::CancellationError. Thread safety: a loaded model is
// immutable; any number of threads may predict on it at once (predictions that share one MLState run one after
// another).
class MLModel {
public:
    // Loads a compiled bundle with a configuration (copied: configuration() gives the copy).
    // A missing, unreadable or malformed bundle, an unknown kind or function, and a kind that
    // refuses the bundle are load errors.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& url,
                                         const MLModelConfiguration& configuration = MLModelConfiguration());
    // The asynchronous form: checks the token before loading.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& url, const MLModelConfiguration& configuration,
                                         const CancellationToken& token);

    // Compiles a package folder ("<Name>.mlpackage") into a new compiled bundle in the
    // temporary folder and gives its path; the caller moves or removes it.
    static std::filesystem::path compileModel(const std::filesystem::path& packageURL);

    const std::filesystem::path& url() const { return url_; }
    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }

    // One prediction. Inputs are checked against the description (every required input
    // present, with its type, data type and shape); outputs come back in declared order,
    // backed ones as the backing arrays, unbacked ones as new arrays.
    std::shared_ptr<const MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                        const MLPredictionOptions& options = {}) const;
    // The asynchronous form: throws CancellationError when the token is cancelled before or
    // after the prediction runs (a prediction is not interrupted).
    std::shared_ptr<const MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                        const MLPredictionOptions& options,
                                                        const CancellationToken& token) const;
    // Stateful forms: the state's buffers are read and written by the prediction.
    std::shared_ptr<const MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                        const MLPredictionOptions& options = {}) const;
    std::shared_ptr<const MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                        const MLPredictionOptions& options,
                                                        const CancellationToken& token) const;
    // One prediction per input provider (output backings are refused here).
    std::shared_ptr<MLBatchProvider> predictions(const MLBatchProvider& inputs,
                                                 const MLPredictionOptions& options = {}) const;

    // A new zero-filled state with every state the bundle declares; throws PlatformError
    // (parameters) for a bundle without states.
    std::shared_ptr<MLState> makeState() const;

    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

private:
    struct Loaded;
    explicit MLModel(Loaded loaded);
    static std::shared_ptr<MLModel> loadFormat(const std::filesystem::path& url,
                                               const MLModelConfiguration& configuration, const MLBundleFormat& format);

    std::shared_ptr<const MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state,
                                                 const MLPredictionOptions& options) const;

    std::filesystem::path url_;
    MLModelConfiguration configuration_;
    MLModelDescription description_;
    std::string kindName_;
    bool acceptsOutputBackings_ = true;
    bool convertsInputDataTypes_ = false;
    std::shared_ptr<const MLModelKernel> kernel_;
};

} // namespace platform::coreml

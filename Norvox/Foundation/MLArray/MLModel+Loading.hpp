#pragma once

#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>

// The package's one way to load and compile models, so that every program linking it runs the
// hub's ML Program bundles and packages: the first call registers the package's runtime for ML
// Programs in the model runtime's registry, unless the program registered one itself (whose
// options are then kept). Otherwise these are MLModel::load and MLModel::compileModel, with their
// errors. Safe from any thread.
namespace norvox {

std::shared_ptr<platform::coreml::MLModel>
loadModelBundle(const std::filesystem::path& url,
                const platform::coreml::MLModelConfiguration& configuration = platform::coreml::MLModelConfiguration());
std::shared_ptr<platform::coreml::MLModel> loadModelBundle(const std::filesystem::path& url,
                                                           const platform::coreml::MLModelConfiguration& configuration,
                                                           const platform::CancellationToken& token);
std::filesystem::path compileModelPackage(const std::filesystem::path& package);

} // namespace norvox

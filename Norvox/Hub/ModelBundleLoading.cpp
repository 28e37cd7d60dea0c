#include "Norvox/Hub/ModelBundleLoading.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/LocalizedError.hpp"

namespace norvox {

namespace fs = std::filesystem;
using platform::coreml::MLModel;

namespace {

// Removes a temporary compiled bundle; one left behind only costs space, so a failure is logged.
void removeTemporary(platform::files::FileSystem& files, const fs::path& bundle) {
    try {
        platform::files::removeAll(files, bundle);
    } catch (const std::exception& error) {
        AppLogger("ModelBundleLoading")
            .warning("Could not remove " + bundle.string() + ": " + platform::describe(error));
    }
}

} // namespace

std::shared_ptr<const MLModel> loadCompiledOrPackage(const fs::path& folder, const std::string& baseName,
                                                     const platform::coreml::MLModelConfiguration& configuration,
                                                     platform::files::FileSystem& files) {
    const auto compiled = folder / (baseName + ".mlmodelc");
    if (platform::files::exists(files, compiled)) return loadModelBundle(compiled, configuration);
    const auto package = folder / (baseName + ".mlpackage");
    if (!platform::files::exists(files, package)) return nullptr;
    // A loaded model keeps what it needs of its bundle, so the temporary compiled copy goes afterwards.
    const auto temporary = compileModelPackage(package);
    std::shared_ptr<const MLModel> model;
    try {
        model = loadModelBundle(temporary, configuration);
    } catch (...) {
        removeTemporary(files, temporary);
        throw;
    }
    removeTemporary(files, temporary);
    return model;
}

platform::coreml::MLModelConfiguration configurationWithUnits(platform::coreml::MLComputeUnits units) {
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    return configuration;
}

} // namespace norvox

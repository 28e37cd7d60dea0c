/*
 * Opens one compiled model per call: an optional existence check, a configuration with the units
 * and function, the bundle load, then an optional log line. The two error callbacks decide whether
 * a fault is translated or left as the runtime raised it.
 */
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelBundleLoading.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace norvox {

using platform::coreml::MLComputeUnits;

MLComputeUnits unlessCpuOnly(MLComputeUnits requested, MLComputeUnits placed) {
    return requested == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : placed;
}

CompiledModelLoader::CompiledModelLoader(platform::files::FileSystem& files, Errors errors,
                                         platform::CancellationToken cancellation, std::optional<AppLogger> logger)
    : files_(files), errors_(std::move(errors)), cancellation_(std::move(cancellation)), logger_(std::move(logger)) {}

std::shared_ptr<platform::coreml::MLModel> CompiledModelLoader::load(const std::filesystem::path& folder,
                                                                     const std::string& file, MLComputeUnits units,
                                                                     std::optional<std::string> function) const {
    const auto path = folder / file;
    // Checked before the load so that an absent file is reported as missing and not as corrupted.
    if (errors_.missing && !platform::files::exists(files_.get(), path)) std::rethrow_exception(errors_.missing(file));
    auto configuration = configurationWithUnits(units);
    configuration.setFunctionName(std::move(function));
    auto model = loadBundle(path, file, configuration);
    // Reached only after a successful load, since each failure above leaves by exception.
    if (logger_) logger_->info("Loaded " + file);
    return model;
}

std::shared_ptr<platform::coreml::MLModel>
CompiledModelLoader::loadBundle(const std::filesystem::path& path, const std::string& file,
                                const platform::coreml::MLModelConfiguration& configuration) const {
    if (!errors_.corrupted) return loadModelBundle(path, configuration, cancellation_);
    // Translates only exceptions derived from std::exception, because the callback needs the text
    // from what(); anything else passes through unchanged.
    try {
        return loadModelBundle(path, configuration, cancellation_);
    } catch (const std::exception& error) {
        std::rethrow_exception(errors_.corrupted(file, error.what()));
    }
}

} // namespace norvox

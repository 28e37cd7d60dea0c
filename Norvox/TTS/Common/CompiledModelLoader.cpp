#include "Norvox/TTS/Common/CompiledModelLoader.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelBundleLoading.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"

namespace norvox {

using platform::coreml::MLComputeUnits;

MLComputeUnits unlessCpuOnly(MLComputeUnits requested, MLComputeUnits placed) {
    return requested == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : placed;
}

CompiledModelLoader::CompiledModelLoader(platform::files::FileSystem& files, Errors errors,
                                         platform::CancellationToken cancellation)
    : files_(files), errors_(std::move(errors)), cancellation_(std::move(cancellation)) {}

std::shared_ptr<platform::coreml::MLModel> CompiledModelLoader::load(const std::filesystem::path& folder,
                                                                     const std::string& file,
                                                                     MLComputeUnits units) const {
    const auto path = folder / file;
    if (errors_.missing && !platform::files::exists(files_.get(), path)) std::rethrow_exception(errors_.missing(file));
    const auto configuration = configurationWithUnits(units);
    if (!errors_.corrupted) return loadModelBundle(path, configuration, cancellation_);
    try {
        return loadModelBundle(path, configuration, cancellation_);
    } catch (const std::exception& error) {
        std::rethrow_exception(errors_.corrupted(file, error.what()));
    }
}

} // namespace norvox

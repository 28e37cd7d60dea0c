/*
 * Looks a model up by base name and turns a null result into an error, so callers receive a
 * non-null model; `notFoundText` must bring its own separator.
 */
#include "Norvox/ASR/Offline/ModelBundleLoading.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"

namespace norvox {

std::shared_ptr<const platform::coreml::MLModel>
loadModelByBaseName(const std::filesystem::path& folder, const std::string& baseName,
                    const platform::coreml::MLModelConfiguration& configuration, const std::string& notFoundText,
                    platform::files::FileSystem& files) {
    auto model = loadCompiledOrPackage(folder, baseName, configuration, files);
    if (!model) throw ASRError::processingFailed(notFoundText + baseName);
    return model;
}

} // namespace norvox

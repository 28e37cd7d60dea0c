#pragma once

#include "Norvox/VAD/VadLoadOptions.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace norvox {

// The two models of the FSMN voice activity detector: the preprocessor (16 kHz audio to one
// feature frame per 10 ms) and the scorer (class scores per frame, column 0 the silence
// probability), and the static operations that find, download and load them. A value: copies
// share the loaded models, which accept concurrent predictions. The static operations keep
// no state and may run on any thread.
struct FsmnVadModels {
    std::shared_ptr<const platform::coreml::MLModel> preprocessor;
    std::shared_ptr<const platform::coreml::MLModel> scorer;

    // download(false), then load() from the folder it gives.
    static FsmnVadModels downloadAndLoad(const VadLoadOptions& options = {});
    // The local model folder, <models root>/"fsmn-vad". Not forced, a folder holding both
    // models is returned at once; forced, the folder is deleted first (a failure to delete is
    // ignored). Otherwise the hub downloads the repository; its errors pass through.
    static std::filesystem::path download(bool force = false, const VadLoadOptions& options = {});
    // Loads both models from a folder ("<name>.mlmodelc", else "<name>.mlpackage" compiled
    // first): the preprocessor on the CPU only, the scorer on CPU and Neural Engine. Throws
    // ASRError::processingFailed ("FSMN-VAD model not found: <name>") and the runtime's
    // compile and load errors.
    static FsmnVadModels load(const std::filesystem::path& folder, platform::files::FileSystem& files);
    // Whether the folder holds both compiled models.
    static bool modelsExist(const std::filesystem::path& folder, platform::files::FileSystem& files);

private:
    static std::filesystem::path modelsRootDirectory();
    static std::shared_ptr<const platform::coreml::MLModel>
    loadModel(const std::string& name, const std::filesystem::path& folder,
              const platform::coreml::MLModelConfiguration& configuration, platform::files::FileSystem& files);
};

} // namespace norvox

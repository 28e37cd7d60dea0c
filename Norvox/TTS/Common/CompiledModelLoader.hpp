#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::coreml {
class MLModel;
class MLModelConfiguration;
}

namespace norvox {

// The units a model the engine places itself runs on: `placed`, unless the caller asked for the
// CPU only, which then wins for every model.
platform::coreml::MLComputeUnits unlessCpuOnly(platform::coreml::MLComputeUnits requested,
                                               platform::coreml::MLComputeUnits placed);

// Loads an engine's compiled models ("<folder>/<file>") and reports faults in the engine's words.
// Stateless apart from its settings; calls may run at once.
class CompiledModelLoader {
public:
    // The engine's errors for a file that is not there and for one the runtime refused (with
    // the runtime's description). Either may be unset: the fault then passes through as it is
    // (for a missing file, the runtime's own refusal).
    struct Errors {
        std::function<std::exception_ptr(const std::string& file)> missing;
        std::function<std::exception_ptr(const std::string& file, const std::string& description)> corrupted;

        // Error::modelFileNotFound(file) and Error::corruptedModel(file, description).
        template <typename Error> static Errors of() {
            return {[](const std::string& file) { return std::make_exception_ptr(Error::modelFileNotFound(file)); },
                    [](const std::string& file, const std::string& description) {
                        return std::make_exception_ptr(Error::corruptedModel(file, description));
                    }};
        }
    };

    // `files` must outlive the loader; a cancelled token stops a load in progress. With a
    // logger, every load is logged as "Loaded <file>".
    CompiledModelLoader(platform::files::FileSystem& files, Errors errors,
                        platform::CancellationToken cancellation = platform::CancellationToken::none(),
                        std::optional<AppLogger> logger = std::nullopt);

    // `function` names the function of a multifunction bundle to load; none: its default one.
    std::shared_ptr<platform::coreml::MLModel> load(const std::filesystem::path& folder, const std::string& file,
                                                    platform::coreml::MLComputeUnits units,
                                                    std::optional<std::string> function = std::nullopt) const;

private:
    std::reference_wrapper<platform::files::FileSystem> files_;
    Errors errors_;
    platform::CancellationToken cancellation_;
    std::optional<AppLogger> logger_;

    std::shared_ptr<platform::coreml::MLModel>
    loadBundle(const std::filesystem::path& path, const std::string& file,
               const platform::coreml::MLModelConfiguration& configuration) const;
};

} // namespace norvox

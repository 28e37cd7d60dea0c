#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelDownloadOptions.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelLoadOptions.hpp"
#include "platform/core/CancellationToken.hpp"

#include <functional>
#include <optional>
#include <string>

namespace norvox {

// How an engine's model set is fetched through the model hub (always with the default download
// settings): what the caller chooses of a download, turned into the hub's own options.
struct ModelSetLoadOptions {
    ProgressHandler progressHandler; // optional; called from any thread while files download
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    // The hub the set is fetched through and whose file system holds the cache (null: the
    // standard hub); must outlive the call.
    const ModelHub* hub = nullptr;

    const ModelHub& modelHub() const { return ModelHub::orStandard(hub); }
    // Where the model cache is read and written: the hub's file system.
    platform::files::FileSystem& fileSystem() const { return modelHub().fileSystem(); }

    // The hub's options for a load with this variant text.
    ModelLoadOptions hubOptions(std::optional<std::string> variant = std::nullopt) const {
        ModelLoadOptions options;
        options.variant = std::move(variant);
        options.progressHandler = progressHandler;
        options.cancellation = cancellation;
        options.hub = hub;
        return options;
    }
    // The hub's options for a plain download with this variant text.
    ModelDownloadOptions downloadOptions(std::optional<std::string> variant = std::nullopt) const {
        ModelDownloadOptions options;
        options.variant = std::move(variant);
        options.progressHandler = progressHandler;
        options.cancellation = cancellation;
        options.hub = hub;
        return options;
    }
};

} // namespace norvox

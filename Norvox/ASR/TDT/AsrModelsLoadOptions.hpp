#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ParakeetEncoderPrecision.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <memory>
#include <optional>

namespace norvox {

class ModelHub;

// How a TDT bundle is downloaded and loaded; the defaults are those of the application.
struct AsrModelsLoadOptions {
    std::shared_ptr<platform::coreml::MLModelConfiguration> configuration;      // null: the default configuration
    ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8; // v3 only
    std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt; // none: the configuration's
    ProgressHandler progressHandler;                                                    // handed to every hub call
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    const ModelHub* hub = nullptr; // where the bundle is cached; null: ModelHub::standard()
};

} // namespace norvox

#pragma once

#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

namespace norvox {

// A manager's Options with the fields it shares with TtsEngineOptions filled from them: the
// folder, the download options, the compute units when given and the word model when it takes
// one; everything else keeps the manager's default.
template <typename Options> Options managerOptions(const TtsEngineOptions& options) {
    Options settings;
    settings.directory = options.directory;
    settings.computeUnits = options.computeUnits.value_or(settings.computeUnits);
    settings.download = options.download;
    if constexpr (requires { settings.wordModel; }) settings.wordModel = options.wordModel;
    return settings;
}

} // namespace norvox

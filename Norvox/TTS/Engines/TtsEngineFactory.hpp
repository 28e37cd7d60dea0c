#pragma once

#include "Norvox/TTS/Common/TtsBackend.hpp"
#include "Norvox/TTS/Common/TtsEngine.hpp"
#include "Norvox/TTS/Engines/TtsEngineOptions.hpp"

#include <memory>

namespace norvox {

// The engine of `backend` over its manager, made with `options` and not yet initialised. No
// file access here.
std::unique_ptr<TtsEngine> makeTtsEngine(TtsBackend backend, const TtsEngineOptions& options);

} // namespace norvox

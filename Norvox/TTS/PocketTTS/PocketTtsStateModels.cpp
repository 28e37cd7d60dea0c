/*
 * Gates the stateful placement on the major system version alone, so 15.0 passes and 14.7 throws,
 * and builds the message only on the failing path.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsStateModels.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/core/OperatingSystemVersion.hpp"

#include <string>

namespace norvox {

void requireStatePlacementSupport(bool brief) {
    if (platform::OperatingSystemVersion::current().majorVersion >= 15) return;
    std::string message = "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+";
    if (!brief) message += " (MLState and multifunction CoreML models).";
    throw PocketTTSError::processingFailed(std::move(message));
}

} // namespace norvox

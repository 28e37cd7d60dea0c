/*
 * Packs an audio failure into a PlatformError; the file path entry is added only when a path is
 * given.
 */
#include "platform/audio/AudioError.hpp"

namespace platform::audio {

PlatformError audioError(AudioErrorCode code, const std::string& description, const std::string& path) {
    PlatformError::UserInfo info{{ErrorKey::localizedDescription, description}};
    if (!path.empty()) info[ErrorKey::filePath] = path;
    return PlatformError(audioErrorDomain, static_cast<int>(code), std::move(info));
}

} // namespace platform::audio

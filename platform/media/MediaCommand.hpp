#pragma once

#include <array>
#include <optional>

namespace platform::media {

// A transport command for a media player. The raw values are the command codes the
// application's log and callers use: play 0, pause 1.
enum class MediaCommand { play = 0, pause = 1 };

constexpr int rawValue(MediaCommand command) { return static_cast<int>(command); }
constexpr std::optional<MediaCommand> mediaCommandFromRawValue(int raw) {
    if (raw == 0) return MediaCommand::play;
    if (raw == 1) return MediaCommand::pause;
    return std::nullopt;
}
inline constexpr std::array<MediaCommand, 2> allMediaCommands = {MediaCommand::play, MediaCommand::pause};

} // namespace platform::media

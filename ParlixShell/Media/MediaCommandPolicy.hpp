#pragma once

#include "ParlixShell/Media/MediaWatch.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// When a media command must not be sent: the player is not known, or it is not the player the
// command is meant for. Pure functions.
class MediaCommandPolicy {
public:
    enum class Refusal { playerNotDetermined, sourceChanged };

    // The text logged after "музыка: ".
    static std::string_view text(Refusal refusal);
    // The refusal for a command meant for `expectedOwner` in this state, if any.
    static std::optional<Refusal> check(const MediaWatch::NowPlaying& state, const std::string& expectedOwner);
};

} // namespace parlix

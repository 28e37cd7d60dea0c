#pragma once

#include <string_view>

namespace norvox {

// Which live input a stream comes from.
enum class AudioSource { microphone, system };

// The case name, "microphone" or "system", as log lines and messages write it.
constexpr std::string_view name(AudioSource source) {
    return source == AudioSource::microphone ? "microphone" : "system";
}

} // namespace norvox

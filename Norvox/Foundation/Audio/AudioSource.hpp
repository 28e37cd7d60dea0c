#pragma once

namespace norvox {

// Which live input a stream comes from.
enum class AudioSource { microphone, system };

} // namespace norvox

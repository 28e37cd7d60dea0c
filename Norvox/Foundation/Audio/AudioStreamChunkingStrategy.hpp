#pragma once

namespace norvox {

// Which chunk an AudioStream hands out next: every hop in order, or only the newest.
enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };

} // namespace norvox

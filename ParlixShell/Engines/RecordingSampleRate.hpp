#pragma once

namespace parlix {

// Samples per second (Hz) of every recording the engines recognise.
inline constexpr double recordingSampleRate = 16000;

} // namespace parlix

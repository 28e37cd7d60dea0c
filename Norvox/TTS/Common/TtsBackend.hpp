/*
 * Gives each engine an identifier and lists the identifiers in declaration order in a constant
 * array.
 */
#pragma once

#include <array>

namespace norvox {

// The speech-synthesis engines of the package. Identifiers only: no text form.
enum class TtsBackend {
    pocketTts,
    kokoroAne,
    styletts2,
    supertonic3,
    luxtts,
    neuTts,
    tessary,
    chatterbox,
    chatterboxNano,
    morvelle,
};

// A new enumerator must be added here by hand; the array's size is deduced, so a forgotten one
// still compiles.
inline constexpr std::array allTtsBackends{TtsBackend::pocketTts,   TtsBackend::kokoroAne,  TtsBackend::styletts2,
                                           TtsBackend::supertonic3, TtsBackend::luxtts,     TtsBackend::neuTts,
                                           TtsBackend::tessary,     TtsBackend::chatterbox, TtsBackend::chatterboxNano,
                                           TtsBackend::morvelle};

} // namespace norvox

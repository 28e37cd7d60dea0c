/*
 * Maps each synthesis version to its text form and back, the reverse lookup going through rawValue
 * so that both directions share one spelling.
 */
#include "Norvox/TTS/Kokoro/KokoroAneVersion.hpp"

namespace norvox {

std::string_view rawValue(KokoroAneVersion version) { return version == KokoroAneVersion::legacy ? "legacy" : "v3"; }

std::optional<KokoroAneVersion> kokoroAneVersionFromRawValue(std::string_view text) {
    for (const auto version : allKokoroAneVersions) {
        if (rawValue(version) == text) return version;
    }
    return std::nullopt;
}

} // namespace norvox

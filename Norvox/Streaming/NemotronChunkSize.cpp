/*
 * Maps a chunk length in milliseconds to its enumerator, and the enumerator to its repository and
 * folder.
 */
#include "Norvox/Streaming/NemotronChunkSize.hpp"

namespace norvox {

std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int milliseconds) {
    for (const auto size : allNemotronChunkSizes) {
        if (rawValue(size) == milliseconds) return size;
    }
    return std::nullopt;
}

Repo repo(NemotronChunkSize size) {
    switch (size) {
    case NemotronChunkSize::ms2240: return Repo::nemotronStreaming2240;
    case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
    case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    }
    // Reached only by a value cast from outside the enumerators.
    return Repo::nemotronStreaming1120;
}

// For example, ms560 gives "nemotron_coreml_560ms".
std::string subdirectory(NemotronChunkSize size) { return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms"; }

} // namespace norvox

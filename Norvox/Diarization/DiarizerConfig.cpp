/*
 * Holds the one shared default configuration, built on first use and read-only.
 */
#include "Norvox/Diarization/DiarizerConfig.hpp"

namespace norvox {

const DiarizerConfig& DiarizerConfig::defaultValue() {
    static const DiarizerConfig value;
    return value;
}

} // namespace norvox

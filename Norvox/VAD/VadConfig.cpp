/*
 * Hands out one shared, immutable default configuration, built on first use.
 */
#include "Norvox/VAD/VadConfig.hpp"

namespace norvox {

const VadConfig& VadConfig::defaultValue() {
    static const VadConfig value;
    return value;
}

} // namespace norvox

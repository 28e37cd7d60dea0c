/*
 * Builds the one shared default on first call, thread-safely.
 */
#include "Norvox/VAD/LocalVqeConfig.hpp"

namespace norvox {

const LocalVqeConfig& LocalVqeConfig::defaultValue() {
    static const LocalVqeConfig value;
    return value;
}

} // namespace norvox

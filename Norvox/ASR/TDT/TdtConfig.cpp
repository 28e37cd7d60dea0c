/*
 * Builds the default settings on first use; that initialisation is thread-safe.
 */
#include "Norvox/ASR/TDT/TdtConfig.hpp"

namespace norvox {

const TdtConfig& TdtConfig::defaultValue() {
    static const TdtConfig value;
    return value;
}

} // namespace norvox

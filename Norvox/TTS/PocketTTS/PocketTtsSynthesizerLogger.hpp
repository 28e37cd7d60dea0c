#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

namespace norvox::PocketTtsSynthesizer {

// The logging handle of the synthesizer's source files.
inline const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

} // namespace norvox::PocketTtsSynthesizer

#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

namespace norvox {

// The handle the Cohere pipeline logs through, under the category "CoherePipeline".
inline const AppLogger& coherePipelineLogger() {
    static const AppLogger value("CoherePipeline");
    return value;
}

} // namespace norvox

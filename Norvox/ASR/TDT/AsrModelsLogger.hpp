#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

namespace norvox {

// The handle the TDT model loading logs through, under the category "AsrModels".
inline const AppLogger& asrModelsLogger() {
    static const AppLogger shared("AsrModels");
    return shared;
}

} // namespace norvox

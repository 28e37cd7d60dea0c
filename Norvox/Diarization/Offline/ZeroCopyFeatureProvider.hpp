#pragma once

#include "Norvox/Foundation/MLArray/ZeroCopyDiarizerFeatureProvider.hpp"

namespace norvox {

// The whole-file pipeline's name for the provider that hands feature values to a model without
// copying them and chains one model's output into the next model's input: the same type.
using ZeroCopyFeatureProvider = ZeroCopyDiarizerFeatureProvider;

} // namespace norvox

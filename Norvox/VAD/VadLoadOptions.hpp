#pragma once

#include "Norvox/Hub/ModelSetLoadOptions.hpp"

namespace norvox {

// How the voice activity and enhancement engines fetch their models through the model hub.
using VadLoadOptions = ModelSetLoadOptions;

} // namespace norvox

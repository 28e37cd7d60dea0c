#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <map>
#include <memory>
#include <string>

namespace norvox::PocketTtsSynthesizer {

// The streaming state of one Mimi audio stream: the current value of every state input of the
// decoder, by input name. Decoding replaces entries with the decoder's output arrays. A plain
// value; not synchronised: frames of one stream are decoded in order through one state.
struct MimiState {
    std::map<std::string, std::shared_ptr<platform::coreml::MLMultiArray>> tensors;
};

} // namespace norvox::PocketTtsSynthesizer

#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <vector>

namespace norvox::PocketTtsSynthesizer {

// What the frames of a chunk are generated with once its cache is conditioned: the flow-LM
// step, the fused flow decoder and the Mimi decoder with their keys, and the BOS embedding as
// the step's input and as the first sequence of a split-cache step. Shared with the model
// store; the models may serve predictions on any thread.
struct FrameModels {
    std::shared_ptr<platform::coreml::MLModel> step;
    std::shared_ptr<platform::coreml::MLModel> flow;
    std::shared_ptr<platform::coreml::MLModel> mimi;
    PocketTtsLayerKeys flowlmKeys;
    PocketTtsMimiKeys mimiKeys;
    std::shared_ptr<platform::coreml::MLMultiArray> bosEmb; // float32 [32]
    std::vector<float> bosEmbedding;                        // the same 32 values
};

} // namespace norvox::PocketTtsSynthesizer

#pragma once

#include "Norvox/Streaming/NemotronMultilingualStreamingConfig.hpp"
#include "Norvox/Streaming/NemotronMultilingualTokenizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <memory>

namespace norvox {

// One loaded multilingual model set: what never changes while streaming. Copies share the
// models, the configuration and the tokenizer, which are immutable, so any number of managers
// on any threads may use one set at once; each manager makes its own stream state, prediction
// options and buffers from it.
struct SharedNemotronMultilingualModels {
    using Model = std::shared_ptr<const platform::coreml::MLModel>;

    Model encoder;                  // cache-aware streaming encoder; always present in a loaded set
    Model decoder;                  // bare prediction network
    Model joint;                    // bare joint network
    Model decoderJoint;             // fused prediction network and joint giving "logits"
    Model decoderJointArgmax;       // fused prediction network and joint giving the chosen token
    Model decoderJointNoEncProj;    // fused, fed with the projected encoder frame "encoder_proj"
    Model jointNoEncProjBatched;    // joint over K projected frames at once (speculative blank decode)
    bool encoderIsStateful = false; // the encoder declares states (and states are available)
    std::shared_ptr<const NemotronMultilingualStreamingConfig> config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    // The configuration the models were loaded with (not the batched joint's override).
    std::shared_ptr<platform::coreml::MLModelConfiguration> mlConfiguration;
};

} // namespace norvox

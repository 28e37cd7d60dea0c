#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/Tokenizer.hpp"
#include "Norvox/Hub/UnifiedEncoderPrecision.hpp"
#include "Norvox/Streaming/UnifiedMelExtractor.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace norvox {

// The loaded models of a unified engine: an encoder (streaming or offline bundle), the
// prediction network, the single-step joint decision and the vocabulary. Immutable once
// loaded; shared by reference.
struct UnifiedModelSet {
    std::shared_ptr<const platform::coreml::MLModel> encoder;
    std::shared_ptr<const platform::coreml::MLModel> decoder;
    std::shared_ptr<const platform::coreml::MLModel> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;

    // One encoder window: the "encoder" frames [1, D, T] and how many of them are valid
    // (min(T, "encoder_length")).
    struct EncodedWindow {
        std::shared_ptr<platform::coreml::MLMultiArray> encoded;
        std::int64_t validFrames = 0;
    };
    // Runs the encoder on a window's mel features. A missing "encoder" or "encoder_length"
    // throws ASRError::processingFailed("Unified encoder failed to produce output"); an
    // "encoder" that is not a float plane of rank 3, or a length that is not a finite count,
    // is refused the same way.
    EncodedWindow encode(UnifiedMelExtractor::Features features) const;

    // Loads the encoder `encoderFile` of `folder`, the prediction network, the joint decision
    // and "vocab.json". The decoder and joint run on the CPU only, in a configuration of their
    // own; the encoder follows `configuration`, except that an 8-bit encoder given all compute
    // units gets a new CPU and Neural Engine configuration. A failure is thrown; a failing 8-bit
    // encoder is logged first (through `logger`) with the fp16 advice. The vocabulary is read
    // through `files`.
    static std::shared_ptr<const UnifiedModelSet> load(const std::filesystem::path& folder,
                                                       const std::string& encoderFile,
                                                       UnifiedEncoderPrecision precision,
                                                       const platform::coreml::MLModelConfiguration& configuration,
                                                       const AppLogger& logger, platform::files::FileSystem& files);
};

} // namespace norvox

/*
 * Builds the suffix from the three context lengths and checks the fields that have a lower bound,
 * stopping at the first one that is too low, so a caller learns of one bad field at a time.
 */
#include "Norvox/Streaming/UnifiedConfig.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"

namespace norvox {

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

void UnifiedConfig::validate() const {
    struct Field {
        const char* name;
        int value;
        int lowest;
    };
    // The order here decides which field is named when several are too low. The two context
    // lengths may be 0, while the sizes and counts start at 1.
    for (const auto& [name, value, lowest] :
         {Field{"frameSamples", frameSamples, 1}, Field{"sampleRate", sampleRate, 1},
          Field{"chunkFrames", chunkFrames, 1}, Field{"melFeatures", melFeatures, 1},
          Field{"decoderLayers", decoderLayers, 1}, Field{"decoderHidden", decoderHidden, 1},
          Field{"maxSymbolsPerFrame", maxSymbolsPerFrame, 1}, Field{"leftFrames", leftFrames, 0},
          Field{"rightFrames", rightFrames, 0}}) {
        if (value < lowest) {
            throw ASRError::processingFailed(std::string("UnifiedConfig.") + name + " is " + std::to_string(value) +
                                             ", below " + std::to_string(lowest));
        }
    }
}

} // namespace norvox

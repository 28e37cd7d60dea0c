#pragma once

#include "Norvox/ASR/TDT/TdtConfig.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// Recognition settings of the TDT recognizer. An immutable value: built from Parameters, which
// carry the defaults; two settings are normalised on construction. Safe to share between threads.
class ASRConfig {
public:
    struct Parameters {
        int sampleRate = 16000;                             // rate the recognizer works at, Hz
        TdtConfig tdtConfig = TdtConfig::defaultValue();    // decoder settings
        int encoderHiddenSize = 1024;                       // width of encoder output frames
        int parallelChunkConcurrency = 4;                   // long-audio worker pool size; below 1 becomes 1
        bool streamingEnabled = true;                       // lets file transcription take the disk-backed road
        std::int64_t streamingThreshold = 480000;           // estimated samples above which a file is disk-backed
        std::optional<bool> melChunkContext = std::nullopt; // forces mel chunk context on or off; none: not forced
        bool dualDecodeArbitration = false;                 // dual-decode arbitration of long audio
        bool seamGapRepair = true;                          // seam-gap repair of long audio
        double seamGapRepairMinGapSeconds = 1.5;            // shortest repaired gap, seconds; at least 0.5
    };

    ASRConfig() : ASRConfig(Parameters{}) {}
    explicit ASRConfig(const Parameters& parameters);

    static const ASRConfig& defaultValue();

    int sampleRate() const { return sampleRate_; }
    const TdtConfig& tdtConfig() const { return tdtConfig_; }
    int encoderHiddenSize() const { return encoderHiddenSize_; }
    int parallelChunkConcurrency() const { return parallelChunkConcurrency_; }
    bool streamingEnabled() const { return streamingEnabled_; }
    std::int64_t streamingThreshold() const { return streamingThreshold_; }
    const std::optional<bool>& melChunkContextOverride() const { return melChunkContextOverride_; }
    bool dualDecodeArbitration() const { return dualDecodeArbitration_; }
    bool seamGapRepair() const { return seamGapRepair_; }
    double seamGapRepairMinGapSeconds() const { return seamGapRepairMinGapSeconds_; }
    // The override when present, otherwise true.
    bool melChunkContext() const { return melChunkContextOverride_.value_or(true); }

    // The settings as construction parameters, for building a changed copy.
    Parameters parameters() const;

    friend bool operator==(const ASRConfig&, const ASRConfig&) = default;

private:
    int sampleRate_;
    TdtConfig tdtConfig_;
    int encoderHiddenSize_;
    int parallelChunkConcurrency_;
    bool streamingEnabled_;
    std::int64_t streamingThreshold_;
    std::optional<bool> melChunkContextOverride_;
    bool dualDecodeArbitration_;
    bool seamGapRepair_;
    double seamGapRepairMinGapSeconds_;
};

} // namespace norvox

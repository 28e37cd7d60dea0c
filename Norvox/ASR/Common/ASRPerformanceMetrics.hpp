#pragma once

#include "platform/core/JsonFwd.hpp"

#include <optional>
#include <string>

namespace norvox {

// Stage timings and resource figures of one recognition. A plain value.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;         // seconds in the mel front end
    double encoderTime = 0;              // seconds in the encoder
    double decoderTime = 0;              // seconds decoding
    double totalProcessingTime = 0;      // seconds in total
    float rtfx = 0;                      // real-time factor
    float peakMemoryMB = 0;              // peak memory, megabytes
    std::optional<float> gpuUtilization; // percent, when known

    // Eight lines: the title, the four times (3 decimals), RTFx, peak memory and GPU utilisation.
    std::string summary() const;

    friend bool operator==(const ASRPerformanceMetrics&, const ASRPerformanceMetrics&) = default;
};

// JSON form: every field under its name; "gpuUtilization" may be missing or null.
void to_json(platform::Json& json, const ASRPerformanceMetrics& metrics);
void from_json(const platform::Json& json, ASRPerformanceMetrics& metrics);

} // namespace norvox

#pragma once

#include "Norvox/ASR/Common/ASRPerformanceMetrics.hpp"
#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "platform/core/JsonFwd.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvox {

// One recognition result: text, confidence, audio duration, processing time and optional
// per-token timings, metrics and custom-vocabulary terms. A plain value, safe to share.
struct ASRResult {
    std::string text;                                     // the transcript
    float confidence = 0;                                 // overall confidence
    double duration = 0;                                  // length of the audio, seconds
    double processingTime = 0;                            // wall-clock time of the recognition, seconds
    std::optional<std::vector<TokenTiming>> tokenTimings; // per-token timing, in token order
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms; // terms a rescoring pass detected
    std::optional<std::vector<std::string>> ctcAppliedTerms;  // terms a rescoring pass applied

    // duration / processingTime in 32-bit arithmetic (+infinity for a processing time of 0).
    float rtfx() const;

    // A copy with another text and term lists; timings, confidence and metrics are kept as they are.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    friend bool operator==(const ASRResult&, const ASRResult&) = default;
};

// JSON form: "text", "confidence", "duration", "processingTime" required; "tokenTimings",
// "performanceMetrics", "ctcDetectedTerms", "ctcAppliedTerms" omitted when absent, and read
// as absent when missing or null.
void to_json(platform::Json& json, const ASRResult& result);
void from_json(const platform::Json& json, ASRResult& result);

} // namespace norvox

/*
 * Turns one set of metrics into readable text and into JSON, and reads the JSON back. The numbers
 * pass through the jsonfields helpers, so infinities and NaN survive the round trip as strings.
 * Only the GPU figure is optional; a missing value elsewhere makes the reading throw.
 */
#include "Norvox/ASR/Common/ASRPerformanceMetrics.hpp"

#include "Norvox/ASR/Common/JsonFields.hpp"
#include "platform/core/DecimalText.hpp"

namespace norvox {

using platform::decimalText;

// Times get three decimals and the other figures one, so an encoderTime of 0.12 prints as
// "0.120s". An unknown GPU figure prints as "N/A" without a percent sign.
std::string ASRPerformanceMetrics::summary() const {
    return "Performance Metrics:\n- Preprocessor: " + decimalText(preprocessorTime, 3) +
           "s\n- Encoder: " + decimalText(encoderTime, 3) + "s\n- Decoder: " + decimalText(decoderTime, 3) +
           "s\n- Total: " + decimalText(totalProcessingTime, 3) + "s\n- RTFx: " + decimalText(rtfx, 1) +
           "x real-time\n- Peak Memory: " + decimalText(peakMemoryMB, 1) +
           " MB\n- GPU Utilization: " + (gpuUtilization ? decimalText(*gpuUtilization, 1) + "%" : std::string("N/A"));
}

void to_json(platform::Json& json, const ASRPerformanceMetrics& metrics) {
    json = platform::Json::object();
    json["preprocessorTime"] = jsonfields::number(metrics.preprocessorTime);
    json["encoderTime"] = jsonfields::number(metrics.encoderTime);
    json["decoderTime"] = jsonfields::number(metrics.decoderTime);
    json["totalProcessingTime"] = jsonfields::number(metrics.totalProcessingTime);
    json["rtfx"] = jsonfields::number(metrics.rtfx);
    json["peakMemoryMB"] = jsonfields::number(metrics.peakMemoryMB);
    // Left out entirely when unknown; from_json turns the missing key back into an empty optional.
    if (metrics.gpuUtilization) json["gpuUtilization"] = jsonfields::number(*metrics.gpuUtilization);
}

void from_json(const platform::Json& json, ASRPerformanceMetrics& metrics) {
    const auto gpu = jsonfields::readOptionalDouble(json, "gpuUtilization");
    // The values are matched to fields by position, so this order must follow the declaration
    // order in the struct; swapping two times would still compile. The temporary is complete
    // before the assignment, so a read that throws leaves the target unchanged.
    metrics = ASRPerformanceMetrics{jsonfields::readDouble(json, "preprocessorTime"),
                                    jsonfields::readDouble(json, "encoderTime"),
                                    jsonfields::readDouble(json, "decoderTime"),
                                    jsonfields::readDouble(json, "totalProcessingTime"),
                                    static_cast<float>(jsonfields::readDouble(json, "rtfx")),
                                    static_cast<float>(jsonfields::readDouble(json, "peakMemoryMB")),
                                    gpu ? std::optional<float>(static_cast<float>(*gpu)) : std::nullopt};
}

} // namespace norvox

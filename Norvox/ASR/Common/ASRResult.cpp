/*
 * Computes the speed factor of a recognition result, derives a rescored copy of it, and converts
 * it to and from JSON. Nested timings and metrics use the conversions of their own types, while
 * plain numbers go through the jsonfields helpers. Optional parts are written only when set, so an
 * absent list and an empty list stay distinct after a round trip.
 */
#include "Norvox/ASR/Common/ASRResult.hpp"

#include "Norvox/ASR/Common/JsonFields.hpp"

namespace norvox {
namespace {

// Missing and null both give no list, while an empty array gives an empty list. A value that is
// not an array of strings throws from the conversion.
std::optional<std::vector<std::string>> readTerms(const platform::Json& json, const std::string& key) {
    const auto* value = jsonfields::optionalMember(json, key);
    if (!value) return std::nullopt;
    return value->get<std::vector<std::string>>();
}

} // namespace

// Ten seconds of audio processed in half a second give 20. Both operands are narrowed before
// dividing, so the quotient is a 32-bit one; 0 / 0 gives NaN.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Starting from a full copy carries over fields that are not replaced below, including ones
    // added to the struct later.
    ASRResult result = *this;
    result.text = std::move(newText);
    result.ctcDetectedTerms = std::move(detected);
    result.ctcAppliedTerms = std::move(applied);
    return result;
}

void to_json(platform::Json& json, const ASRResult& result) {
    json = platform::Json::object();
    json["text"] = result.text;
    json["confidence"] = jsonfields::number(result.confidence);
    json["duration"] = jsonfields::number(result.duration);
    json["processingTime"] = jsonfields::number(result.processingTime);
    if (result.tokenTimings) json["tokenTimings"] = *result.tokenTimings;
    if (result.performanceMetrics) json["performanceMetrics"] = *result.performanceMetrics;
    if (result.ctcDetectedTerms) json["ctcDetectedTerms"] = *result.ctcDetectedTerms;
    if (result.ctcAppliedTerms) json["ctcAppliedTerms"] = *result.ctcAppliedTerms;
}

void from_json(const platform::Json& json, ASRResult& result) {
    // Decoding fills a local value that is moved out at the end, so a throw halfway leaves the
    // caller's result untouched.
    ASRResult decoded;
    decoded.text = jsonfields::readString(json, "text");
    decoded.confidence = static_cast<float>(jsonfields::readDouble(json, "confidence"));
    decoded.duration = jsonfields::readDouble(json, "duration");
    decoded.processingTime = jsonfields::readDouble(json, "processingTime");
    if (const auto* timings = jsonfields::optionalMember(json, "tokenTimings")) {
        decoded.tokenTimings = timings->get<std::vector<TokenTiming>>();
    }
    if (const auto* metrics = jsonfields::optionalMember(json, "performanceMetrics")) {
        decoded.performanceMetrics = metrics->get<ASRPerformanceMetrics>();
    }
    decoded.ctcDetectedTerms = readTerms(json, "ctcDetectedTerms");
    decoded.ctcAppliedTerms = readTerms(json, "ctcAppliedTerms");
    result = std::move(decoded);
}

} // namespace norvox

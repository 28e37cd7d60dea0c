/*
 * Supplies the boosting defaults that depend on the environment or on the vocabulary's size. Each
 * default asks a typed reader for its variable and falls back through value_or, so an absent
 * variable and an unparsable one end in the same fallback. Nothing is cached here, so two calls
 * can differ if the environment changes between them.
 */
#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"

#include "Norvox/Vocabulary/DecimalText.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    return envInt("NRVX_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("NRVX_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("NRVX_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("NRVX_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() { return envBool("NRVX_SPOTTER_RESCUE").value_or(true); }

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t vocabSize) {
    // The larger threshold has to be tested first, or the 0.60 branch could not be reached. Both
    // tests are strict: 10 terms give 0.50, 11 and 100 give 0.55, 101 give 0.60.
    if (vocabSize > extraLargeVocabThreshold) return {0.60f, 4.5f};
    if (vocabSize > largeVocabThreshold) return {0.55f, 4.5f};
    return {0.50f, 4.5f};
}

std::optional<std::int64_t> ContextBiasingConstants::envInt(const std::string& name) {
    const auto value = platform::Environment::get(name);
    return value ? decimaltext::parseInteger(*value) : std::nullopt;
}

std::optional<float> ContextBiasingConstants::envFloat(const std::string& name) {
    const auto value = platform::Environment::get(name);
    return value ? decimaltext::parseFloat(*value) : std::nullopt;
}

std::optional<bool> ContextBiasingConstants::envBool(const std::string& name) {
    const auto value = platform::Environment::get(name);
    if (!value) return std::nullopt;
    const auto lowered = platform::unicode::lowercased(*value);
    if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
    if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
    // Other text, such as "2" or "true" with a blank after it, counts as unset and not as false.
    return std::nullopt;
}

} // namespace norvox

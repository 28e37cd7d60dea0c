/*
 * Converts the record of a vocabulary file to and from JSON. Reading checks the outer shape and
 * then decodes each term and optional key, so the first wrong value throws and no partial record
 * comes back. Defaults are not filled in here: an absent threshold stays none and is left out
 * again on writing.
 */
#include "Norvox/Vocabulary/CustomVocabularyConfig.hpp"

#include "Norvox/Vocabulary/JsonDecoding.hpp"
#include "platform/core/Json.hpp"

namespace norvox {

platform::Json CustomVocabularyConfig::toJson() const {
    platform::Json json = platform::Json::object();
    if (alpha) json["alpha"] = *alpha;
    // Written even without terms, because fromJson rejects a document that lacks the array.
    json["terms"] = platform::Json::array();
    for (const auto& term : terms)
        json["terms"].push_back(term.toJson());
    if (minCtcScore) json["minCtcScore"] = *minCtcScore;
    if (minSimilarity) json["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) json["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) json["minTermLength"] = *minTermLength;
    return json;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const platform::Json& json) {
    // fail() never returns, so the lookups below can rely on having an object.
    if (!json.is_object()) jsondecoding::fail("the vocabulary is not an object");
    const auto terms = json.find("terms");
    if (terms == json.end() || !terms->is_array()) jsondecoding::fail("the vocabulary lacks the array \"terms\"");
    CustomVocabularyConfig config;
    config.alpha = jsondecoding::optionalFloat(json, "alpha");
    config.terms.reserve(terms->size());
    for (const auto& term : *terms)
        config.terms.push_back(CustomVocabularyTerm::fromJson(term));
    config.minCtcScore = jsondecoding::optionalFloat(json, "minCtcScore");
    config.minSimilarity = jsondecoding::optionalFloat(json, "minSimilarity");
    config.minCombinedConfidence = jsondecoding::optionalFloat(json, "minCombinedConfidence");
    config.minTermLength = jsondecoding::optionalInt(json, "minTermLength");
    return config;
}

} // namespace norvox

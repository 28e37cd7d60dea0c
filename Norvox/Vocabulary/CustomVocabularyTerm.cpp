/*
 * Builds a term and converts it to and from JSON. Both direct construction and fromJson end in the
 * same constructor, which clamps the threshold and derives the lower-cased text, so these hold for
 * every term however it was made.
 */
#include "Norvox/Vocabulary/CustomVocabularyTerm.hpp"

#include "Norvox/Vocabulary/JsonDecoding.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {
namespace {

// A value that is not >= 0 (negative or NaN) becomes 0; then at most 1.
std::optional<float> clamped(std::optional<float> similarity) {
    if (!similarity) return std::nullopt;
    // Comparisons with NaN are false, so this form of the test catches it; asking for "< 0" would
    // let NaN through. 1.7 passes here and is cut to 1 below.
    const float floor = *similarity >= 0.0f ? *similarity : 0.0f;
    return std::min(floor, 1.0f);
}

} // namespace

// Members are initialised in their declared order. textLowercased_ reads text_, not the moved-from
// parameter, so it must stay declared after it.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)), weight_(weight), aliases_(std::move(aliases)), tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)), minSimilarity_(clamped(minSimilarity)),
      textLowercased_(platform::unicode::lowercased(text_)) {}

platform::Json CustomVocabularyTerm::toJson() const {
    platform::Json json = {{"text", text_}};
    if (weight_) json["weight"] = *weight_;
    if (aliases_) json["aliases"] = *aliases_;
    if (tokenIds_) json["tokenIds"] = *tokenIds_;
    if (ctcTokenIds_) json["ctcTokenIds"] = *ctcTokenIds_;
    if (minSimilarity_) json["minSimilarity"] = *minSimilarity_;
    return json;
}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const platform::Json& json) {
    if (!json.is_object()) jsondecoding::fail("a vocabulary term is not an object");
    const auto text = json.find("text");
    if (text == json.end() || !text->is_string()) jsondecoding::fail("a vocabulary term lacks the string \"text\"");
    // An out-of-range threshold is not an error: 1.5 in the file loads as 1 and is written back as
    // 1. Values of the wrong type throw.
    return CustomVocabularyTerm(
        text->get<std::string>(), jsondecoding::optionalFloat(json, "weight"),
        jsondecoding::optionalStrings(json, "aliases"), jsondecoding::optionalInts(json, "tokenIds"),
        jsondecoding::optionalInts(json, "ctcTokenIds"), jsondecoding::optionalFloat(json, "minSimilarity"));
}

} // namespace norvox

/*
 * Passes text through the Lextide C functions and hands back owned strings. The plain calls go
 * straight through orInput, while both normalizeSentence overloads and the ASRResult overload use
 * normalizeMasked, which hides ambiguous words, calls the library and puts the words back. The
 * rule calls change state inside the library, not in this object, so they affect every instance in
 * the process.
 */
#include "Norvox/TextNormalization/TextNormalizer.hpp"

#include "Lextide/include/lextide.h"
#include "Norvox/TextNormalization/AmbiguousWordMask.hpp"
#include "Norvox/TextNormalization/LibraryString.hpp"
#include "platform/naturallanguage/RuleBasedEnglishTagger.hpp"

namespace norvox {
namespace {

using library_string::argument;
using library_string::take;

// The library's result, or the input when it gives NULL.
template <typename Call> std::string orInput(std::string_view text, Call call) {
    // The temporary from argument lives until the whole expression ends, so its pointer stays
    // valid during the call. take releases the result after copying it.
    return take(call(argument(text).c_str())).value_or(std::string(text));
}

// The library's result for the text with its ambiguous words hidden, the words put back;
// none when the library gives NULL.
template <typename Call>
std::optional<std::string> normalizeMasked(std::string_view text,
                                           const platform::naturallanguage::LexicalClassTagger& tagger, Call call) {
    const auto mask = AmbiguousWordMask::apply(text, tagger);
    auto normalized = take(call(argument(mask.text()).c_str()));
    // Returns none rather than the masked text, so callers fall back on their own original and no
    // placeholder leaks out.
    if (!normalized) return std::nullopt;
    return mask.restore(std::move(*normalized));
}

} // namespace

TextNormalizer::TextNormalizer(std::shared_ptr<const platform::naturallanguage::LexicalClassTagger> tagger)
    : tagger_(std::move(tagger)) {}

TextNormalizer& TextNormalizer::shared() {
    // Initialisation of a function-local static runs once, even when several threads arrive
    // together.
    static TextNormalizer instance(std::make_shared<platform::naturallanguage::RuleBasedEnglishTagger>());
    return instance;
}

std::string TextNormalizer::normalize(std::string_view text) const { return orInput(text, nemo_normalize); }

std::string TextNormalizer::tnNormalize(std::string_view text) const { return orInput(text, nemo_tn_normalize); }

std::string TextNormalizer::tnNormalizeSentence(std::string_view text) const {
    return orInput(text, nemo_tn_normalize_sentence);
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
    return normalizeMasked(text, *tagger_, nemo_normalize_sentence).value_or(std::string(text));
}

std::string TextNormalizer::normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const {
    // Adapts the longer C signature to the one-argument call that normalizeMasked makes.
    const auto withOptions = [maxSpanTokens](const char* masked) {
        return nemo_normalize_sentence_with_options(masked, 0, maxSpanTokens, 0);
    };
    return normalizeMasked(text, *tagger_, withOptions).value_or(std::string(text));
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    auto text = normalizeMasked(result.text, *tagger_, nemo_normalize_sentence);
    if (!text || *text == result.text) return result;
    // A field not assigned below keeps its default, so one added to ASRResult must be copied here
    // to survive normalisation.
    ASRResult changed;
    changed.text = std::move(*text);
    changed.confidence = result.confidence;
    changed.duration = result.duration;
    changed.processingTime = result.processingTime;
    changed.tokenTimings = result.tokenTimings;
    changed.ctcDetectedTerms = result.ctcDetectedTerms;
    changed.ctcAppliedTerms = result.ctcAppliedTerms;
    return changed;
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
    nemo_add_rule(argument(spoken).c_str(), argument(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const { return nemo_remove_rule(argument(spoken).c_str()); }

void TextNormalizer::clearRules() const { nemo_clear_rules(); }

std::int64_t TextNormalizer::ruleCount() const { return static_cast<std::int64_t>(nemo_rule_count()); }

std::optional<std::string> TextNormalizer::version() const {
    // Copied but not released, unlike the results that go through take.
    const char* version = nemo_version();
    if (version == nullptr) return std::nullopt;
    return std::string(version);
}

} // namespace norvox

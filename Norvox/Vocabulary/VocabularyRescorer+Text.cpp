// Normalisation, similarity and the forms of terms, shared by every comparison of the rescorer.
#include "Norvox/Vocabulary/StringUtils.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// Counts runs of characters between blanks, which suffices because normalisation leaves a blank as
// the only separator. "new york" is 2 and "new-york" is 1, and this count sends a form to the
// multi-word or the single-word scan.
std::size_t wordCount(std::string_view normalized) {
    std::size_t count = 0;
    bool inWord = false;
    for (char c : normalized) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

// Swift's character case tests: upper case varies under lower-casing but not upper-casing.
bool isUppercaseCharacter(const std::string& character) {
    // Digits and scripts without case equal both of their conversions, so they are neither upper
    // nor lower case.
    return unicode::lowercased(character) != character && unicode::uppercased(character) == character;
}

bool isLowercaseCharacter(const std::string& character) {
    return unicode::uppercased(character) != character && unicode::lowercased(character) == character;
}

} // namespace

// Walks the lower-cased text by code point and copies the kept ones byte for byte. "Node.JS,  v2"
// becomes "nodejs v2": the dot vanishes and joins its neighbours, and the two blanks become one.
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    const auto lowered = unicode::lowercased(text);
    std::string result;
    // Starts true so that leading blanks add nothing. Dropped characters leave it alone, so "a .
    // b" gives "a b" with a single blank.
    bool afterSeparator = true;
    for (std::size_t offset = 0; offset < lowered.size();) {
        const auto start = offset;
        const auto c = unicode::nextCodePoint(lowered, offset);
        if (unicode::isLetter(c) || unicode::isMark(c) || unicode::isNumber(c) || c == U'\'' || c == U'-') {
            result.append(lowered, start, offset - start);
            afterSeparator = false;
        } else if (c == U' ' || c == U'\t' || c == U'\n') {
            if (!afterSeparator && !result.empty()) result += ' ';
            afterSeparator = true;
        }
    }
    // Trailing blanks in the input leave one blank behind, which is removed here.
    return unicode::trimmed(result);
}

// Works on characters rather than bytes. "kitten" and "sitting" are 3 edits apart and the longer
// has 7 characters, so the result is 1 - 3/7 = 0.571.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const auto left = StringUtils::characters(unicode::lowercased(a));
    const auto right = StringUtils::characters(unicode::lowercased(b));
    const auto longest = std::max(left.size(), right.size());
    // Also prevents a division by zero.
    if (longest == 0) return 1.0f;
    const auto distance = StringUtils::levenshteinDistance(left, right);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longest);
}

std::vector<NormalizedForm> VocabularyRescorer::normalizedForms(std::string_view canonicalTerm,
                                                                const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    auto add = [&](std::string_view text, std::optional<std::string> alias) {
        auto normalized = normalizeForSimilarity(text);
        if (normalized.empty()) return;
        // An alias that normalises like the term itself is dropped here, so a match on that
        // spelling reports no alias.
        if (std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return f.normalized == normalized; })) return;
        // Must be counted before `normalized` is moved into the list.
        const auto words = wordCount(normalized);
        forms.push_back({std::move(normalized), words, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const auto& alias : aliases)
        add(alias, alias);
    return forms;
}

std::vector<NormalizedForm> VocabularyRescorer::buildNormalizedForms(const CustomVocabularyTerm& term) const {
    std::vector<std::string> aliases;
    for (const auto& other : vocabulary_.terms) {
        if (other.textLowercased() == term.textLowercased() && other.aliases()) {
            aliases.insert(aliases.end(), other.aliases()->begin(), other.aliases()->end());
        }
    }
    // Covers a term that is not itself in the vocabulary. For one that is, its aliases are added
    // twice and normalizedForms removes the repeats.
    if (term.aliases()) aliases.insert(aliases.end(), term.aliases()->begin(), term.aliases()->end());
    return normalizedForms(term.text(), aliases);
}

// The set does not say which term a spelling belongs to, so callers also compare a hit with the
// forms of their own term.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    auto add = [&](std::string_view text) {
        auto normalized = normalizeForSimilarity(text);
        if (!normalized.empty()) set.insert(std::move(normalized));
    };
    for (const auto& term : vocabulary_.terms) {
        add(term.text());
        if (term.aliases()) {
            for (const auto& alias : *term.aliases())
                add(alias);
        }
    }
    return set;
}

// Over an original "Cuba", "kubernetes" becomes "Kubernetes"; over "cuba" it stays as it is. Only
// the first character is ever changed.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    const auto first = unicode::graphemePrefix(original, 1);
    const auto leading = unicode::graphemePrefix(replacement, 1);
    if (!isUppercaseCharacter(first) || !isLowercaseCharacter(leading)) return std::string(replacement);
    // `leading.size()` is in bytes, so the cut falls after the whole first character even when
    // that takes several bytes.
    return unicode::uppercased(leading) + std::string(replacement.substr(leading.size()));
}

} // namespace norvox

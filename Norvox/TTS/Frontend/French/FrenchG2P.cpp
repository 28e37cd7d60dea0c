/*
 * Runs the French rules twice over the same text. The first run serves to list the words its
 * lookup misses, and its phonemes are dropped; the fallback then fills a cache shared by all
 * calls, and the second run reads that cache.
 */
#include "Norvox/TTS/Frontend/French/FrenchG2P.hpp"

#include "Norvox/TTS/Frontend/French/FrenchPhonology.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <vector>

namespace norvox {
namespace {

namespace unicode = platform::unicode;
using FrenchPhonology::Pronunciation;

bool isAllLetters(const std::string& word) {
    const auto scalars = unicode::codePoints(word);
    return std::ranges::all_of(scalars, [](char32_t s) { return unicode::isLetter(s) || unicode::isMark(s); });
}

} // namespace

FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

bool FrenchG2P::isLexiconEntry(const std::string& word) const {
    return lexicon_.caseSensitive.contains(word) || lexicon_.lower.contains(unicode::lowercased(word));
}

std::string FrenchG2P::phonemize(std::string_view text) {
    const auto isEntry = [this](const std::string& word) { return isLexiconEntry(word); };

    std::vector<std::string> missing;
    FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) {
        auto found = FrenchPhonology::lookup(word, lexicon_);
        if (!found) missing.push_back(word);
        return found;
    });
    // A word listed twice is asked for once, because its second turn finds the cache entry.
    for (const auto& word : missing) {
        {
            std::lock_guard guard(lock_);
            if (fallbackCache_.contains(word)) continue;
        }
        if (!isAllLetters(word)) continue; // hyphenated and elided words reach the fallback by their pieces
        auto answer = fallback_(word);
        std::lock_guard guard(lock_);
        // If the fallback throws, this line is not reached and a later call asks again.
        fallbackCache_.insert_or_assign(word, answer.value_or(std::string()));
    }

    // Held for the whole second run, since the lookup below reads the cache; neither callback may
    // take the lock itself.
    std::lock_guard guard(lock_);
    return FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) -> std::optional<Pronunciation> {
        if (auto found = FrenchPhonology::lookup(word, lexicon_)) return found;
        const auto cached = fallbackCache_.find(word);
        if (cached == fallbackCache_.end() || cached->second.empty()) return std::nullopt;
        return Pronunciation{Pronunciation::Source::ipa, cached->second, false};
    });
}

} // namespace norvox

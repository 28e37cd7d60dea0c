/*
 * Turns input text into phonemes along a path chosen by the manager's variant. Each branch of
 * resolveFrontend normalizes the text, passes it to that language's converter and returns both
 * strings; Mandarin and Japanese input that already reads as phonemes skips the converter and
 * carries no normalized text. English runs through a phonemizer that ensureEnglishPhonemizer
 * builds on demand and caches under lock_, and setEnglishCustomLexicon drops that cache. Slow work
 * such as loading and building happens outside the lock.
 */
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/English/EnglishTextNormalizer.hpp"
#include "Norvox/TTS/Frontend/French/FrenchG2P.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseCutlet.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseG2P.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2P.hpp"
#include "Norvox/TTS/Frontend/Spanish/SpanishG2P.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneEnglishFrontend.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneManager.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// The flap the English lexicon writes, and the symbol the Kokoro vocabulary speaks for it.
constexpr std::string_view flap = "\u027E";

// The flap takes two bytes in UTF-8 and "T" one, so the string shrinks with each replacement.
// Searching on from at + 1 resumes right behind the new "T".
std::string withoutFlaps(std::string phonemes) {
    for (auto at = phonemes.find(flap); at != std::string::npos; at = phonemes.find(flap, at + 1))
        phonemes.replace(at, flap.size(), "T");
    return phonemes;
}

// The phonemes when one of their scalars is a letter, else inputProcessingFailed naming `text`.
std::string nonEmpty(std::string phonemes, std::string_view text) {
    // An empty string or one of bare punctuation such as "?!" has no letter and ends in the throw.
    for (const auto scalar : unicode::codePoints(phonemes))
        if (unicode::isLetter(scalar)) return phonemes;
    throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for '" + std::string(text) + "'.");
}

bool isPrecomputedJapaneseScalar(char32_t c) {
    // Digits lie inside the ASCII range below, so they are ruled out first: "2024" has to be read
    // aloud by the Japanese converter, not taken as phonemes.
    if (c >= 0x30 && c <= 0x39) return false;
    return (c >= 0x20 && c <= 0x7E) || c == 0xAB || c == 0xBB || (c >= 0xC0 && c <= 0x3FF) ||
           (c >= 0x1D00 && c <= 0x1DBF) || (c >= 0x2010 && c <= 0x2027) || (c >= 0x2039 && c <= 0x203A);
}

} // namespace

bool KokoroAneManager::looksLikePrecomputedJapaneseIPA(std::string_view text) {
    // all_of is true for an empty range, hence the separate test for empty text. A single kana or
    // kanji lies outside the accepted ranges and makes the whole text ordinary Japanese, while
    // plain Latin such as "hello" passes as phonemes.
    const auto scalars = unicode::codePoints(text);
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), isPrecomputedJapaneseScalar);
}

// When the grammar returns no value the text goes on unchanged.
std::string KokoroAneManager::normalized(std::string_view text, const std::string& languageCode) const {
    return grammar_.normalize(text, languageCode).value_or(std::string(text));
}

KokoroAneManager::Frontend KokoroAneManager::resolveFrontend(std::string_view text,
                                                             const platform::CancellationToken& token) {
    switch (variant_) {
    case KokoroAneVariant::english: {
        auto normalizedText = EnglishTextNormalizer::normalizeForFrontend(text, grammar_);
        auto phonemes = english(normalizedText, token);
        // The phonemes are computed in a statement of their own because english() views
        // normalizedText, which is moved from here.
        return {std::move(normalizedText), std::move(phonemes)};
    }
    case KokoroAneVariant::mandarin: {
        store_->loadIfNeeded();
        auto t = normalized(text, "zh");
        // This test runs after normalization, so text taken as phonemes is returned in its
        // normalized form.
        if (!MandarinG2P::looksLikeHanzi(t)) return {std::nullopt, std::move(t)};
        auto phonemes = store_->mandarinG2PPipeline(token)->phonemize(t, token);
        return {std::move(t), std::move(phonemes)};
    }
    case KokoroAneVariant::japanese: {
        // Tested on the raw text, before folding and normalization, so ready phonemes come back
        // byte for byte.
        if (looksLikePrecomputedJapaneseIPA(text)) return {std::nullopt, std::string(text)};
        auto t = normalized(JapaneseCutlet::foldingHalfWidthForms(text), "ja");
        auto phonemes = store_->japaneseG2PPipeline(token)->phonemize(t);
        return {std::move(t), std::move(phonemes)};
    }
    case KokoroAneVariant::spanish: {
        auto t = normalized(text, "es");
        // The error names the caller's text, not the normalized one.
        auto phonemes = nonEmpty(SpanishG2P::phonemize(t, store_->spanishLexicon(token)), text);
        return {std::move(t), std::move(phonemes)};
    }
    case KokoroAneVariant::french: {
        auto t = normalized(text, "fr");
        auto phonemes = nonEmpty(store_->frenchG2PPipeline(token)->phonemize(t), text);
        return {std::move(t), std::move(phonemes)};
    }
    }
    throw KokoroAneError::inputProcessingFailed("Unsupported Kokoro variant");
}

std::string KokoroAneManager::englishPhonemes(std::string_view text, const platform::CancellationToken& token) {
    prepareEnglishFrontend(token);
    return english(EnglishTextNormalizer::normalizeForFrontend(text, grammar_), token);
}

std::string KokoroAneManager::english(std::string_view normalizedText, const platform::CancellationToken& token) {
    // The local shared pointer keeps this phonemizer alive for the call even if another thread
    // resets the cached one.
    const auto phonemizer = ensureEnglishPhonemizer(token);
    return withoutFlaps(phonemizer->phonemize(normalizedText, KokoroAneEnglishFrontend::fallback(g2p_), token));
}

void KokoroAneManager::prepareEnglishFrontend(const platform::CancellationToken& token) {
    {
        std::lock_guard guard(lock_);
        if (englishFrontendReady_) return;
    }
    // The flag is set after prepare returns, so a failure or cancellation leaves it false and a
    // later call tries again.
    KokoroAneEnglishFrontend::prepare(store_->hub(), g2p_, token);
    std::lock_guard guard(lock_);
    englishFrontendReady_ = true;
}

void KokoroAneManager::setEnglishCustomLexicon(KokoroAneEnglishPhonemizer::CustomLexicon lexicon) {
    std::lock_guard guard(lock_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
}

std::shared_ptr<const KokoroAneEnglishPhonemizer>
KokoroAneManager::ensureEnglishPhonemizer(const platform::CancellationToken& token) {
    KokoroAneEnglishPhonemizer::CustomLexicon customLexicon;
    {
        std::lock_guard guard(lock_);
        if (englishPhonemizer_) return englishPhonemizer_;
        // Copied under the lock so that the build below can run without holding it.
        customLexicon = englishCustomLexicon_;
    }
    std::shared_ptr<const KokoroAneVocab> vocab;
    std::string missingReason;
    // A vocabulary that can't be loaded doesn't end the call: vocab stays null and the build
    // receives the reason as text.
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& error) {
        missingReason = error.what();
    }
    auto built = KokoroAneEnglishFrontend::build(store_->hub(), vocab.get(), missingReason, englishLexiconCache_,
                                                 std::move(customLexicon), logger_, token);
    // A phonemizer without the lexicon serves this call but isn't cached, so the next call builds
    // again and may find the lexicon.
    if (!built.hasLexicon) return built.phonemizer;
    std::lock_guard guard(lock_);
    englishPhonemizer_ = std::move(built.phonemizer);
    return englishPhonemizer_;
}

} // namespace norvox

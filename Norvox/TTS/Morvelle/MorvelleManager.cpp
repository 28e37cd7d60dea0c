/*
 * Takes text through sentence splitting, phonemes and chunks to samples, with ready phonemes
 * joining at the chunking step. initialize() has to succeed first, because the front end checks a
 * flag it sets and the store hands out only what it has loaded. The manager's lock covers just
 * that flag and the cached phonemizer and is released before slow work such as building the front
 * end or running the models. Assets are held through shared pointers, so a cleanup during a
 * synthesis does not destroy what that synthesis is using.
 */
#include "Norvox/TTS/Morvelle/MorvelleManager.hpp"

#include "Norvox/TTS/Frontend/Common/PhonemeChunker.hpp"
#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"
#include "Norvox/TTS/Frontend/English/EnglishTextNormalizer.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneEnglishFrontend.hpp"
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"
#include "Norvox/TTS/Morvelle/MorvelleSynthesizer.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// The flap and the glottal stop the front end writes, as the symbols of the Morvelle vocabulary.
std::string withVocabularySymbols(std::string phonemes) {
    return replacingAll(replacingAll(std::move(phonemes), "\u027E", "T"), "\u0294", "t");
}

// The limit of 510 scalars leaves room for the two boundary ids within the 512 ids a synthesis
// call accepts.
std::vector<std::string> chunks(std::string_view phonemes) {
    return PhonemeChunker::chunk(phonemes, MorvelleConstants::maxPhonemeLength,
                                 PhonemeChunker::defaultBoundaryPunctuation(), true);
}

// An empty character gives U+0000, which counts neither as white space nor as a line break.
char32_t firstScalar(std::string_view character) {
    const auto scalars = unicode::codePoints(character);
    return scalars.empty() ? U'\0' : scalars.front();
}

bool isLineBreak(char32_t c) {
    constexpr std::array<char32_t, 7> breaks{0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x2028, 0x2029};
    return std::find(breaks.begin(), breaks.end(), c) != breaks.end();
}

// The whole character is compared, so a mark that carries a combining scalar does not end a
// sentence.
bool endsSentence(std::string_view character) {
    return character == "." || character == "!" || character == "?" || character == "\u2026";
}

std::string trimmed(std::string_view text) {
    auto scalars = unicode::codePoints(text);
    const auto blank = [](char32_t c) { return unicode::isWhiteSpace(c) && !isLineBreak(c); };
    const auto first = std::find_if_not(scalars.begin(), scalars.end(), blank);
    // The backward search stops at `first`, so text that is all blank gives an empty range instead
    // of running past the front.
    const auto last = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(first), blank).base();
    return unicode::fromCodePoints(std::vector<char32_t>(first, last));
}

} // namespace

// `hub` is kept by reference here and in the store, so it must outlive the manager just as `g2p`
// must.
MorvelleManager::MorvelleManager(const ModelHub& hub, G2PModel& g2p, MorvelleVariant variant,
                                 std::optional<std::filesystem::path> directory,
                                 platform::coreml::MLComputeUnits computeUnits)
    : hub_(hub), g2p_(g2p), store_(hub, variant, std::move(directory), computeUnits),
      englishLexiconCache_(hub.fileSystem()) {}

// The store is asked on every call, so initialize() after cleanup() loads the models again but
// skips the front end. The flag is set only once prepare has returned: a failure leaves it false
// and the next call tries again. Two first calls at the same time may both run prepare.
void MorvelleManager::initialize(const platform::CancellationToken& token) {
    store_.loadIfNeeded(token);
    {
        std::lock_guard guard(lock_);
        if (englishFrontendReady_) return;
    }
    KokoroAneEnglishFrontend::prepare(hub_, g2p_, token);
    std::lock_guard guard(lock_);
    englishFrontendReady_ = true;
}

bool MorvelleManager::isAvailable() const { return store_.hasModels(); }

std::vector<float> MorvelleManager::synthesize(std::string_view text, float speed, std::uint64_t noiseSeed,
                                               const platform::CancellationToken& token) {
    // All sentences are phonemized before the first chunk is spoken, so a front-end error comes
    // before any model run. The list is flat, so chunk numbers, and with them the seeds, run on
    // across sentences.
    std::vector<std::string> all;
    for (const auto& sentence : sentences(text)) {
        auto pieces = chunks(textToPhonemes(sentence, token));
        all.insert(all.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    }
    return speak(all, speed, noiseSeed, token);
}

std::vector<float> MorvelleManager::synthesizePhonemes(std::string_view phonemes, float speed, std::uint64_t noiseSeed,
                                                       const platform::CancellationToken& token) {
    return speak(chunks(phonemes), speed, noiseSeed, token);
}

std::string MorvelleManager::phonemes(std::string_view text, const platform::CancellationToken& token) {
    return textToPhonemes(text, token);
}

void MorvelleManager::cleanup() {
    store_.unload();
    std::lock_guard guard(lock_);
    englishPhonemizer_.reset();
}

std::string MorvelleManager::textToPhonemes(std::string_view text, const platform::CancellationToken& token) {
    {
        std::lock_guard guard(lock_);
        if (!englishFrontendReady_) throw MorvelleError::notInitialized();
    }
    const auto phonemizer = ensureEnglishPhonemizer(token);
    const auto normalized = EnglishTextNormalizer::normalizeForFrontend(text, grammar_);
    return withVocabularySymbols(phonemizer->phonemize(normalized, KokoroAneEnglishFrontend::fallback(g2p_), token));
}

// Returns the cached phonemizer or builds one outside the lock, so threads that arrive together
// may each build one and the last stored stays cached. A missing vocabulary is not an error at
// this point: its reason is passed to the build instead.
std::shared_ptr<const KokoroAneEnglishPhonemizer>
MorvelleManager::ensureEnglishPhonemizer(const platform::CancellationToken& token) {
    {
        std::lock_guard guard(lock_);
        if (englishPhonemizer_) return englishPhonemizer_;
    }
    std::shared_ptr<const KokoroAneVocab> vocab;
    std::string missingReason;
    try {
        vocab = store_.vocabulary();
    } catch (const MorvelleError& error) {
        missingReason = error.what();
    }
    auto built =
        KokoroAneEnglishFrontend::build(hub_, vocab.get(), missingReason, englishLexiconCache_, {}, logger_, token);
    // A phonemizer without the lexicon serves this call but is not cached, so a later call builds
    // again and can pick the lexicon up.
    if (!built.hasLexicon) return built.phonemizer;
    std::lock_guard guard(lock_);
    englishPhonemizer_ = std::move(built.phonemizer);
    return englishPhonemizer_;
}

std::vector<float> MorvelleManager::speak(const std::vector<std::string>& chunkList, float speed,
                                          std::uint64_t noiseSeed, const platform::CancellationToken& token) const {
    const auto models = store_.models();
    const auto vocab = store_.vocabulary();
    std::vector<float> samples;
    std::uint64_t seed = noiseSeed;
    for (const auto& chunk : chunkList) {
        // Cancellation is seen between chunks; a chunk whose prediction has begun runs to its end.
        token.throwIfCancelled();
        const auto ids = vocab->encode(chunk);
        // Fewer than 3 ids means no phoneme between the boundaries, and the synthesizer would
        // throw for it, so the chunk is passed over and the others still speak.
        if (ids.size() >= static_cast<std::size_t>(MorvelleConstants::minTokens)) {
            const auto part = MorvelleSynthesizer::synthesize(ids, speed, seed, *models.text, *models.acoustic);
            samples.insert(samples.end(), part.begin(), part.end());
        }
        ++seed; // chunk k speaks with seed + k, skipped chunks counted, wrapping past 2^64 - 1
    }
    // Reached with no samples when the chunk list was empty or every chunk was skipped.
    if (samples.empty()) throw MorvelleError::inputProcessingFailed("no speakable phonemes in input");
    return samples;
}

std::vector<std::string> MorvelleManager::sentences(std::string_view text) {
    std::vector<std::string> result;
    std::string current;
    std::string previous; // the last character of the current sentence
    bool skippingWhiteSpace = false;
    const auto close = [&] {
        if (auto sentence = trimmed(current); !sentence.empty()) result.push_back(std::move(sentence));
        current.clear();
        previous.clear();
        skippingWhiteSpace = true;
    };
    for (const auto& character : unicode::graphemeClusters(text)) {
        const auto first = firstScalar(character);
        const bool white = unicode::isWhiteSpace(first);
        // After a sentence end the rest of the gap is dropped: in "One. \n Two" the first space
        // closes "One." and the line feed and second space are skipped here.
        if (skippingWhiteSpace && (white || isLineBreak(first))) continue;
        skippingWhiteSpace = false;
        // The mark must directly precede the white space: "Hi. Pi is 3.14?" splits after "Hi." but
        // not inside "3.14".
        if (isLineBreak(first) || (white && endsSentence(previous))) {
            close();
            continue;
        }
        current += character;
        previous = character;
    }
    // Text that ends without a break or trailing white space still has its last sentence open.
    close();
    return result;
}

} // namespace norvox

/*
 * Gathers what the English phonemizer needs and builds it, degrading in steps: no vocabulary means
 * neither lexicon nor punctuation, no lexicon means punctuation only, and a loaded lexicon gives
 * both. The custom lexicon is passed on in each case. The function made by fallback is not stored
 * in the phonemizer; it is handed over with each phonemize call.
 */
#include "Norvox/TTS/Kokoro/KokoroAneEnglishFrontend.hpp"

#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox::KokoroAneEnglishFrontend {
namespace {

namespace unicode = platform::unicode;

Built withoutLexicon(KokoroAneEnglishPhonemizer::CustomLexicon customLexicon,
                     KokoroAneEnglishPhonemizer::CharacterSet punctuation) {
    // With both tables empty, initialisms cannot be spelled out either, because their letter names
    // come from the case-sensitive table.
    return {std::make_shared<const KokoroAneEnglishPhonemizer>(KokoroAneEnglishPhonemizer::Table{},
                                                               KokoroAneEnglishPhonemizer::Table{},
                                                               std::move(customLexicon), std::move(punctuation)),
            false};
}

void warnUnavailable(const AppLogger& logger, const std::string& reason) {
    logger.warning("English lexicon unavailable (" + reason + "); using BART G2P only");
}

} // namespace

void prepare(const ModelHub& hub, G2PModel& g2p, const platform::CancellationToken& token) {
    KokoroAneResourceDownloader::ensureG2PAssets(hub, std::nullopt, {}, token);
    g2p.ensureModelsAvailable();
    (void)KokoroAneResourceDownloader::ensureEnglishLexicon(hub, std::nullopt, token);
}

Built build(const ModelHub& hub, const KokoroAneVocab* vocab, const std::string& missingReason,
            LexiconAssetCache& cache, KokoroAneEnglishPhonemizer::CustomLexicon customLexicon, const AppLogger& logger,
            const platform::CancellationToken& token) {
    if (vocab == nullptr) {
        warnUnavailable(logger, missingReason);
        // With an empty punctuation set the phonemizer drops each mark it meets.
        return withoutLexicon(std::move(customLexicon), {});
    }
    KokoroAneEnglishPhonemizer::CharacterSet punctuation;
    LexiconAssetCache::TokenSet symbols;
    for (const auto& [symbol, id] : vocab->map()) {
        // Each symbol is kept for the lexicon cache, but only one that starts with neither a
        // letter, a number nor white space counts as punctuation: "," goes into both sets, "a" and
        // " " into this one only.
        symbols.insert(symbol);
        const auto scalars = unicode::codePoints(symbol);
        if (scalars.empty()) continue;
        const auto first = scalars.front();
        if (!unicode::isLetter(first) && !unicode::isNumber(first) && !unicode::isWhiteSpace(first))
            punctuation.insert(symbol);
    }
    const auto directory = KokoroAneResourceDownloader::ensureEnglishLexicon(hub, std::nullopt, token);
    if (!directory) return withoutLexicon(std::move(customLexicon), std::move(punctuation));
    // Only a failed load is caught here; an exception from the download step above passes to the
    // caller.
    try {
        cache.ensureLoaded(*directory, symbols);
    } catch (const std::exception& error) {
        warnUnavailable(logger, error.what());
        return withoutLexicon(std::move(customLexicon), std::move(punctuation));
    }
    auto lexicons = cache.lexicons();
    return {std::make_shared<const KokoroAneEnglishPhonemizer>(std::move(lexicons.word),
                                                               std::move(lexicons.caseSensitive),
                                                               std::move(customLexicon), std::move(punctuation)),
            true};
}

KokoroAneEnglishPhonemizer::Fallback fallback(G2PModel& g2p) {
    // The model is captured by reference, so it must outlive the returned function.
    return [&g2p](const std::string& word, const platform::CancellationToken&) { return g2p.phonemize(word); };
}

} // namespace norvox::KokoroAneEnglishFrontend

#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneEnglishPhonemizer.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVocab.hpp"
#include "platform/core/CancellationToken.hpp"

#include <memory>
#include <string>

// The English front end the engines on the Kokoro vocabulary share: preparing the neural G2P
// and the lexicon, and building a phonemizer from whatever of them is at hand. Stateless
// functions; the cache and model passed in guard themselves.
namespace norvox::KokoroAneEnglishFrontend {

// A phonemizer, and whether it holds the English lexicon (only then is it worth caching).
struct Built {
    std::shared_ptr<const KokoroAneEnglishPhonemizer> phonemizer;
    bool hasLexicon = false;
};

// Fetches the neural G2P's files through `hub` and loads the model (both required), then fetches
// the English lexicon, whose absence the phonemizer survives.
void prepare(const ModelHub& hub, G2PModel& g2p, const platform::CancellationToken& token);

// A phonemizer on the lexicon in `cache` (loaded from the lexicon folder `hub` downloads) with the
// vocabulary's punctuation. Without a vocabulary (`vocab` null: `missingReason` says why) or a
// loadable lexicon it warns through `logger` and speaks every word through the fallback.
Built build(const ModelHub& hub, const KokoroAneVocab* vocab, const std::string& missingReason,
            LexiconAssetCache& cache, KokoroAneEnglishPhonemizer::CustomLexicon customLexicon, const AppLogger& logger,
            const platform::CancellationToken& token);

// The neural G2P's word answer as the phonemizer's fallback.
KokoroAneEnglishPhonemizer::Fallback fallback(G2PModel& g2p);

} // namespace norvox::KokoroAneEnglishFrontend

#pragma once

#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvox {

// The French front end of the Kokoro engine: the French lexicon and a fallback for words it
// lacks (the engine's wraps the multilingual model), over the French rules. A first rule pass
// collects the missing words, the fallback pronounces each once (no result is remembered as
// silence), and a second pass gives the phonemes; citation forms and the lexicon always win.
// Thread safety: calls may overlap; the fallback runs without the lock held, so one that calls
// back into this object cannot deadlock, and the cache is written under the lock. Two calls
// missing the same word at once may both ask the fallback; the later answer stays.
class FrenchG2P {
public:
    // A word's IPA, or none; may throw, and the error ends the phonemize call that asked.
    using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

    FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback);

    // The phonemes of French `text`; throws only what the fallback throws.
    std::string phonemize(std::string_view text);

private:
    bool isLexiconEntry(const std::string& word) const;

    const KokoroAneLexicon lexicon_;
    const Fallback fallback_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::string> fallbackCache_; // guarded by lock_; "" = no result
};

} // namespace norvox

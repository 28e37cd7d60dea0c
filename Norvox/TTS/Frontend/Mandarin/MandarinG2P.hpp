#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinCustomLexicon.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2PSegment.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2pwModel.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmm.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinDict.hpp"
#include "platform/core/CancellationToken.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// Mandarin text to the phoneme text of the Kokoro Mandarin model: numbers read as Han
// characters, full-width punctuation folded, the custom lexicon tried first, dictionary phrases
// and segmentation of the other runs, the polyphone model choosing the readings of polyphonic
// single characters, then erhua, tone sandhi and bopomofo encoding per run of syllables.
// Punctuation, copied text and model decisions end a run. Immutable apart from the custom
// lexicon, which the owner sets between calls; many phonemize calls may run at once (the
// polyphone model serialises its own).
class MandarinG2P {
public:
    using Segment = MandarinG2PSegment;

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinG2pwModel> g2pw);
    // No segmenter and no polyphone model.
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    // The phoneme text; KokoroAneError::inputProcessingFailed for blank input ("(empty input)")
    // or when nothing is rendered.
    std::string phonemize(std::string_view text, const platform::CancellationToken& token = {}) const;

    // Whether any scalar is a CJK ideograph (the unified blocks, extensions, compatibility
    // ideographs) or 〇.
    static bool looksLikeHanzi(std::string_view text);

private:
    // A character whose reading the polyphone model may decide.
    struct PolyphoneTarget {
        std::int64_t segmentIdx = 0; // index of its one-character pinyin segment
        std::int64_t charPos = 0;    // its index in the normalised text
    };
    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };
    class Segmenter;

    SegmentResult segment(const std::vector<std::string>& chars) const;
    std::string render(const std::vector<Segment>& segments) const;
    static std::string normalizeText(std::string_view text);

    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
    AppLogger logger_{"MandarinG2P"};
};

} // namespace norvox

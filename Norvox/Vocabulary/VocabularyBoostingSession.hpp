#pragma once

#include "Norvox/ASR/Common/TokenTiming.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"
#include "Norvox/Vocabulary/CtcKeywordSpotter.hpp"
#include "Norvox/Vocabulary/CtcModels.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"
#include "Norvox/Vocabulary/SegmentRescorer.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "platform/core/FileSystem.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// The one object through which a streaming engine uses vocabulary boosting: made once for a
// vocabulary and a loaded CTC pair (terms get their CTC ids here, terms without ids are dropped,
// the size-dependent thresholds are fixed), then asked once per finished segment. Each rescore
// runs the CTC model over the segment's audio once and rescans the transcript with the
// rescorer. An immutable value: any number of threads may rescore at once.
class VocabularyBoostingSession final : public SegmentRescorer {
public:
    // Loads the tokenizer from the variant's default folder, whatever folder the models came
    // from (to tokenize terms, and again for the rescorer), in the file system of the pair's
    // hub; its errors are thrown. Without a configuration the rescorer takes
    // VocabularyRescorer::Config::defaultValue().
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                              std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // The rewritten segment with its replacements and the terms the spotter heard; none when
    // the inputs are empty, the CTC step fails (logged) or gives nothing, or when nothing was
    // replaced and nothing heard. Never throws.
    std::optional<RescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                         std::span<const float> audioSamples) const override;

    // The usable terms (each with CTC ids) and the given thresholds.
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }

    // The rescorer preset for inverse-text-normalised transcripts: the defaults with the rescue
    // floors 0.3 (one word) and 0.5 (more), the pivot, exponent and rescue switch read from the
    // environment once, at first use (thread-safe).
    static const VocabularyRescorer::Config& itnDefaultConfig();

private:
    // The texts of the detected terms by start time, each term once (first spelling wins).
    static std::vector<std::string> detectedTermTexts(std::vector<KeywordDetection> detections);

    AppLogger logger_;
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

} // namespace norvox

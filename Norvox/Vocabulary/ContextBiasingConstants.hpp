#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvox {

// The fixed numbers of custom vocabulary boosting: the token ids the keyword search treats
// specially, the default thresholds of a vocabulary and of the spotter, the thresholds of the
// rescoring rules, the settings that depend on the vocabulary's size, and five rescoring
// defaults that the environment may override. Every part of the subsystem takes its numbers
// from here. No state: all members are safe to read from any thread.
struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    // The minimum similarity and context-biasing weight that fit a vocabulary of a given size.
    struct VocabSizeConfig {
        float minSimilarity = 0.5f; // least string similarity of a span and a term (0...1)
        float cbw = 4.5f;           // bonus added to a term's normalised CTC score (log-probability)

        friend bool operator==(const VocabSizeConfig&, const VocabSizeConfig&) = default;
    };

    // Token id that matches any one token of a keyword, at no cost.
    static constexpr int wildcardTokenId = -1;
    // The CTC blank's index when no other is known.
    static constexpr int defaultBlankId = 1024;
    // Least normalised keyword score of a spotter detection when the caller gives none.
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    // Subtracted from the blank's log-probability after the softmax.
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    // Word-to-term length ratio (characters) below which a short word needs shortWordSimilarity.
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.80f;
    // Similarity a span holding a stopword must reach.
    static constexpr float stopwordSpanSimilarity = 0.85f;
    // Least similarity of a span of more than one word, in the word- and term-centric passes.
    static constexpr float multiWordSimilarityFloor = 0.55f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    // Margin around a word's time span when its frames are searched, in seconds.
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int largeVocabThreshold = 10;
    static constexpr int extraLargeVocabThreshold = 100;
    // Keyword tokens up to which a given spotter threshold is used unchanged.
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    // Longest word (characters) that counts as short.
    static constexpr int shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr int bkTreeMaxDistance = 3;

    // Read from the environment at every call; the fallback when the variable is absent or
    // does not parse. No range check: the value goes to the rescorer as parsed.
    static std::int64_t defaultShortTermCbwTaperPivot();       // "NRVX_CBW_TAPER_PIVOT", else 1
    static float defaultShortTermCbwTaperExponent();           // "NRVX_CBW_TAPER_EXP", else 2.0
    static float defaultSpotterRescueMinSimilarity();          // "NRVX_SPOTTER_MIN_SIM", else 0.0
    static float defaultSpotterRescueMultiWordMinSimilarity(); // "NRVX_SPOTTER_MIN_SIM_MULTI", else 0.0
    static bool defaultSpotterRescueEnabled();                 // "NRVX_SPOTTER_RESCUE", else true

    // 0.60 above 100 terms, 0.55 above 10, else 0.50 (zero and negative sizes too); weight 4.5.
    static VocabSizeConfig rescorerConfig(std::int64_t vocabSize);

    // The parsers of the switches, shared with the rescorer's configurations. Each reads the
    // variable through platform::Environment; absent or unparsable gives none.
    // A whole signed decimal integer within 64 bits.
    static std::optional<std::int64_t> envInt(const std::string& name);
    // A whole C-locale float without leading white space.
    static std::optional<float> envFloat(const std::string& name);
    // "1", "true", "yes", "on" / "0", "false", "no", "off", compared lower-cased and untrimmed.
    static std::optional<bool> envBool(const std::string& name);
};

} // namespace norvox

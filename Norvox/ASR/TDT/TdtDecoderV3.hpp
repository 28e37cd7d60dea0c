#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/TDT/ASRConfig.hpp"
#include "Norvox/ASR/TDT/TdtDecoderState.hpp"
#include "Norvox/ASR/TDT/TdtHypothesis.hpp"
#include "Norvox/ASR/TDT/TdtModelInference.hpp"
#include "Norvox/Foundation/Language.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace norvox {

// What one window decode needs besides the models and the encoder output.
struct TdtDecodeOptions {
    std::int64_t contextFrameAdjustment = 0;         // frames added to the carried time jump
    bool isLastChunk = false;                        // the stream's last window: tail pass, no time jump
    std::int64_t globalFrameOffset = 0;              // global frame of the window's frame 0
    std::optional<Language> language = std::nullopt; // enables top-K, the script filter and the blocklist
    const TokenVocabulary* vocabulary = nullptr;     // token id to piece, for the filters
    const TokenIdSet* punctuationTokenIds = nullptr; // null: the default punctuation ids
    std::optional<std::int64_t> emitTokensAfterGlobalFrame = std::nullopt; // earlier tokens are suppressed
    std::optional<std::int64_t> initialTimeIndexOverride = std::nullopt;   // first window frame to decode
    platform::CancellationToken cancellation = platform::CancellationToken::none();
};

// The greedy token-and-duration decoder: decodes one window's encoder output into a hypothesis,
// running the joint network once per visited frame and the prediction network after each
// decided token, and carries the stream's state from window to window. An instance serves one
// decode at a time (its prediction options are rewritten); make one per inference.
class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    // Decodes `encoderOutput` (read through EncoderFrameView) from the state's position. The state
    // is updated only when the call succeeds: a failed or cancelled decode leaves it as it was.
    // Throws ASRError::processingFailed for model-contract violations, CancellationError when
    // cancelled, and passes on model errors.
    TdtHypothesis decodeWithTimings(const std::shared_ptr<const platform::coreml::MLMultiArray>& encoderOutput,
                                    std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                    const platform::coreml::MLModel& decoderModel,
                                    const platform::coreml::MLModel& jointModel, TdtDecoderState& decoderState,
                                    const TdtDecodeOptions& options = {});

    // Replaces a token written in another script than the language's with the best top-K
    // alternative in that script (score: its softmax share, clamped).
    static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const TokenVocabulary* vocabulary, int blankId);
    // Replaces a blocklisted English token with the best Latin top-K alternative off the list.
    static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                      const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                      int blankId);
    // The 44 token ids of the English blocklist.
    static const std::unordered_set<int>& englishBlocklistIds();

    const ASRConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }

private:
    AppLogger logger_;
    ASRConfig config_;
    TdtModelInference modelInference_;
};

} // namespace norvox

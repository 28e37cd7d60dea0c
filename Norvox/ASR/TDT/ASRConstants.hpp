#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace norvox {

// The fixed numbers of the TDT recognizer: audio and model geometry, confidence bounds, the
// word-boundary marker and sentence-final punctuation. All members are immutable and safe to
// read from any thread.
struct ASRConstants {
    static constexpr int sampleRate = 16000;                   // samples per second the models expect
    static constexpr double maxDurationSeconds = 15.0;         // longest single window, seconds
    static constexpr int maxModelSamples = 240000;             // samples in one model window (15 s)
    static constexpr double minimumAudioDurationSeconds = 0.3; // shortest accepted audio, seconds
    static constexpr int melHopSize = 160;                     // samples per mel frame (10 ms)
    static constexpr int encoderSubsampling = 8;               // mel frames per encoder frame
    static constexpr int samplesPerEncoderFrame = 1280;        // samples per encoder frame
    static constexpr double secondsPerEncoderFrame = 0.08;     // seconds per encoder frame
    static constexpr int encoderHiddenSize = 1024;             // width of one encoder output frame
    static constexpr int decoderHiddenSize = 640;              // width of the prediction network's state and output
    static constexpr int standardOverlapFrames = 25;           // a standard overlap, encoder frames
    static constexpr int duplicateFrameTolerance = 25;         // frame tolerance for duplicate detection
    static constexpr double highWERThreshold = 0.15;           // a word-error-rate threshold
    static constexpr float minConfidence = 0.1f;               // lower bound of reported confidences
    static constexpr float maxConfidence = 1.0f;               // upper bound of reported confidences
    static constexpr std::string_view sentencePieceWordBoundary = "\u2581";
    // Sentence-final punctuation ids used until a vocabulary is installed.
    static constexpr std::array<int, 3> punctuationTokens{7883, 7956, 8020};

    // ".", "?", "!", U+3002, U+FF1F and U+FF01.
    static const std::set<std::string>& sentenceFinalPunctuation();
    // The default punctuation ids as a set.
    static const TokenIdSet& defaultPunctuationTokenIds();

    // Encoder frames that cover `samples` samples: ⌈samples / 1280⌉ (0 for none).
    static std::int64_t calculateEncoderFrames(std::int64_t samples);
    // The shortest accepted input at `sampleRate`: rate × 0.3, truncated.
    static std::int64_t minimumRequiredSamples(std::int64_t sampleRate);
    // The ids whose piece, after one leading marker or one leading space is removed, is exactly
    // one sentence-final punctuation mark.
    static TokenIdSet punctuationTokenIds(const TokenVocabulary& vocabulary);
};

} // namespace norvox

#pragma once

#include "platform/whisper/FullParams.hpp"
#include "platform/whisper/WhisperModel.hpp"

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::whisper {

// One decoded 30 s window (shorter for models with a shorter audio context).
struct WhisperSegment {
    std::string text;        // UTF-8 (invalid sequences replaced)
    std::vector<int> tokens; // the text tokens, without special tokens
    double start = 0.0;      // seconds from the start of the audio
    double end = 0.0;        // seconds
};

struct WhisperRecognition {
    std::vector<WhisperSegment> segments;
    int languageId = -1; // forced or detected; -1 when nothing was decoded
    float languageProbability = 0.0f;
};

// A language code the model does not know.
class WhisperUnknownLanguage : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Transcription of 16 kHz audio with a loaded model: log-mel front end, then for each
// window the encoder and greedy decoding with the start-of-transcript prompt (language
// and task for multilingual models, no timestamps), the suppression rules, temperature
// fallback and the no-speech test. A tail of 100 ms or less after the last window is not
// decoded. A window holds at most nTextCtx / 2 - 4 text tokens; one that reaches the limit
// without an end token failed, like one that repeats itself or is unlikely, and is decoded
// again at the next fallback temperature. Random choices on fallback use a generator seeded
// the same way on every call, so a call is deterministic. Each call runs on a compute pool
// of its own with params.nThreads threads (at least 1, at most the processor's), so calls on
// several recognizers, or on one, run side by side without touching each other's threads or
// any process-wide setting. Const and stateless between calls: safe from several threads on
// one model.
class WhisperRecognizer {
public:
    explicit WhisperRecognizer(std::shared_ptr<const WhisperModel> model);

    // Throws WhisperUnknownLanguage, or std::bad_alloc.
    WhisperRecognition run(const FullParams& params, std::span<const float> samples) const;

    const WhisperModel& model() const { return *model_; }
    // Tokens never sampled when non-speech tokens are suppressed, and the blank tokens.
    const std::vector<int>& nonSpeechTokens() const { return nonSpeech_; }
    const std::vector<int>& blankTokens() const { return blank_; }

private:
    struct Candidate;
    class Window;

    std::shared_ptr<const WhisperModel> model_;
    std::vector<int> nonSpeech_;
    std::vector<int> blank_;
};

} // namespace platform::whisper

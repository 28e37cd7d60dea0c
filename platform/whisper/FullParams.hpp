#pragma once

#include "platform/whisper/SamplingStrategy.hpp"

#include <string>

namespace platform::whisper {

// Parameters of one full transcription. The defaults are those of the greedy strategy;
// callers start from WhisperEngine::fullDefaultParams and change what they need.
struct FullParams {
    SamplingStrategy strategy = SamplingStrategy::greedy; // decoding strategy
    int nThreads = 4;            // threads of the call, its own pool (taken as 1 up to the processor count)
    bool translate = false;      // decode with the translate task: output in English
    bool noContext = true;       // do not prompt a window with the text of the previous one (always so)
    bool noTimestamps = false;   // timestamps are not decoded either way: each window is one segment
    bool printSpecial = false;   // include special tokens in the realtime log line
    bool printProgress = true;   // log the progress per window (info level)
    bool printRealtime = false;  // log each segment's text as it is decoded (info level)
    bool printTimestamps = true; // prefix the realtime log line with the window's times
    std::string language = "en"; // language code, or "auto" (or empty) to detect it
    bool detectLanguage = false; // only detect the language, produce no segments
    bool suppressBlank = true;   // forbid a blank or an immediate end as the first token
    bool suppressNst = false;    // forbid non-speech tokens (symbols, brackets, music notes)
    float temperature = 0.0f;    // initial sampling temperature; 0 is greedy
    float temperatureInc = 0.2f; // temperature step of the fallback; 0 disables the fallback
    float entropyThold = 2.4f;   // a long output whose token entropy (nats) is below this repeats itself
    float logprobThold = -1.0f;  // an output whose mean token log-probability is below this failed
    float noSpeechThold = 0.6f;  // a window whose no-speech probability is above this is silence
    int greedyBestOf = 5;        // candidates sampled per fallback temperature, the best is kept
};

} // namespace platform::whisper

/*
 * Copies transcription parameters between the C struct and the C++ one. Both directions fix the
 * strategy to greedy, whatever the source holds. The language is the field whose ownership
 * differs: an owned string in C++, a borrowed pointer in C.
 */
#include "platform/whisper/FullParamsConversion.hpp"

namespace platform::whisper {

FullParams toFullParams(const whisper_full_params& c) {
    FullParams p;
    p.strategy = SamplingStrategy::greedy;
    p.nThreads = c.n_threads;
    p.translate = c.translate;
    p.noContext = c.no_context;
    p.noTimestamps = c.no_timestamps;
    p.printSpecial = c.print_special;
    p.printProgress = c.print_progress;
    p.printRealtime = c.print_realtime;
    p.printTimestamps = c.print_timestamps;
    // A std::string must not be built from NULL; the empty string stands for it and also means
    // automatic detection.
    p.language = c.language ? c.language : "";
    p.detectLanguage = c.detect_language;
    p.suppressBlank = c.suppress_blank;
    p.suppressNst = c.suppress_nst;
    p.temperature = c.temperature;
    p.temperatureInc = c.temperature_inc;
    p.entropyThold = c.entropy_thold;
    p.logprobThold = c.logprob_thold;
    p.noSpeechThold = c.no_speech_thold;
    p.greedyBestOf = c.greedy_best_of;
    return p;
}

whisper_full_params toCParams(const FullParams& p, const char* language) {
    // Value-initialised, so C fields not assigned below are zero or null rather than
    // indeterminate.
    whisper_full_params c{};
    c.strategy = WHISPER_SAMPLING_GREEDY;
    c.n_threads = p.nThreads;
    c.translate = p.translate;
    c.no_context = p.noContext;
    c.no_timestamps = p.noTimestamps;
    c.print_special = p.printSpecial;
    c.print_progress = p.printProgress;
    c.print_realtime = p.printRealtime;
    c.print_timestamps = p.printTimestamps;
    // Comes from the argument; `p.language` is not consulted, so the caller decides between text
    // and NULL.
    c.language = language;
    c.detect_language = p.detectLanguage;
    c.suppress_blank = p.suppressBlank;
    c.suppress_nst = p.suppressNst;
    c.temperature = p.temperature;
    c.temperature_inc = p.temperatureInc;
    c.entropy_thold = p.entropyThold;
    c.logprob_thold = p.logprobThold;
    c.no_speech_thold = p.noSpeechThold;
    c.greedy_best_of = p.greedyBestOf;
    return c;
}

} // namespace platform::whisper

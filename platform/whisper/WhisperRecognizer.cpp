#include "platform/whisper/WhisperRecognizer.hpp"

#include "platform/core/DecimalText.hpp"
#include "platform/core/Host.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/whisper/RowKernels.hpp"
#include "platform/whisper/RuntimeLog.hpp"
#include "platform/whisper/WhisperDecoder.hpp"
#include "platform/whisper/WhisperEncoder.hpp"
#include "platform/whisper/WhisperLanguages.hpp"
#include "platform/whisper/WhisperMath.hpp"
#include "platform/whisper/WhisperMel.hpp"
#include "platform/whisper/WindowText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <tuple>

namespace platform::whisper {
namespace {

constexpr std::uint32_t samplingSeed = 0x5eed;
constexpr std::size_t repetitionWindow = 32;
// A window is decoded only when more than this much audio is left (10 frames, 100 ms).
constexpr int shortestTailFrames = 10;
// Room kept free of text tokens in the decoder context, on top of half of it.
constexpr int promptReserve = 4;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Texts of the tokens that are not speech: punctuation used for captions, brackets and music
// notes. A token is non-speech when its text is exactly one of them, with or without a leading
// space; a token that merely begins with one ("♪♪♪♪", "♪ la") is speech.
constexpr std::string_view nonSpeechSymbols[] = {
    "\"",  "#",  "(",  ")",   "*",   "+",  "/",  ":",  ";",  "<",  "=",   ">",   "@",   "[",  "\\",  "]",  "^",  "_",
    "`",   "{",  "|",  "}",   "~",   "「", "」", "『", "』", "<<", ">>",  "<<<", ">>>", "--", "---", "-(", "-[", "('",
    "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪", "♩",   "♪",   "♫",  "♬",   "♭",  "♮",  "♯"};

bool isNonSpeech(std::string_view text) {
    const bool spaced = text.starts_with(' ');
    const auto bare = spaced ? text.substr(1) : text;
    if (bare.empty()) return false;
    // "-" and "'" only in their spaced form: inside words they are speech.
    if (bare == "-" || bare == "'") return spaced;
    return std::find(std::begin(nonSpeechSymbols), std::end(nonSpeechSymbols), bare) != std::end(nonSpeechSymbols);
}

// Entropy (nats) of the token frequencies of the last tokens; low means a repetition loop.
double tailEntropy(const std::vector<int>& tokens) {
    const auto first = tokens.end() - static_cast<std::ptrdiff_t>(std::min(tokens.size(), repetitionWindow));
    std::map<int, int> counts;
    for (auto it = first; it != tokens.end(); ++it)
        ++counts[*it];
    const auto total = static_cast<double>(tokens.end() - first);
    double entropy = 0.0;
    for (const auto& [token, count] : counts)
        entropy -= count / total * std::log(count / total);
    return entropy;
}

// Threads of one call: what the caller asks for, at least one and at most the processor's.
int threadCount(int requested) { return std::clamp(requested, 1, host::usableProcessorCount()); }

// Text tokens a window may hold: half the decoder context less the prompt's room.
int maxTextTokens(const WhisperHyperParams& h) { return h.nTextCtx / 2 - promptReserve; }

// Decodes a failed window may take: enough for steps of 0.01 from 0 to 1.
constexpr int mostTemperatures = 101;

// Temperatures a window is decoded at, from the first up to 1 in steps of `increment`; a step that
// is not positive and finite means no fallback. Each is computed from its index, the ladder stops
// where a step too small no longer moves it, and it never holds more than `mostTemperatures`.
std::vector<float> temperatureLadder(float first, float increment) {
    const float start = std::isfinite(first) ? std::clamp(first, 0.0f, 1.0f) : 0.0f;
    std::vector<float> ladder{start};
    if (!(increment > 0.0f) || !std::isfinite(increment)) return ladder;
    for (int i = 1; i < mostTemperatures; ++i) {
        const float t = start + static_cast<float>(i) * increment;
        if (t > 1.0f + 1e-6f || t <= ladder.back()) break;
        ladder.push_back(t);
    }
    return ladder;
}

std::string formatSeconds(double seconds) { return platform::decimalText(seconds, 2); }

} // namespace

struct WhisperRecognizer::Candidate {
    std::vector<int> tokens;
    double sumLogprob = 0.0;
    double avgLogprob = 0.0;
    float noSpeechProbability = 0.0f;
    bool truncated = false; // the text-token limit came before an end token
};

// The encoder output of one window and a decoder over it.
class WhisperRecognizer::Window {
public:
    Window(const WhisperRecognizer& recognizer, const float* mel, accelerate::ComputePool& pool)
        : recognizer_(recognizer), vocabulary_(recognizer.model().vocabulary()),
          decoder_(recognizer.model(), whisperEncode(recognizer.model(), mel, pool), pool) {}

    // The most probable language token after the start of transcript.
    std::pair<int, float> detectLanguage() {
        decoder_.reset();
        const int sot = vocabulary_.sot();
        const auto logits = decoder_.decode(std::span(&sot, 1));
        std::vector<float> scores(logits.begin() + vocabulary_.languageToken(0),
                                  logits.begin() + vocabulary_.languageToken(vocabulary_.languageCount()));
        math::softmax(scores);
        const auto best = std::max_element(scores.begin(), scores.end());
        return {static_cast<int>(best - scores.begin()), *best};
    }

    Candidate decode(std::span<const int> prompt, float temperature, const std::vector<char>& suppressed,
                     std::mt19937& random) {
        decoder_.reset();
        auto logits = decoder_.decode(prompt);
        Candidate candidate;
        {
            std::vector<float> probabilities(logits.begin(), logits.end());
            math::softmax(probabilities);
            candidate.noSpeechProbability = probabilities[static_cast<std::size_t>(vocabulary_.noSpeech())];
        }
        const int limit = maxTextTokens(recognizer_.model().hparams());
        std::vector<float> scores(logits.size());
        for (int step = 0;; ++step) {
            for (std::size_t t = 0; t < scores.size(); ++t) {
                scores[t] = suppressed[t] || !std::isfinite(logits[t]) ? negativeInfinity : logits[t];
            }
            if (step == 0) {
                for (int t : recognizer_.blankTokens())
                    scores[static_cast<std::size_t>(t)] = negativeInfinity;
                scores[static_cast<std::size_t>(vocabulary_.eot())] = negativeInfinity;
            }
            const auto [token, logprob] = choose(scores, temperature, random);
            candidate.sumLogprob += logprob;
            if (token == vocabulary_.eot()) break;
            candidate.tokens.push_back(token);
            if (static_cast<int>(candidate.tokens.size()) == limit) {
                candidate.truncated = true;
                break;
            }
            logits = decoder_.decode(std::span(&token, 1));
        }
        // Every chosen token counts, the end token too when it came.
        const auto chosen = candidate.tokens.size() + (candidate.truncated ? 0 : 1);
        candidate.avgLogprob = candidate.sumLogprob / static_cast<double>(chosen);
        return candidate;
    }

private:
    // The next token and its log-probability: the maximum at temperature 0, else a draw.
    static std::pair<int, double> choose(const std::vector<float>& scores, float temperature, std::mt19937& random) {
        const auto best = std::max_element(scores.begin(), scores.end());
        const double logSum = *best + std::log(RowKernels::best().sumExp(scores.data(), scores.size(), *best));
        auto token = static_cast<int>(best - scores.begin());
        if (temperature > 0.0f) {
            double total = 0.0;
            std::vector<double> weights(scores.size());
            for (std::size_t t = 0; t < scores.size(); ++t) {
                weights[t] = std::exp(static_cast<double>(scores[t] - *best) / temperature);
                total += weights[t];
            }
            double draw = std::uniform_real_distribution<double>(0.0, total)(random);
            for (std::size_t t = 0; t < weights.size(); ++t) {
                if (weights[t] <= 0.0) continue;
                token = static_cast<int>(t);
                draw -= weights[t];
                if (draw < 0.0) break;
            }
        }
        return {token, scores[static_cast<std::size_t>(token)] - logSum};
    }

    const WhisperRecognizer& recognizer_;
    const WhisperVocabulary& vocabulary_;
    WhisperDecoder decoder_;
};

WhisperRecognizer::WhisperRecognizer(std::shared_ptr<const WhisperModel> model) : model_(std::move(model)) {
    const auto& vocabulary = model_->vocabulary();
    for (int t = 0; t < vocabulary.eot(); ++t) {
        const auto text = vocabulary.text(t);
        if (text == " ") blank_.push_back(t);
        if (isNonSpeech(text)) nonSpeech_.push_back(t);
    }
}

WhisperRecognition WhisperRecognizer::run(const FullParams& params, std::span<const float> samples) const {
    const auto& h = model_->hparams();
    const auto& vocabulary = model_->vocabulary();

    WhisperRecognition result;
    const bool automatic = params.language.empty() || params.language == "auto";
    if (!automatic) {
        const int id = whisperLanguageId(params.language);
        if (id < 0 || id >= vocabulary.languageCount()) throw WhisperUnknownLanguage(params.language);
        result.languageId = id;
        result.languageProbability = 1.0f;
    }
    bool translate = params.translate;
    if (!vocabulary.isMultilingual()) {
        if ((result.languageId > 0 || translate)) {
            runtimeLog(LogLevel::warning, "the model is English-only: language and translation are ignored");
        }
        result.languageId = 0;
        result.languageProbability = 1.0f;
        translate = false;
    }

    // The call's own threads: nothing is shared with other calls or other models.
    accelerate::ComputePool pool(threadCount(params.nThreads));
    const int windowFrames = 2 * h.nAudioCtx;
    const auto mel = WhisperMel::compute(model_->melFilters(), h.nMels, samples,
                                         static_cast<std::size_t>(windowFrames) * WhisperMel::hop, pool);
    const auto contentFrames = static_cast<int>((samples.size() + WhisperMel::hop - 1) / WhisperMel::hop);

    std::vector<char> suppressed(static_cast<std::size_t>(vocabulary.size()), 0);
    std::fill(suppressed.begin() + vocabulary.sot(), suppressed.end(), 1);
    if (params.suppressNst) {
        for (int t : nonSpeech_)
            suppressed[static_cast<std::size_t>(t)] = 1;
    }
    const std::vector<float> temperatures = temperatureLadder(params.temperature, params.temperatureInc);
    std::mt19937 random(samplingSeed);

    WindowText texts;
    // A tail of 100 ms or less after the last full window is not decoded: too short for speech,
    // and the decoder would fill it with a full window of invented text.
    for (int seek = 0; contentFrames - seek > shortestTailFrames; seek += windowFrames) {
        Window window(*this, mel.data.data() + static_cast<std::size_t>(seek) * h.nMels, pool);
        if (result.languageId < 0 || (params.detectLanguage && vocabulary.isMultilingual())) {
            std::tie(result.languageId, result.languageProbability) = window.detectLanguage();
            runtimeLog(LogLevel::info,
                       "detected language: " +
                           std::string(whisperLanguageCodes()[static_cast<std::size_t>(result.languageId)]) +
                           " (p = " + formatSeconds(result.languageProbability) + ")");
        }
        if (params.detectLanguage) return result;

        std::vector<int> prompt{vocabulary.sot()};
        if (vocabulary.isMultilingual()) {
            prompt.push_back(vocabulary.languageToken(result.languageId));
            prompt.push_back(translate ? vocabulary.translate() : vocabulary.transcribe());
        }
        prompt.push_back(vocabulary.noTimestamps());

        // Why a decoded window is decoded again at the next temperature; empty when it stands.
        // A likely silent window stands: it is skipped below.
        auto failure = [&](const Candidate& candidate) -> std::string {
            const bool unlikely = candidate.avgLogprob < params.logprobThold;
            if (unlikely && candidate.noSpeechProbability > params.noSpeechThold) return {};
            if (candidate.truncated) return "no end within " + std::to_string(candidate.tokens.size()) + " tokens";
            if (candidate.tokens.size() >= repetitionWindow && tailEntropy(candidate.tokens) < params.entropyThold)
                return "repeating";
            return unlikely ? "unlikely" : "";
        };
        Candidate chosen;
        for (std::size_t step = 0; step < temperatures.size(); ++step) {
            const float temperature = temperatures[step];
            const int tries = temperature > 0.0f ? std::max(1, params.greedyBestOf) : 1;
            for (int i = 0; i < tries; ++i) {
                auto candidate = window.decode(prompt, temperature, suppressed, random);
                if (i == 0 || candidate.avgLogprob > chosen.avgLogprob) chosen = std::move(candidate);
            }
            const auto reason = failure(chosen);
            if (reason.empty()) break;
            const bool last = step + 1 == temperatures.size();
            runtimeLog(LogLevel::debug, "window at " + formatSeconds(seek / 100.0) + " s failed at temperature " +
                                            formatSeconds(temperature) + " (" + reason + ")" +
                                            (last ? ", kept" : ", trying again"));
        }

        const double start = seek * WhisperMel::hop / static_cast<double>(WhisperMel::sampleRate);
        const double end = std::min(seek + windowFrames, contentFrames) * WhisperMel::hop /
                           static_cast<double>(WhisperMel::sampleRate);
        const bool silence =
            chosen.noSpeechProbability > params.noSpeechThold && chosen.avgLogprob < params.logprobThold;
        if (!silence && !chosen.tokens.empty()) {
            std::string bytes;
            for (int t : chosen.tokens)
                bytes += vocabulary.text(t);
            WhisperSegment segment{texts.next(bytes), std::move(chosen.tokens), start, end};
            if (params.printRealtime) {
                std::string line = params.printTimestamps
                                       ? "[" + formatSeconds(start) + " --> " + formatSeconds(end) + "] "
                                       : std::string();
                if (params.printSpecial) {
                    for (int t : prompt)
                        line += vocabulary.describe(t);
                }
                runtimeLog(LogLevel::info, line + segment.text);
            }
            result.segments.push_back(std::move(segment));
        }
        if (params.printProgress) {
            const int percent = std::min(100, (seek + windowFrames) * 100 / contentFrames);
            runtimeLog(LogLevel::info, "progress = " + std::to_string(percent) + "%");
        }
    }
    return result;
}

} // namespace platform::whisper

/*
 * Synthesises speech in the voice of a prompt recording, from text, phonemes or ready token ids.
 * synthesize, synthesizePhonemes and synthesizeTokenIds reduce their input to ids and pause
 * positions and meet in synthesizeChain, which runs one pass or a chain of spans, each prompted by
 * the audio of the one before, and joins them. initialize() must have succeeded first, or
 * synthesis throws notInitialized. The model store and the synthesizer are replaced as a pair
 * under stateMutex_, while separate mutexes serialise the slow loads so that readers need not wait
 * for them.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsManager.hpp"

#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsCharacters.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsContinuation.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "platform/core/DecimalText.hpp"

#include <cmath>

namespace norvox {
using platform::decimalText;

namespace {

namespace constants = LuxTtsConstants;
namespace continuation = LuxTtsContinuation;

// The marks whose tokens count as pauses of the text.
constexpr std::array<const char*, 7> pauseMarks{",", ".", ";", ":", "!", "?", "-"};

// The kept pass of one span.
struct SpanPass {
    // Holds the untrimmed samples; the speech runs below are measured on them, so the two must be
    // replaced together.
    LuxTtsSynthesisResult result;
    continuation::SpeechRuns speech;
    // Extra passes drawn for the span, not counting the first, whichever pass was kept.
    std::int64_t redraws = 0;
    // Pauses beyond what the text allows; never negative.
    std::int64_t residualPauses = 0;
};

// The middles of `count` equal slices of the range 0 to 1: a count of 2 gives 0.25 and 0.75. Zero
// or less gives no positions.
std::vector<double> evenPositions(std::int64_t count) {
    std::vector<double> positions;
    for (std::int64_t i = 0; i < count; ++i)
        positions.push_back((static_cast<double>(i) + 0.5) / static_cast<double>(count));
    return positions;
}

} // namespace

LuxTtsManager::LuxTtsManager(const ModelHub& hub, ResourceBundle bundle, std::optional<std::filesystem::path> directory,
                             std::string variant, std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride)
    : hub_(hub), bundle_(std::move(bundle)), directory_(std::move(directory)), variant_(std::move(variant)),
      computeUnitsOverride_(computeUnitsOverride) {}

std::unique_ptr<LuxTtsManager>
LuxTtsManager::downloadAndCreate(const ModelHub& hub, ResourceBundle bundle,
                                 std::optional<std::filesystem::path> cacheDirectory, std::string variant,
                                 std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride) {
    auto manager = std::make_unique<LuxTtsManager>(hub, std::move(bundle), std::move(cacheDirectory),
                                                   std::move(variant), computeUnitsOverride);
    // A failed load throws out of here and destroys the manager, so the caller gets a ready one or
    // an exception.
    manager->initialize();
    return manager;
}

bool LuxTtsManager::isAvailable() const { return loaded().synthesizer != nullptr; }

// Hands out copies of both pointers, so the objects stay alive for a caller even if cleanup()
// drops them meanwhile.
LuxTtsManager::Loaded LuxTtsManager::loaded() const {
    const std::lock_guard lock(stateMutex_);
    return loaded_;
}

void LuxTtsManager::initialize(const ProgressHandler& progressHandler,
                               const platform::CancellationToken& cancellation) {
    // Held for the whole load: a second caller waits, then finds the models available and returns.
    // This mutex is taken before stateMutex_, and that order must hold everywhere to avoid a
    // deadlock.
    const std::lock_guard serial(initializeMutex_);
    if (isAvailable()) return;
    auto store = std::make_shared<LuxTtsModelStore>(hub_, directory_, variant_, computeUnitsOverride_);
    // If this throws, loaded_ is untouched and a later call can try again.
    store->loadIfNeeded(progressHandler, cancellation);
    auto synthesizer = std::make_shared<const LuxTtsSynthesizer>(AppLogger("LuxTtsSynthesizer"), store);
    {
        // Held only for the assignment, so isAvailable() and loaded() do not block while the
        // models load.
        const std::lock_guard lock(stateMutex_);
        loaded_ = {std::move(store), std::move(synthesizer)};
    }
    logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

void LuxTtsManager::cleanup() {
    // Waits for a running initialize(), so a load cannot publish its result halfway through the
    // cleanup. The G2P tables are kept.
    const std::lock_guard serial(initializeMutex_);
    Loaded dropped;
    {
        const std::lock_guard lock(stateMutex_);
        dropped = std::exchange(loaded_, {});
    }
    // Runs on the pair already taken out, outside stateMutex_, so readers are not held up by the
    // unloading.
    if (dropped.store) dropped.store->unload();
}

// Loads the tables on first use and keeps them. A failed load throws and stores nothing, so the
// next call tries again.
std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
    // Lets one thread load while others wait and then find g2p_ set; stateMutex_ is released
    // during the load itself.
    const std::lock_guard serial(g2pLoadMutex_);
    {
        const std::lock_guard lock(stateMutex_);
        if (g2p_) return g2p_;
    }
    auto g2p = std::make_shared<const LuxTtsG2p>(hub_.fileSystem(), bundle_);
    const std::lock_guard lock(stateMutex_);
    g2p_ = g2p;
    return g2p;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsManager::tokenizer() const {
    const auto current = loaded();
    if (!current.store) throw LuxTtsError::notInitialized();
    return current.store->tokenizer();
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(const std::string& text, const std::filesystem::path& promptAudio,
                                                const std::string& promptText, const Options& options) {
    // Checked first so that an uninitialised manager fails before the lexicon is read and
    // inflated.
    if (!loaded().store) throw LuxTtsError::notInitialized();
    const auto g2p = englishG2p();
    const auto tokens = tokenizer();
    const auto textIds = tokens->tokenIds(g2p->phonemize(text));
    const auto promptIds = tokens->tokenIds(g2p->phonemize(promptText));
    // The pause positions come from the text as written, not from its phonemes.
    return synthesizeChain(textIds, promptAudio, promptIds, options, continuation::textPausePositions(text));
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(const std::string& phonemes,
                                                        const std::filesystem::path& promptAudio,
                                                        const std::string& promptPhonemes, const Options& options) {
    const auto tokens = tokenizer();
    // There is no text to find pauses in, so the caller's allowance is spread evenly over the
    // utterance.
    return synthesizeChain(tokens->tokenIds(phonemes), promptAudio, tokens->tokenIds(promptPhonemes), options,
                           evenPositions(options.extraPauseAllowance));
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(std::span<const std::int64_t> tokenIds,
                                                        const std::filesystem::path& promptAudio,
                                                        std::span<const std::int64_t> promptTokenIds,
                                                        const Options& options) {
    return synthesizeChain(tokenIds, promptAudio, promptTokenIds, options, evenPositions(options.extraPauseAllowance));
}

// Prepares the prompt, chooses between one pass and several spans, then draws, checks and joins
// the spans in order. `extraPausePositions` are fractions of the utterance where a pause is
// acceptable beyond those its marks explain.
LuxTtsSynthesisResult LuxTtsManager::synthesizeChain(std::span<const std::int64_t> tokenIds,
                                                     const std::filesystem::path& promptAudio,
                                                     std::span<const std::int64_t> promptTokenIds,
                                                     const Options& options,
                                                     const std::vector<double>& extraPausePositions) {
    // Prompt preparation.
    const auto current = loaded();
    // This one snapshot serves the whole run, so every span uses the same store and synthesizer.
    if (!current.store || !current.synthesizer) throw LuxTtsError::notInitialized();
    const AudioConverter converter(static_cast<double>(constants::melSampleRate));
    std::vector<float> prompt;
    try {
        prompt = converter.resampleAudioFile(promptAudio);
    } catch (const std::exception& error) {
        // Any failure to open, decode or resample the clip is reported as a prompt error that
        // names the file.
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
    }
    // Only warns: the clip is not cut here, though the frame count below is capped at the same
    // limit.
    if (prompt.size() > static_cast<std::size_t>(constants::maxPromptSamples)) {
        logger_.warning("LuxTTS prompt is " +
                        decimalText(static_cast<double>(prompt.size()) / constants::melSampleRate, 1) +
                        " s; only the first 5.0 s condition the model while the whole transcript sets the duration "
                        "ratio \u2014 trim the clip and transcript to match");
    }
    const auto tokens = current.store->tokenizer();
    continuation::TokenSet pauseIds, boundaryIds;
    for (const auto* mark : pauseMarks) {
        // A mark that the vocabulary lacks is left out rather than treated as an error.
        if (const auto found = tokens->tokenToId().find(mark); found != tokens->tokenToId().end()) {
            pauseIds.insert(found->second);
        }
    }
    // Boundaries are the pause marks plus the space, so a span can be cut between words as well as
    // after punctuation.
    boundaryIds = pauseIds;
    if (const auto space = tokens->tokenToId().find(" "); space != tokens->tokenToId().end()) {
        boundaryIds.insert(space->second);
    }

    // One pass or a chain.
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    const auto P = static_cast<std::int64_t>(promptTokenIds.size());
    const auto n = prompt.size();
    // Mel frames of the usable prompt, rounded to the nearest whole hop: with a hop of 100, 250
    // samples would give 3 frames.
    const auto R = static_cast<std::int64_t>(
        (std::min<std::size_t>(n, constants::maxPromptSamples) + constants::hopLength / 2) / constants::hopLength);
    const double speed = options.speed;
    // The token limits come first; the frame estimate below can only turn a single pass down,
    // never bring one back.
    bool onePass = T <= constants::continuationSpanTokens && T + P + 1 <= constants::maxTokens;
    // Without prompt tokens or a positive speed the estimate would divide by zero or mean nothing,
    // so the token limits alone decide.
    if (onePass && !(n < 128 || P == 0 || speed <= 0)) {
        // The prompt's frames per token, applied to the target: 400 frames for 50 tokens and 100
        // target tokens give 800 frames at speed 1 and 400 at speed 2.
        const double estimate =
            std::ceil(static_cast<double>(R) / static_cast<double>(P) * static_cast<double>(T) / speed);
        // The prompt and the speech share the model's frame limit, while the vocoder's last bucket
        // has to hold the speech alone.
        onePass =
            static_cast<double>(R) + estimate <= constants::maxFrames && estimate <= constants::vocoderBuckets.back();
    }
    std::vector<std::vector<std::int64_t>> spans;
    if (onePass) {
        spans.emplace_back(tokenIds.begin(), tokenIds.end());
    } else {
        const auto limit = continuation::maxSpanTokens(R, P, speed);
        // The floor of 1 keeps an empty prompt transcript from dividing by zero.
        const double framesPerToken = static_cast<double>(R) / static_cast<double>(std::max<std::int64_t>(P, 1));
        // Refuses prompts whose pace cannot be believed: 500 frames for 25 tokens is 20 per token,
        // above the 12 the message quotes. Such a ratio would stretch every span and leave room
        // for few tokens in each.
        if (!(framesPerToken <= constants::maxPromptFramesPerToken) || limit < constants::minimumSpanTokens) {
            throw LuxTtsError::inputTooLong("prompt yields " + decimalText(framesPerToken, 1) +
                                            " mel frames per token (plausible \u2264 12) at speed " +
                                            LuxTtsCharacters::floatDescription(options.speed) + ", leaving spans of " +
                                            std::to_string(limit) +
                                            " tokens (minimum 8); trim prompt silence or check that the transcript "
                                            "matches the clip");
        }
        spans = continuation::chunks(tokenIds, limit, boundaryIds);
        logger_.info("LuxTTS continuation synthesis: " + std::to_string(T) + " target tokens in " +
                     std::to_string(spans.size()) + " balanced spans (\u2264 " + std::to_string(limit) +
                     " tokens each)");
    }

    // The span loop.
    std::vector<std::int64_t> lengths;
    lengths.reserve(spans.size());
    for (const auto& span : spans)
        lengths.push_back(static_cast<std::int64_t>(span.size()));
    // Shares the extra pauses out among the spans by their lengths, giving one allowance per span
    // for allowances[e] below.
    const auto allowances = continuation::spanPauseAllowances(lengths, extraPausePositions);
    LuxTtsSynthesisResult joined;
    joined.sampleRate = constants::outputSampleRate;
    // With nothing to say the result has a sample rate and no samples.
    if (spans.empty()) return joined;
    const auto crossfade =
        static_cast<std::int64_t>(constants::outputSampleRate * constants::continuationCrossfadeSeconds);
    // Lives outside the loop because spanAudio views it during the next round; it is overwritten
    // only after that round's last draw.
    std::vector<float> nextPrompt;
    for (std::size_t e = 0; e < spans.size(); ++e) {
        const auto& span = spans[e];
        const auto allowed = allowances[e] + continuation::expectedPauseCount(span, pauseIds, boundaryIds);
        const auto label = "span " + std::to_string(e + 1) + "/" + std::to_string(spans.size());
        // Transcript and audio must belong together: the caller's pair for the first span,
        // afterwards the previous span's tokens with the audio made from them.
        const std::span<const std::int64_t> spanPrompt =
            e == 0 ? promptTokenIds : std::span<const std::int64_t>(spans[e - 1]);
        const std::span<const float> spanAudio =
            e == 0 ? std::span<const float>(prompt) : std::span<const float>(nextPrompt);
        // The speed applies once. Later prompts already speak at the new pace, so repeating a
        // speed of 1.25 would make the second span about 1.56 times as fast.
        const float spanSpeed = e == 0 ? options.speed : 1.0F;
        // Each span starts from its own seed and each re-draw adds its attempt number, so the same
        // options lead to the same seeds.
        const std::uint64_t spanSeed = options.seed + constants::continuationSeedStride * e;
        const auto draw = [&](std::uint64_t drawSeed) {
            // Checked before every pass, re-draws included, so a cancelled chain stops at the next
            // draw.
            options.cancellation.throwIfCancelled();
            SpanPass pass{current.synthesizer->synthesize(spanPrompt, span, spanAudio, spanSpeed, drawSeed), {}, 0, 0};
            pass.speech = continuation::speechRuns(pass.result.samples, pass.result.sampleRate);
            // Three inner pauses where two are allowed leave 1; fewer than allowed counts as 0.
            pass.residualPauses =
                std::max<std::int64_t>(continuation::innerPauseCount(pass.speech, pass.result.sampleRate) - allowed, 0);
            return pass;
        };
        auto kept = draw(spanSeed);
        if (kept.residualPauses > 0 && options.maxRedraws > 0) {
            for (std::int64_t attempt = 1;; ++attempt) {
                logger_.info("LuxTTS " + label + ": " + std::to_string(kept.residualPauses) +
                             " spurious pause(s) beyond the " + std::to_string(allowed) +
                             " the text allows; re-drawing (attempt " + std::to_string(attempt) + ")");
                auto again = draw(spanSeed + static_cast<std::uint64_t>(attempt));
                // Copied out before `again` may be moved from, since the stop test still needs it.
                const auto excess = again.residualPauses;
                // Only a strictly better pass replaces the kept one, so a tie keeps the earlier.
                // With excesses of 2, then 3, then 1 and two re-draws allowed, the last pass is
                // kept and 1 pause remains.
                if (excess < kept.residualPauses) kept = std::move(again);
                // Set after the move, which would otherwise bring in the new pass's count of 0.
                kept.redraws = attempt;
                if (excess == 0 || attempt == options.maxRedraws) break;
            }
            if (kept.residualPauses >= 1) {
                logger_.warning("LuxTTS " + label + ": " + std::to_string(kept.residualPauses) +
                                " spurious pause(s) remain after " + std::to_string(kept.redraws) +
                                " re-draws; keeping the cleanest pass");
            }
        }
        // A single span is returned as drawn, with no trimming or crossfade.
        if (spans.size() == 1) {
            kept.result.redraws = kept.redraws;
            kept.result.residualPauses = kept.residualPauses;
            return kept.result;
        }

        // Join: trim the silence around the speech to the crossfade's length, except at the
        // very start and end and after a span that ends in pause punctuation.
        const auto& samples = kept.result.samples;
        const auto rate = kept.result.sampleRate;
        // Silence left beside the speech for the crossfade to work in, in samples.
        const auto margin = static_cast<std::size_t>(rate * constants::continuationCrossfadeSeconds);
        // Runs are counted in windows, so a run's bounds times the window size give its place in
        // samples.
        const auto& runs = kept.speech.runs;
        const auto window = kept.speech.windowSize;
        std::size_t start = 0;
        std::size_t end = samples.size();
        // Cuts the silence before the speech down to the margin. Speech starting at sample 4800
        // with a margin of 1000 starts the cut at 3800; nearer the front it stays 0, as the
        // unsigned difference would wrap. A pass without speech is left whole.
        if (e > 0 && !runs.empty())
            start = runs.front().first * window > margin ? runs.front().first * window - margin : 0;
        // Silence after pause punctuation is the pause itself, so it stays, as does the tail of
        // the last span.
        if (!runs.empty() && e + 1 < spans.size() &&
            !continuation::endsWithPausePunctuation(span, pauseIds, boundaryIds)) {
            end = std::min(runs.back().second * window + margin, samples.size());
        }
        // Keeps the length below from wrapping around; the piece is then empty.
        end = std::max(end, start);
        continuation::appendWithCrossfade(std::span<const float>(samples).subspan(start, end - start), joined.samples,
                                          crossfade);
        // Later prompts are generated speech that generatedFrames already counts, so only the
        // first one adds prompt frames.
        if (e == 0) joined.promptFrames = kept.result.promptFrames;
        joined.generatedFrames += kept.result.generatedFrames;
        joined.redraws += kept.redraws;
        joined.residualPauses += kept.residualPauses;

        // The next span's prompt: this pass at 24 kHz, exactly its generated frames long.
        if (e + 1 < spans.size()) {
            try {
                // Taken from the whole pass, not the trimmed piece. The samples are copied because
                // `kept` ends with this round.
                nextPrompt = samples.empty() || rate == constants::melSampleRate
                                 ? samples
                                 : converter.resampleWithAVAudio(samples, rate, constants::melSampleRate);
            } catch (const std::exception& error) {
                throw LuxTtsError::inferenceFailed("continuation prompt resample", error.what());
            }
            // Makes the audio length agree with the frame count, as the next span's duration
            // follows from its prompt's frames per token.
            continuation::fitPromptLength(nextPrompt, kept.result.generatedFrames);
        }
    }
    // The recorded prompt counted once, plus the generated frames of all spans before trimming and
    // crossfading.
    joined.featuresLength = joined.promptFrames + joined.generatedFrames;
    return joined;
}

} // namespace norvox

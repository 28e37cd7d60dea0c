/*
 * Finds loud stretches of the stream for which the transcript has no words, decodes them a second
 * time and splices the result in at its place in time. updateRescueSpans() sorts the audio into 80
 * ms windows and builds a span that may run across chunks; closeSpanAndMaybeRescue() compares a
 * finished span with the token timings; rescueDecode() borrows the live stream fields for the
 * second pass and puts them back. A chunk's tokens must be in output_ before its windows are
 * examined, or spoken words would look missing. Two environment variables set the loudness
 * threshold and switch the rescue off.
 */
#include "Norvox/Streaming/ProcessSetting.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace norvox {
namespace {

constexpr std::size_t window = 1280;               // samples of one 80 ms window
constexpr std::size_t preRollSamples = 3 * window; // quiet audio kept in front of a span
constexpr std::size_t spanCapSamples = 240000;     // 15 s: longer spans are not decoded again
constexpr float defaultRescueThreshold = 0.0025f;

// The function-local static is built on the first call, and all callers then share that one
// object.
ProcessSetting<float>& thresholdSetting() {
    static ProcessSetting<float> setting([] {
        return StreamingNemotronMultilingualAsrManager::parseRescueRmsThreshold(
            platform::Environment::get("NORVOX_RESCUE_RMS_THRESHOLD"));
    });
    return setting;
}

ProcessSetting<bool>& enabledSetting() {
    static ProcessSetting<bool> setting([] {
        return StreamingNemotronMultilingualAsrManager::parseBlankRescueEnabled(
            platform::Environment::get("NORVOX_DISABLE_BLANK_RESCUE"));
    });
    return setting;
}

// Needs at least one sample because it divides by the count; updateRescueSpans() passes whole
// windows only.
float rms(std::span<const float> samples) {
    double sum = 0;
    for (const auto sample : samples)
        sum += static_cast<double>(sample) * sample;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// Log text for a length at 16 kHz: 20480 samples give 1.28.
std::string seconds(std::size_t samples) { return platform::decimalText(static_cast<double>(samples) / 16000.0, 2); }

} // namespace

// The whole text must be one number: "0.01" gives 0.01, while "0.01x", NaN, an out-of-range value
// or leading white space gives the default. Zero and negative numbers are accepted here and turn
// the rescue off in rescueActive().
float StreamingNemotronMultilingualAsrManager::parseRescueRmsThreshold(const std::optional<std::string>& value) {
    if (!value || value->empty()) return defaultRescueThreshold;
    const std::string_view text(*value);
    if (std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) return defaultRescueThreshold;
    float number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || std::isnan(number)) return defaultRescueThreshold;
    return number;
}

// The variable says "disable", so the sense is inverted: unset, "0", "false" and "no" in any
// letter case keep the rescue on, and any other text turns it off.
bool StreamingNemotronMultilingualAsrManager::parseBlankRescueEnabled(const std::optional<std::string>& value) {
    if (!value) return true;
    std::string lower(*value);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "0" || lower == "false" || lower == "no";
}

void StreamingNemotronMultilingualAsrManager::resetRescueSettings() {
    thresholdSetting().reset();
    enabledSetting().reset();
}

float StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() { return thresholdSetting().value(); }

bool StreamingNemotronMultilingualAsrManager::blankRescueEnabled() { return enabledSetting().value(); }

// One letter, mark or number is enough: "7" counts, "," does not. The loop has no increment of its
// own and relies on nextCodePoint() to move offset forward.
bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(std::string_view piece) {
    for (std::size_t offset = 0; offset < piece.size();) {
        const auto scalar = platform::unicode::nextCodePoint(piece, offset);
        if (platform::unicode::isLetter(scalar) || platform::unicode::isMark(scalar) ||
            platform::unicode::isNumber(scalar)) {
            return true;
        }
    }
    return false;
}

// False while rescueDecode() runs, so that a caller asking here first does not start a rescue
// within a rescue.
bool StreamingNemotronMultilingualAsrManager::rescueActive() const {
    return blankRescueEnabled() && rescueRmsThreshold() > 0 && !rescue_.inBlankRescue;
}

// The span state lives in rescue_, so a span can open in one chunk and close in a later one.
// Samples after the last whole window are not examined. With chunkStartFrame 56, the window at
// sample 2560 is frame 58.
void StreamingNemotronMultilingualAsrManager::updateRescueSpans(std::span<const float> chunk,
                                                                std::int64_t chunkStartFrame) {
    const auto threshold = rescueRmsThreshold();
    auto& r = rescue_;
    for (std::size_t w = 0; w + window <= chunk.size(); w += window) {
        const auto samples = chunk.subspan(w, window);
        const auto frame = chunkStartFrame + static_cast<std::int64_t>(w / window);
        const bool loud = rms(samples) >= threshold;
        if (r.rescueSpanOpen) {
            if (loud) {
                r.rescueSilentWindowRun = 0;
                r.rescueSpanLastSpeechFrame = frame;
                ++r.rescueSpanSpeechWindows;
            } else {
                ++r.rescueSilentWindowRun;
            }
        } else if (!loud) {
            // Only quiet windows seen while no span is open are kept, and only the newest three,
            // 3840 samples. They give the second decode a little lead-in before the first loud
            // window.
            r.rescuePreRollTail.insert(r.rescuePreRollTail.end(), samples.begin(), samples.end());
            if (r.rescuePreRollTail.size() > preRollSamples) {
                r.rescuePreRollTail.erase(r.rescuePreRollTail.begin(),
                                          r.rescuePreRollTail.end() - static_cast<std::ptrdiff_t>(preRollSamples));
            }
        } else {
            r.rescueSpanOpen = true;
            r.rescueSpanStartFrame = frame;
            r.rescueSpanLastSpeechFrame = frame;
            r.rescueSpanSpeechWindows = 1;
            r.rescueSilentWindowRun = 0;
            r.rescueSpanAudio = r.rescuePreRollTail;
            r.rescueSpanPreRollFrames = static_cast<std::int64_t>(r.rescuePreRollTail.size() / window);
            r.rescueSpanOverflowed = false;
        }
        if (r.rescueSpanOpen && !r.rescueSpanOverflowed) {
            r.rescueSpanAudio.insert(r.rescueSpanAudio.end(), samples.begin(), samples.end());
            // The cap includes the pre-roll: 240000 samples are 187.5 windows, so the 188th window
            // overflows. The span stays open without its audio, so the rest of the same loud
            // stretch is not taken for a new span.
            if (r.rescueSpanAudio.size() > spanCapSamples) {
                r.rescueSpanOverflowed = true;
                r.rescueSpanAudio.clear();
            }
        }
        // Two quiet windows in a row end a span; a single one is bridged, since the next loud
        // window sets the run back to 0. Both closing windows are already in the span audio.
        if (r.rescueSpanOpen && r.rescueSilentWindowRun >= 2) closeSpanAndMaybeRescue();
    }
}

// Copies the span into locals and clears the shared state first, so the span is closed even when
// the second decode throws.
void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescue() {
    auto& r = rescue_;
    const auto audio = std::move(r.rescueSpanAudio);
    const auto start = r.rescueSpanStartFrame;
    const auto lastLoud = r.rescueSpanLastSpeechFrame;
    const auto loudWindows = r.rescueSpanSpeechWindows;
    const auto preRoll = r.rescueSpanPreRollFrames;
    const auto overflowed = r.rescueSpanOverflowed;
    r.rescueSpanOpen = false;
    r.rescueSpanAudio.clear();
    // A span that opens next starts with no pre-roll from before this point, so audio of the
    // closed span is not decoded again with it.
    r.rescuePreRollTail.clear();
    r.rescueSpanSpeechWindows = 0;
    r.rescueSilentWindowRun = 0;
    r.rescueSpanOverflowed = false;
    // A single loud window, such as a click, is not worth a decode, and an overflowed span has no
    // audio left.
    if (overflowed || loudWindows < 2) return;
    // The search is wider than the span because a token's time need not match the loud windows
    // exactly. A span loud from frame 10 to 14 is covered by a word starting anywhere from frame 9
    // to 19; punctuation alone does not count.
    const auto from = static_cast<double>(start - 1) * frameSeconds;
    const auto to = static_cast<double>(lastLoud + 5) * frameSeconds;
    const bool heard = std::ranges::any_of(output_.accumulatedTokenTimings, [&](const TokenTiming& timing) {
        return timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token);
    });
    if (heard) return;
    ++counters_.detectedBlankSpanCount;
    // The audio begins with the pre-roll, so its first frame lies before the first loud one: start
    // 10 with 3 pre-roll frames gives 7. The end is the frame after the last loud one.
    rescueDecode(audio, start - preRoll, lastLoud + 1);
}

void StreamingNemotronMultilingualAsrManager::rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame,
                                                           std::int64_t spanEndFrame) {
    const auto chunkSamples = config_->chunkSamples();
    if (!models_.encoder || !tokenizer_ || chunkSamples <= 0) return;
    // The stream is swapped out for the re-decode and put back afterwards, whatever happens.
    const auto savedStream = stream_;
    const auto savedPrefetched = prefetched_;
    const auto savedFrameBase = output_.absoluteFrameBase;
    const auto savedChunkCount = counters_.chunkCount;
    const auto savedProcessed = output_.processedChunks;
    const auto savedLowChunks = counters_.vadConsecutiveLowChunks;
    rescue_.inBlankRescue = true;
    const auto idsBefore = output_.accumulatedTokenIds.size();
    const auto timingsBefore = output_.accumulatedTokenTimings.size();
    // Cutting the lists back to their old sizes is enough only because decoding appends at the
    // end. It runs on success too, once the rescued tokens have been copied out.
    const auto restore = [&] {
        output_.accumulatedTokenIds.resize(idsBefore);
        output_.accumulatedTokenTimings.resize(timingsBefore);
        stream_ = savedStream;
        prefetched_ = savedPrefetched;
        output_.absoluteFrameBase = savedFrameBase;
        counters_.chunkCount = savedChunkCount;
        output_.processedChunks = savedProcessed;
        counters_.vadConsecutiveLowChunks = savedLowChunks;
        rescue_.inBlankRescue = false;
    };

    std::vector<std::int64_t> rescuedIds;
    std::vector<TokenTiming> rescuedTimings;
    try {
        // A fresh encoder state for a stateful encoder: the saved one stays the stream's.
        stream_.encoderState.reset();
        resetStatesForRescue();
        applyForcedPrefixLocked();
        // The second pass counts frames from the span's own start, so its token times are already
        // stream times.
        output_.absoluteFrameBase = std::max<std::int64_t>(spanStartFrame, 0);
        auto padded = span;
        const auto size = static_cast<std::int64_t>(padded.size());
        // Rounds up, then adds one: 20480 samples with chunks of 35840 become 2 chunks. Tokens
        // that the decoder gives late can then still come out.
        const auto chunks = (size + chunkSamples - 1) / chunkSamples + 1; // and one chunk of silence
        padded.resize(static_cast<std::size_t>(chunks * chunkSamples), 0.0f);
        for (std::int64_t i = 0; i < chunks; ++i) {
            processChunkLocked(std::span<const float>(padded).subspan(static_cast<std::size_t>(i * chunkSamples),
                                                                      static_cast<std::size_t>(chunkSamples)),
                               std::nullopt);
        }
        for (auto i = idsBefore; i < output_.accumulatedTokenIds.size(); ++i) {
            const auto id = output_.accumulatedTokenIds[i];
            if (!config_->langTagTokenIds.contains(id)) rescuedIds.push_back(id);
        }
        const auto end = static_cast<double>(spanEndFrame) * frameSeconds;
        for (auto i = timingsBefore; i < output_.accumulatedTokenTimings.size(); ++i) {
            auto timing = output_.accumulatedTokenTimings[i];
            // A token found in the padding is moved back to the span's end: with spanEndFrame 15,
            // one starting at frame 17 becomes 15 to 16, so it does not land among later speech.
            if (timing.startTime > end) {
                timing.startTime = end;
                timing.endTime = end + frameSeconds;
            }
            rescuedTimings.push_back(std::move(timing));
        }
    } catch (...) {
        restore();
        throw;
    }
    const auto insertTime = rescuedTimings.empty()
                                ? static_cast<double>(std::max<std::int64_t>(spanStartFrame, 0)) * frameSeconds
                                : rescuedTimings.front().startTime;
    restore();
    // Punctuation alone is dropped, and an id without a token text counts as having none.
    const bool lexical = std::ranges::any_of(
        rescuedIds, [&](std::int64_t id) { return containsLexicalContent(tokenizer_->rawToken(id).value_or("")); });
    const auto length = seconds(span.size());
    if (!lexical) {
        logger_.info("Blank-span rescue found no lexical content in a " + length + "s span at frame " +
                     std::to_string(spanStartFrame));
        return;
    }
    auto& ids = output_.accumulatedTokenIds;
    auto& timings = output_.accumulatedTokenTimings;
    // The first timing strictly later than insertTime marks the place, so tokens with an equal
    // time stay in front. Starts of 0.4, 1.2 and 2.0 with insertTime 1.2 give index 2.
    const auto timingIndex = static_cast<std::size_t>(
        std::ranges::find_if(timings, [&](const TokenTiming& t) { return t.startTime > insertTime; }) -
        timings.begin());
    // The id position that has exactly timingIndex non-tag ids before it, past any tags there.
    std::size_t idIndex = ids.size();
    // Language tags have ids but no timings, so the two lists cannot share an index. For ids a, b,
    // tag, c and timingIndex 2 the result is 3; when no untagged id is left, the end of the list
    // stays.
    std::size_t untagged = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (config_->langTagTokenIds.contains(ids[i])) continue;
        if (untagged == timingIndex) {
            idIndex = i;
            break;
        }
        ++untagged;
    }
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(idIndex), rescuedIds.begin(), rescuedIds.end());
    timings.insert(timings.begin() + static_cast<std::ptrdiff_t>(timingIndex), rescuedTimings.begin(),
                   rescuedTimings.end());
    ++counters_.blankRescueCount;
    logger_.info("Blank-span rescue recovered " + std::to_string(rescuedIds.size()) + " token(s) from a " + length +
                 "s span at frame " + std::to_string(spanStartFrame));
    // processChunkLocked() held its own reports back during the second pass, so this is the one
    // that carries the rescued text.
    notePartialLocked();
}

} // namespace norvox

/*
 * Turns decoded token ids into text, timings and a confidence, and removes tokens at the start of
 * a window that repeat the end of the previous one. Text and timings look pieces up in the
 * installed vocabulary, and timings are shifted earlier or later by an emission delay read from
 * the environment on each call. Deduplication first drops a repeated punctuation mark, then looks
 * for an overlap between the end of one list and the start of the other, and failing that for a
 * repeated run near the boundary.
 */
#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/SequenceMatcher.hpp"
#include "platform/core/Environment.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>

namespace norvox {
namespace {

constexpr std::int64_t defaultEmissionDelayFrames = 1;
constexpr double minimumTokenSeconds = ASRConstants::secondsPerEncoderFrame; // a token without a usable duration
constexpr double leastTokenSeconds = 0.001;
constexpr float fallbackConfidence = 0.5f;
constexpr std::int64_t duplicateSearchTokens = 15;

// TDT_EMISSION_DELAY_FRAMES as a decimal integer (an optional sign), else one frame.
std::int64_t emissionDelayFrames() {
    const auto text = platform::Environment::get("TDT_EMISSION_DELAY_FRAMES");
    if (!text || text->empty()) return defaultEmissionDelayFrames;
    std::string_view digits = *text;
    // std::from_chars accepts a minus sign but no plus, so the plus is stripped by hand. Without
    // the second check "+-3" would then be read as -3.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return defaultEmissionDelayFrames;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A lone "+", trailing characters as in "2x" and a number out of range all give the default. A
    // negative number is accepted and moves the times later.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return defaultEmissionDelayFrames;
    return value;
}

// max(0, frame − delay) in seconds; the difference saturates instead of overflowing.
double startSeconds(std::int64_t frame, std::int64_t delay) {
    std::int64_t shifted = 0;
    // The sign of the delay tells the direction of the overflow: subtracting a negative delay can
    // only overflow upwards, a positive one only downwards. The lower extreme becomes 0 in the
    // clamp below.
    if (__builtin_sub_overflow(frame, delay, &shifted)) {
        shifted = delay < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    // With a delay of 1, frames 0 and 1 both start at 0, and frame 5 starts four frames in.
    return static_cast<double>(std::max<std::int64_t>(0, shifted)) * ASRConstants::secondsPerEncoderFrame;
}

struct TimedToken {
    int id;
    std::int64_t timestamp; // -1 when unknown
};

std::vector<TimedToken> timedTokens(std::span<const int> ids, const std::vector<std::int64_t>* frames) {
    // Frames that do not pair up one to one with the ids are ignored as a whole. Each token then
    // carries -1 and is compared by id alone.
    const bool aligned = frames && frames->size() == ids.size();
    std::vector<TimedToken> tokens;
    tokens.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        tokens.push_back({ids[i], aligned ? (*frames)[i] : -1});
    return tokens;
}

} // namespace

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    if (tokenIds.empty()) return {};
    const auto bundle = installed();
    std::string joined;
    for (const int id : tokenIds) {
        // An id without a vocabulary entry adds nothing to the text, whereas createTokenTimings
        // gives it a placeholder name.
        if (const auto piece = bundle->vocabulary.find(id); piece != bundle->vocabulary.end()) joined += piece->second;
    }
    return texttrimming::trimmingWhitespaces(texttrimming::replacingWordBoundaries(joined));
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& tokenDurations) const {
    // Timestamps and confidences must match the ids one to one, or there are no timings at all.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    struct Record {
        int id;
        std::int64_t frame;
        float confidence;
        std::int64_t duration;
    };
    // A shorter duration list cuts the result: five ids with three durations give three timings.
    // An empty list means that durations are unknown and cuts nothing.
    const auto count = tokenDurations.empty() ? tokenIds.size() : std::min(tokenIds.size(), tokenDurations.size());
    std::vector<Record> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        records.push_back({tokenIds[i], timestamps[i], confidences[i], tokenDurations.empty() ? 0 : tokenDurations[i]});
    }
    // An end time may be taken from the next record, so the records must be in frame order. The
    // stable sort keeps tokens of the same frame in their decoded order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.frame < b.frame; });

    const auto delay = emissionDelayFrames();
    const auto bundle = installed();
    std::vector<TokenTiming> timings;
    timings.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        const double start = startSeconds(record.frame, delay);
        double end = start + minimumTokenSeconds;
        // A known duration sets the end. With a delay of 1, a token at frame 10 lasting 3 frames
        // runs from 9 to 12 frames.
        if (!tokenDurations.empty() && record.duration > 0) {
            end = start + std::max(static_cast<double>(record.duration) * ASRConstants::secondsPerEncoderFrame,
                                   minimumTokenSeconds);
        } else if (i + 1 < records.size()) {
            // Without a duration the token lasts until the next one starts. Two tokens on the same
            // frame would give a length of zero, so the minimum applies; the last token gets that
            // minimum too.
            end = std::max(startSeconds(records[i + 1].frame, delay), start + minimumTokenSeconds);
        }
        end = std::max(end, start + leastTokenSeconds);
        const auto piece = bundle->vocabulary.find(record.id);
        auto text = piece != bundle->vocabulary.end() ? texttrimming::replacingWordBoundaries(piece->second)
                                                      : "token_" + std::to_string(record.id);
        timings.push_back({std::move(text), record.id, start, end, record.confidence});
    }
    return timings;
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
    // This comes first, so empty text gets the lowest confidence without a warning, even when
    // there are no token confidences.
    if (isEmpty) return ASRConstants::minConfidence;
    // Past this check the count equals the size of a list that is not empty, so the mean cannot
    // divide by zero.
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return fallbackConfidence;
    }
    float sum = 0;
    for (const float confidence : tokenConfidences)
        sum += confidence;
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

// Returns what is left of the current tokens and how many were taken from their front, punctuation
// included, so parallel lists can be cut by the same number.
AsrManager::DeduplicatedTokens
AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                         std::int64_t maxOverlap, const std::vector<std::int64_t>* previousTimestamps,
                                         const std::vector<std::int64_t>* currentTimestamps,
                                         std::int64_t frameTolerance, const TokenIdSet* punctuationTokens) const {
    const auto& punctuation = punctuationTokens ? *punctuationTokens : ASRConstants::defaultPunctuationTokenIds();
    std::span<const int> remaining(current);
    std::vector<std::int64_t> remainingFrames;
    if (currentTimestamps) remainingFrames = *currentTimestamps;
    std::int64_t removed = 0;
    if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
        punctuation.contains(current.front())) {
        remaining = remaining.subspan(1);
        // The frames must lose their first entry too. Otherwise the counts would differ and
        // timedTokens would discard the frames of all remaining tokens.
        if (!remainingFrames.empty()) remainingFrames.erase(remainingFrames.begin());
        removed = 1;
    }

    const auto previousTokens = timedTokens(previous, previousTimestamps);
    const auto currentTokens = timedTokens(remaining, currentTimestamps ? &remainingFrames : nullptr);
    const auto matches = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        // An unknown time cannot rule a match out, so equal ids are enough.
        if (a.timestamp < 0 || b.timestamp < 0) return true;
        return std::abs(a.timestamp - b.timestamp) <= frameTolerance;
    };
    const auto rest = [&](std::int64_t drop) {
        // The drop is relative to the list after the punctuation step. One mark removed and an
        // overlap of three are reported as four.
        return DeduplicatedTokens{std::vector<int>(remaining.begin() + drop, remaining.end()), removed + drop};
    };
    // An overlap that touches the seam on both sides is tried first because it drops nothing but
    // the repeated tokens.
    if (const auto overlap =
            SequenceMatcher::findSuffixPrefixMatch(std::span<const TimedToken>(previousTokens),
                                                   std::span<const TimedToken>(currentTokens), maxOverlap, matches)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(overlap->length));
        return rest(overlap->length);
    }
    const auto boundary = config_.tdtConfig().boundarySearchFrames;
    if (const auto run = SequenceMatcher::findBoundedSubstringMatch(
            std::span<const TimedToken>(previousTokens), std::span<const TimedToken>(currentTokens),
            std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), duplicateSearchTokens), boundary,
            matches)) {
        logger_.debug("Found duplicate sequence length=" + std::to_string(run->length) + " at currStart=" +
                      std::to_string(run->rightStartIndex) + " (boundarySearch=" + std::to_string(boundary) + ")");
        // Tokens in front of the repeated run go with it: a run of length 3 at index 2 drops five
        // tokens.
        return rest(run->rightStartIndex + run->length);
    }
    return rest(0);
}

} // namespace norvox

/*
 * Scores a hypothesis against a reference by turning both segment lists into per-frame speaker
 * flags on a shared grid. Inputs and grid size are checked first; then shared frames are counted
 * for each speaker pair, the best one-to-one pairing is solved, and only after that are the errors
 * counted. The pairing sees the collar frames, while the error counts leave them out. Counting
 * stays in whole frames until the end, where the totals are multiplied by the frame step.
 */
#include "Norvox/Diarization/DiarizationDER.hpp"

#include "Norvox/Diarization/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace norvox {
namespace {

// The distinct labels of one side in order of first appearance, and each segment's speaker.
struct Speakers {
    std::vector<std::string> labels;
    std::vector<std::size_t> ofSegment;

    explicit Speakers(const std::vector<DERSpeakerSegment>& segments) {
        ofSegment.reserve(segments.size());
        for (const auto& segment : segments) {
            const auto found = std::find(labels.begin(), labels.end(), segment.speaker);
            // Taken before the push: for a new label, found is the end, so the index equals the
            // position the label is about to get.
            ofSegment.push_back(static_cast<std::size_t>(found - labels.begin()));
            if (found == labels.end()) labels.push_back(segment.speaker);
        }
    }
    std::size_t count() const { return labels.size(); }
};

// A NaN would pass through std::clamp unchanged, and converting it to an integer is undefined, so
// times are checked before any frame is computed.
void requireFiniteTimes(const std::vector<DERSpeakerSegment>& segments) {
    for (const auto& segment : segments) {
        if (!std::isfinite(segment.start) || !std::isfinite(segment.end))
            throw std::invalid_argument("segment times must be finite (speaker " + segment.speaker + ")");
    }
}

// A frame bound on the grid: the value clamped into [0, frames] before it becomes an integer.
std::size_t clampedFrame(double frame, std::size_t frames) {
    // With 100 frames, -3 becomes 0 and 250 becomes 100, which is still valid as an exclusive end.
    return static_cast<std::size_t>(std::clamp(frame, 0.0, static_cast<double>(frames)));
}

// Frame-major activity of one side: frame * speakers + speaker.
std::vector<std::uint8_t> activity(const std::vector<DERSpeakerSegment>& segments, const Speakers& speakers,
                                   std::size_t frames, double step) {
    // Cells are flags, not counts, so overlapping segments of the same speaker mark a frame once.
    std::vector<std::uint8_t> active(frames * speakers.count(), 0);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& segment = segments[k];
        if (!(segment.start < segment.end)) continue;
        // The nearest frame, halves down.
        const std::size_t first = clampedFrame(std::ceil(segment.start / step - 0.5), frames);
        // With a step of 0.5, a segment from 0.75 to 2.0 gives ceil(1.0) = 1 and ceil(3.5) = 4, so
        // frames 1 to 3 are active. The end is exclusive and rounded like the start, so segments
        // that touch share no frame; a very short one may cover none.
        const std::size_t last = clampedFrame(std::ceil(segment.end / step - 0.5), frames);
        for (std::size_t frame = first; frame < last; ++frame)
            active[frame * speakers.count() + speakers.ofSegment[k]] = 1;
    }
    return active;
}

// True for the frames that are scored: all but those within half the collar of a reference
// boundary, widened outwards to whole frames.
std::vector<std::uint8_t> collarMask(const std::vector<DERSpeakerSegment>& ref, std::size_t frames, double step,
                                     double collar) {
    std::vector<std::uint8_t> scored(frames, 1);
    // The early return matters: even with a zero collar, the outward rounding below would drop the
    // frame around a boundary that lies off the grid.
    if (collar <= 0) return scored;
    const double half = collar * 0.5;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (double boundary : {segment.start, segment.end}) {
            // With a step and collar of 0.5, a boundary at 2.0 gives floor(3.5) = 3 and ceil(4.5)
            // = 5, so frames 3 and 4 are not scored.
            const std::size_t lo = clampedFrame(std::floor((boundary - half) / step), frames);
            const std::size_t hi = clampedFrame(std::ceil((boundary + half) / step), frames);
            std::fill(scored.begin() + static_cast<std::ptrdiff_t>(lo),
                      scored.begin() + static_cast<std::ptrdiff_t>(hi), 0);
        }
    }
    return scored;
}

// The number of grid frames, refusing grids whose cells cannot be counted in 64 bits.
std::size_t gridFrames(double maxEnd, double step, std::size_t speakers) {
    // The extra frame keeps the grid non-empty even when nothing ends after time 0.
    const double frames = std::ceil(maxEnd / step) + 1;
    std::uint64_t cells = 0;
    // The negated comparison also catches NaN and infinity, and it runs before the conversion to
    // an integer, which would be undefined for such values.
    if (!(frames < 9.0e18) ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(frames), std::max<std::uint64_t>(speakers, 1), &cells) ||
        cells > static_cast<std::uint64_t>(PTRDIFF_MAX))
        throw std::invalid_argument("the frame grid is too large: reduce the times or widen the frame step");
    return static_cast<std::size_t>(frames);
}

} // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    // Written as negated comparisons so that a NaN step or collar is refused too.
    if (!(frameStep > 0)) throw std::invalid_argument("frameStep must be greater than 0");
    if (!(collar >= 0)) throw std::invalid_argument("collar must be 0 or more");
    requireFiniteTimes(ref);
    requireFiniteTimes(hyp);

    const Speakers refSpeakers(ref), hypSpeakers(hyp);
    const std::size_t nRef = refSpeakers.count(), nHyp = hypSpeakers.count();
    // Only two empty sides end here. With one side empty the count goes on, and its speech becomes
    // miss or false alarm.
    if (nRef == 0 && nHyp == 0) return {};
    // Starting at 0 keeps the grid valid when every segment ends before time 0; speech at negative
    // times is clamped away.
    double maxEnd = 0;
    for (const auto* side : {&ref, &hyp}) {
        for (const auto& segment : *side)
            maxEnd = std::max(maxEnd, segment.end);
    }
    std::uint64_t pairs = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(nRef), static_cast<std::uint64_t>(nHyp), &pairs))
        throw std::invalid_argument("too many speakers to pair");
    const std::size_t frames = gridFrames(maxEnd, frameStep, nRef + nHyp);

    const auto refActive = activity(ref, refSpeakers, frames, frameStep);
    const auto hypActive = activity(hyp, hypSpeakers, frames, frameStep);

    // Shared frames of every hypothesis and reference speaker, collar frames included.
    std::vector<std::int64_t> overlap(nHyp * nRef, 0);
    std::vector<std::size_t> activeRef;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        activeRef.clear();
        for (std::size_t r = 0; r < nRef; ++r) {
            if (refActive[frame * nRef + r]) activeRef.push_back(r);
        }
        // A frame without reference speech cannot add to any pair, so the hypothesis speakers need
        // not be visited.
        if (activeRef.empty()) continue;
        for (std::size_t h = 0; h < nHyp; ++h) {
            if (!hypActive[frame * nHyp + h]) continue;
            for (std::size_t r : activeRef)
                ++overlap[h * nRef + r];
        }
    }

    // The pairing that maximises the shared frames: minimum cost M - overlap on a square matrix.
    const std::size_t n = std::max(nRef, nHyp);
    // max_element of an empty matrix must not be dereferenced, hence the 0 when one side has no
    // speakers.
    const std::int64_t most = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // Padding cells cost the same as a pair with no shared frame, so surplus speakers do not sway
    // the choice. Overlaps {5, 3} and {4, 0} become costs {0, 2} and {1, 5}; the cheapest
    // assignment costs 2 + 1 and shares 3 + 4 = 7 frames, where taking the largest overlap first
    // would share only 5.
    std::vector<std::int64_t> costs(n * n, most);
    for (std::size_t h = 0; h < nHyp; ++h) {
        for (std::size_t r = 0; r < nRef; ++r)
            costs[h * n + r] = most - overlap[h * nRef + r];
    }
    const auto columns = HungarianAssignment::solve(costs, static_cast<std::int64_t>(n));
    std::vector<std::int64_t> pairedRef(nHyp, -1);
    DERResult result;
    // Rows from nHyp on are padding and are not read; a column of nRef or more means the speaker
    // was matched to padding.
    for (std::size_t h = 0; h < nHyp; ++h) {
        const auto column = static_cast<std::size_t>(columns[h]);
        if (column < nRef && overlap[h * nRef + column] > 0) { // a pair sharing no frame is no pair
            pairedRef[h] = static_cast<std::int64_t>(column);
            result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[column];
        }
    }

    const auto scored = collarMask(ref, frames, frameStep, collar);
    std::int64_t missFrames = 0, falseAlarmFrames = 0, confusionFrames = 0, refFrames = 0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        if (!scored[frame]) continue;
        // r and h count the active reference and hypothesis speakers, c the hypothesis speakers
        // whose paired reference speaker is active too. The pairing is one-to-one, so c never
        // exceeds min(r, h) and confusion cannot go negative. Two reference speakers against one
        // wrong hypothesis speaker give r = 2, h = 1, c = 0: one miss, one confusion, no false
        // alarm.
        std::int64_t r = 0, h = 0, c = 0;
        for (std::size_t k = 0; k < nRef; ++k)
            r += refActive[frame * nRef + k];
        for (std::size_t k = 0; k < nHyp; ++k) {
            if (!hypActive[frame * nHyp + k]) continue;
            ++h;
            if (pairedRef[k] >= 0 && refActive[frame * nRef + static_cast<std::size_t>(pairedRef[k])]) ++c;
        }
        missFrames += std::max<std::int64_t>(r - h, 0);
        falseAlarmFrames += std::max<std::int64_t>(h - r, 0);
        confusionFrames += std::min(r, h) - c;
        refFrames += r;
    }
    result.miss = static_cast<double>(missFrames) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarmFrames) * frameStep;
    result.confusion = static_cast<double>(confusionFrames) * frameStep;
    result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
    // The rate can exceed 1 when false alarms are long. Without scored reference speech it is 0,
    // though falseAlarm may still be positive.
    result.der =
        result.totalRefSpeech > 0 ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech : 0;
    return result;
}

} // namespace norvox

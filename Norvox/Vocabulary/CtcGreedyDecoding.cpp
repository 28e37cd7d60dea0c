/*
 * Turns per-frame scores into text by taking the best id of each frame, collapsing repeats and
 * blanks, and joining the pieces of what remains. Both ctcGreedyDecode overloads differ only in
 * how they read a frame; they share collapse, which carries the previous id from frame to frame,
 * and decodeCtcTokenIds, which renders the text.
 */
#include "Norvox/Vocabulary/CtcGreedyDecoding.hpp"

#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <limits>

namespace norvox {
namespace {

// Appends `best` unless it is the blank or repeats the previous frame's token.
void collapse(int best, int blankId, int& previous, std::vector<int>& ids) {
    // The blank is remembered as the previous id too, which is what lets a token occur twice in a
    // row: 5, 5, blank, 5 yields 5, 5.
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
}

} // namespace

std::string ctcGreedyDecode(const CtcLogProbs& logProbs, const CtcVocabulary& vocabulary, int blankId) {
    // Best ids are indices from 0 up, so −1 can't pass for a repeat on the first frame.
    int previous = -1;
    std::vector<int> ids;
    for (const auto& frame : logProbs) {
        if (frame.empty()) continue;
        std::size_t best = 0;
        for (std::size_t v = 1; v < frame.size(); ++v) {
            if (frame[v] > frame[best]) best = v;
        }
        collapse(static_cast<int>(std::min<std::size_t>(best, std::numeric_limits<int>::max())), blankId, previous,
                 ids);
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            int blankId) {
    const auto& shape = logProbs.shape();
    if (shape.size() < 3 || logProbs.count() == 0) return {};
    const auto& strides = logProbs.strides();
    int previous = -1;
    std::vector<int> ids;
    for (std::int64_t t = 0; t < shape[1]; ++t) {
        // A NaN doesn't compare greater and is passed over; a frame with nothing above −infinity
        // yields id 0.
        double bestValue = -std::numeric_limits<double>::infinity();
        std::int64_t best = 0;
        for (std::int64_t v = 0; v < shape[2]; ++v) {
            const double value = logProbs.valueAtOffset(t * strides[1] + v * strides[2]);
            if (value > bestValue) {
                bestValue = value;
                best = v;
            }
        }
        collapse(static_cast<int>(std::min<std::int64_t>(best, std::numeric_limits<int>::max())), blankId, previous,
                 ids);
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string decodeCtcTokenIds(std::span<const int> ids, const CtcVocabulary& vocabulary) {
    std::string joined;
    // An id without an entry adds nothing to the text.
    for (int id : ids) {
        if (const auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
    }
    // Boundaries are replaced before trimming, so the blank made from a leading marker is removed
    // as well.
    return texttrimming::trimmingWhitespaces(texttrimming::replacingWordBoundaries(joined));
}

} // namespace norvox

/*
 * Walks a recording's mel features core by core, copying each core with its context into a
 * zero-filled buffer of fixed size.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3FeatureLoader.hpp"

#include <algorithm>

namespace norvox {

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq,
                                               std::int64_t featLength, std::int64_t featSeqLength)
    : lcMel_(config.chunkLeftContext * config.subsamplingFactor),
      rcMel_(config.chunkRightContext * config.subsamplingFactor), coreMel_(config.chunkLen * config.subsamplingFactor),
      melFeatures_(config.melFeatures), capacityMel_(config.chunkMelFrames()), featSeq_(std::move(featSeq)),
      featLength_(featLength), featSeqLength_(featSeqLength) {}

std::optional<Nemotron3FeatureChunk> Nemotron3FeatureLoader::next() {
    const auto s = startFeat_;
    // A core of no frames would never advance startFeat_, and the caller's loop would not end.
    if (s >= featLength_ || coreMel_ < 1) return std::nullopt;
    const auto c = std::min(featLength_, s + coreMel_);
    const auto l = std::min(s, lcMel_);
    const auto a = s - l;
    // Near the edges the context shrinks. With core 48, left 8, right 56 and 100 real frames, the
    // second chunk has s 48, c 96, l 8, a 40 and r 4, so its length is 60.
    const auto r = std::min(featLength_ - c, rcMel_);

    Nemotron3FeatureChunk chunk;
    chunk.features.assign(static_cast<std::size_t>(capacityMel_ * melFeatures_), 0.0f);
    const auto available = static_cast<std::int64_t>(featSeq_.size());
    const auto from = std::min(a * melFeatures_, available);
    const auto to = std::min({(c + r) * melFeatures_, available, from + capacityMel_ * melFeatures_});
    std::copy(featSeq_.begin() + from, featSeq_.begin() + std::max(from, to), chunk.features.begin());
    // The next core starts where this one ended; contexts overlap, cores do not.
    startFeat_ = c;
    chunk.length = std::max<std::int64_t>(std::min(c + r - a, featSeqLength_ - a), 0);
    chunk.leftOffset = l;
    chunk.rightOffset = r;
    return chunk;
}

} // namespace norvox

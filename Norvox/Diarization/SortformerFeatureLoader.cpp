/*
 * Computes the mel features of a whole recording in the constructor, then next() slides over them
 * one core at a time, copying each core with its context. Only startFeat_ and endFeat_ change
 * between calls.
 */
#include "Norvox/Diarization/SortformerFeatureLoader.hpp"

#include "Norvox/Diarization/SortformerMelOptions.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>

namespace norvox {

// The comma expression runs the geometry check before lc_, the first member, is computed.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc_((config.checkStreamingGeometry(), config.chunkLeftContext * config.subsamplingFactor)),
      rc_(config.chunkRightContext * config.subsamplingFactor), chunkLen_(config.coreFrames()) {
    // The mel front end the streaming models were trained with; fixed, not read from the config.
    AudioMelSpectrogram mel(sortformerMelOptions());
    melFeatures_ = mel.nMels();
    auto features = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    featSeq_ = std::move(features.mel);
    featLength_ = features.melLength;
    featSeqLength_ = features.numFrames;
    // With 200 frames, a right context of 56 and a core of 48, this gives 144 / 48 = 3.
    numChunks_ = chunkLen_ > 0 ? std::max<std::int64_t>(0, (featLength_ - rc_) / chunkLen_) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat_ = std::min(featLength_, startFeat_ + chunkLen_);
    if (startFeat_ >= endFeat_ || endFeat_ + rc_ > featLength_) return std::nullopt;
    Chunk chunk;
    chunk.leftOffset = std::min(lc_, startFeat_);
    chunk.rightOffset = rc_;
    const auto first = startFeat_ - chunk.leftOffset, end = endFeat_ + rc_;
    chunk.chunkFeatures.assign(featSeq_.begin() + first * melFeatures_, featSeq_.begin() + end * melFeatures_);
    // Frames beyond featSeqLength_ are copied but not counted as valid.
    chunk.chunkLength = std::max<std::int64_t>(0, std::min(end - first, featSeqLength_ - first));
    startFeat_ = endFeat_;
    return chunk;
}

} // namespace norvox

#pragma once

#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3FeatureChunk.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// The streaming side of the Nemotron 3 front end: takes 16 kHz audio in pieces of any size,
// computes each 10 ms mel frame as soon as its 512-sample span has arrived (its own
// pre-emphasis, centred analysis), keeps only the audio and mel frames later chunks can still
// need, and cuts chunks as soon as core and look-ahead are there, or at the end of the stream
// whatever is left. For the same audio its chunks equal Nemotron3FeatureLoader's over the
// whole-recording features. Owned by one diarizer; not safe for concurrent use.
class Nemotron3StreamingFrontend {
public:
    static constexpr float preemph = 0.97f;

    explicit Nemotron3StreamingFrontend(const Nemotron3Config& config);

    // The mel extractor settings of the diarizer: 512-point DFT, hop 160, symmetric Hann window
    // of 400, 128 bands, additive log floor 2^-24, with the given pre-emphasis.
    static AudioMelSpectrogram::Options melOptions(float preemphasis);

    void append(std::span<const float> samples);
    // Empties the buffers (keeping their storage) and sets every counter to 0.
    void reset();
    // Computes the pending mel frames, then cuts the next chunk, if one is complete (with
    // `final`: whatever core is left).
    std::optional<Nemotron3FeatureChunk> nextChunk(bool final);

    std::int64_t samplesReceived() const { return samplesReceived_; }
    std::int64_t melFramesComputed() const { return melFramesComputed_; }
    // Samples and mel frames held between calls.
    std::int64_t retainedSamples() const { return static_cast<std::int64_t>(audio_.size()); }
    std::int64_t retainedMelFrames() const;

private:
    void computeMel(bool final);

    Nemotron3Config config_;
    AudioMelSpectrogram mel_;
    std::vector<float> audio_; // stream samples from audioStart_
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    std::vector<float> melCache_; // frame-major mel frames from melCacheStart_
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0; // mel frame where the next chunk's core begins
};

} // namespace norvox

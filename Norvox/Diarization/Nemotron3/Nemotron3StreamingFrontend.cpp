/*
 * Turns a stream of samples into overlapping mel chunks. append only stores audio; nextChunk
 * computes the pending frames and cuts at most one chunk, so it is called repeatedly until it
 * returns nothing. Positions are counted from the start of the stream, and audioStart_ and
 * melCacheStart_ translate them into the trimmed buffers. Frames computed with final see zeros
 * past the end and are not recomputed, so reset comes before any new audio.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingFrontend.hpp"

#include <algorithm>

namespace norvox {
namespace {

constexpr std::int64_t hop = 160;
constexpr std::int64_t halfSpan = 256; // half the DFT length: a frame's span around its centre
constexpr std::int64_t window = 400;
constexpr std::int64_t fftSize = 512;

std::ptrdiff_t at(std::int64_t index) { return static_cast<std::ptrdiff_t>(index); }

} // namespace

// The extractor's own pre-emphasis is off because computeMel applies it, using the real previous
// sample across call boundaries.
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(const Nemotron3Config& config)
    : config_(config), mel_(melOptions(0.0f)) {}

AudioMelSpectrogram::Options Nemotron3StreamingFrontend::melOptions(float preemphasis) {
    AudioMelSpectrogram::Options options;
    options.sampleRate = static_cast<int>(Nemotron3Config::sampleRate);
    options.nMels = static_cast<int>(Nemotron3Config::melFeatures);
    options.nFFT = static_cast<int>(fftSize);
    options.hopLength = static_cast<int>(hop);
    options.winLength = static_cast<int>(window);
    options.preemph = preemphasis;
    options.padTo = 1;
    options.logFloor = 5.9604645e-08f;
    options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    options.windowPeriodic = false;
    return options;
}

void Nemotron3StreamingFrontend::append(std::span<const float> samples) {
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

void Nemotron3StreamingFrontend::reset() {
    audio_.clear();
    melCache_.clear();
    // The counters are positions into the two buffers, so they have to be cleared together with
    // them.
    audioStart_ = samplesReceived_ = melCacheStart_ = melFramesComputed_ = nextCoreMel_ = 0;
}

std::int64_t Nemotron3StreamingFrontend::retainedMelFrames() const {
    return static_cast<std::int64_t>(melCache_.size()) / config_.melFeatures;
}

void Nemotron3StreamingFrontend::computeMel(bool final) {
    const auto N = samplesReceived_;
    std::int64_t e = 0;
    // Before the end, a frame counts only once its whole span has arrived: N = 1000 gives 5
    // frames, the last spanning 384 to 896. At the end, zeros complete the spans and the same N
    // gives 7.
    if (final)
        e = N >= 1 ? (N + fftSize - window) / hop + 1 : 0;
    else
        e = N >= halfSpan ? (N - halfSpan) / hop + 1 : 0;
    const auto f = melFramesComputed_;
    if (f >= e) return;

    // The spans of frames f ... e - 1, zero where the stream has no sample (centred padding).
    const auto g = f * hop - halfSpan, h = (e - 1) * hop + halfSpan;
    std::vector<float> buffer(static_cast<std::size_t>(h - g), 0.0f);
    // For the first frames g is negative, so the buffer starts with zeros; sample 0 has no
    // predecessor and is taken as it is.
    for (auto k = std::max<std::int64_t>(g, 0); k < std::min(h, N); ++k) {
        const float x = audio_[static_cast<std::size_t>(k - audioStart_)];
        buffer[static_cast<std::size_t>(k - g)] =
            k == 0 ? x : x - preemph * audio_[static_cast<std::size_t>(k - 1 - audioStart_)];
    }
    const auto frames =
        mel_.computeFlatTransposed(buffer, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(e - f));
    melCache_.insert(melCache_.end(), frames.mel.begin(), frames.mel.begin() + at((e - f) * config_.melFeatures));
    melFramesComputed_ = e;

    // One sample before the next frame's span stays, for its pre-emphasis.
    const auto keepFrom = std::min(std::max<std::int64_t>(e * hop - halfSpan - 1, 0), N);
    if (keepFrom > audioStart_) {
        audio_.erase(audio_.begin(), audio_.begin() + at(keepFrom - audioStart_));
        audioStart_ = keepFrom;
    }
}

std::optional<Nemotron3FeatureChunk> Nemotron3StreamingFrontend::nextChunk(bool final) {
    computeMel(final);
    const auto M = melFramesComputed_, s = nextCoreMel_;
    const auto lcMel = config_.chunkLeftContext * config_.subsamplingFactor;
    const auto rcMel = config_.chunkRightContext * config_.subsamplingFactor;
    const auto coreMel = config_.chunkLen * config_.subsamplingFactor;
    // Without this, an empty core would never advance nextCoreMel_, and draining the stream would
    // not end.
    if (coreMel < 1) return std::nullopt;
    auto c = s + coreMel;
    if (!final && M < c + rcMel) return std::nullopt;
    if (final && s >= M) return std::nullopt;
    c = std::min(c, M);
    // Contexts shrink at the stream's edges. With a core of 48 and contexts of 8 frames, the first
    // chunk has l = 0 and 56 frames; a final one at s = 96 with M = 130 has c = 130, r = 0, l = 8
    // and 42 frames.
    const auto r = std::min(M - c, rcMel), l = std::min(s, lcMel);
    const auto a = s - l;
    const auto length = c + r - a;

    const auto B = config_.melFeatures;
    Nemotron3FeatureChunk chunk;
    // The chunk keeps its full size, with zeros after the valid frames.
    chunk.features.assign(static_cast<std::size_t>(config_.chunkMelFrames() * B), 0.0f);
    const auto from = melCache_.begin() + at((a - melCacheStart_) * B);
    std::copy(from, from + at(length * B), chunk.features.begin());
    chunk.length = length;
    chunk.leftOffset = l;
    chunk.rightOffset = r;

    // Advances by the core alone, so the right context is served again as part of the next core.
    nextCoreMel_ = c;
    // The next chunk reaches back at most lcMel frames from c. Early in the stream this is
    // negative and nothing is dropped.
    const auto keepFrom = c - lcMel;
    if (keepFrom > melCacheStart_) {
        melCache_.erase(melCache_.begin(), melCache_.begin() + at((keepFrom - melCacheStart_) * B));
        melCacheStart_ = keepFrom;
    }
    return chunk;
}

} // namespace norvox

/*
 * Audio passes through two queues on its way to the model. Samples gather in the audio queue until
 * whole chunks can be turned into normalised mel frames, and those gather in the mel queue until
 * one model chunk can be copied into the single reused input. The running mean, both queues, the
 * mask position and the recurrent state together describe a stream, so snapshot, rollback and
 * reset treat them as one set. Public operations take the lock, and the private feature step
 * relies on its caller holding it.
 */
#include "Norvox/Diarization/LSEEND/LSEENDFeatureProvider.hpp"

#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"
#include "Norvox/Foundation/Audio/AudioConverterError.hpp"
#include "Norvox/Foundation/Audio/AudioSampleRateRange.hpp"

#include <algorithm>

namespace norvox {
namespace {

constexpr float log10Scale = 0.4342945f; // 1 / ln 10

// Input below the floor is clamped to 1e-10, which keeps the logarithm finite for digital silence;
// after the base-10 scaling that floor reads -10.
AudioMelSpectrogram makeMelSpectrogram(const LSEENDMetadata& m) {
    AudioMelSpectrogram::Options options;
    options.sampleRate = static_cast<int>(m.sampleRate);
    options.nMels = static_cast<int>(m.nMels);
    options.nFFT = static_cast<int>(m.nFFT());
    options.hopLength = static_cast<int>(m.hopLength);
    options.winLength = static_cast<int>(m.winLength);
    options.preemph = 0;
    options.padTo = 1;
    options.logFloor = 1e-10f;
    options.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
    options.windowPeriodic = true;
    return AudioMelSpectrogram(options);
}

// The chunk covers as many hops as a mel chunk has frames: with subsampling 10, chunkSize 5 and
// hopLength 80 it is 4000 samples for 50 mel frames.
StreamingChunkQueue audioQueueOf(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.subsampling * m.chunkSize * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
}

StreamingChunkQueue melQueueOf(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

std::vector<float> decoderMaskOf(const LSEENDMetadata& m) {
    std::vector<float> mask(static_cast<std::size_t>(m.convDelay), 0.0f);
    mask.resize(static_cast<std::size_t>(m.convDelay + m.chunkSize), 1.0f);
    return mask;
}

void requireSize(std::int64_t given, std::int64_t expected) {
    if (given != expected) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(given) +
                                            " expected=" + std::to_string(expected));
    }
}

} // namespace

// Moving single fields out leaves the optional engaged, so each later test still sees the
// snapshot. The mask and the silence length come from the metadata, not the snapshot, so a
// snapshot must stem from a provider with equal metadata.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(metadata), melSpectrogram_(makeMelSpectrogram(metadata)),
      converter_(static_cast<double>(metadata.sampleRate)),
      input_(metadata, restoringFrom ? std::optional<LSEENDState>(std::move(restoringFrom->state)) : std::nullopt),
      melQueue_(restoringFrom ? std::move(restoringFrom->melQueue) : melQueueOf(metadata)),
      audioQueue_(restoringFrom ? std::move(restoringFrom->audioQueue) : audioQueueOf(metadata)),
      cmnMean_(restoringFrom ? std::move(restoringFrom->cmnMean)
                             : std::vector<float>(static_cast<std::size_t>(metadata.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0), decoderMask_(decoderMaskOf(metadata)),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2) {}

// Call with lock_ held; the mutex is not recursive, so locking here would deadlock. Does nothing
// until the audio queue has a whole chunk.
void LSEENDFeatureProvider::processAudioQueue() {
    auto audio = audioQueue_.popAllChunks();
    if (!audio) return;
    // The block already carries the context samples kept by the queue, so the transform must not
    // pad it again.
    auto features = melSpectrogram_.computeFlatTransposed(*audio, 0, AudioMelSpectrogram::PaddingMode::prePadded);
    const auto bands = cmnMean_.size();
    const auto frames = static_cast<std::size_t>(features.melLength);
    auto& mel = features.mel;
    mel.resize(frames * bands);
    for (std::size_t f = 0; f < frames; ++f) {
        // The count rises before the division, so the mean includes the current frame. For one
        // band with values -4 and then -2, the means are -4 and -3 and the outputs 0 and 1; the
        // first frame of a stream always becomes zero.
        ++cmnCount_;
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        float* frame = mel.data() + f * bands;
        for (std::size_t b = 0; b < bands; ++b) {
            frame[b] *= log10Scale;
            cmnMean_[b] += weight * (frame[b] - cmnMean_[b]);
            frame[b] -= cmnMean_[b];
        }
    }
    melQueue_.append(mel);
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard guard(lock_);
    // Without a rate the samples are taken to be at the model's rate already.
    if (!sourceSampleRate) {
        audioQueue_.append(samples);
    } else if (!samples.empty()) {
        const double target = converter_.targetFormat().sampleRate();
        if (*sourceSampleRate == target) {
            audioQueue_.append(samples);
        } else {
            if (!AudioSampleRateRange::contains(*sourceSampleRate))
                throw AudioConverterError::failedToCreateSourceFormat();
            audioQueue_.append(converter_.resampleWithAVAudio(samples, *sourceSampleRate, target));
        }
    }
    // Runs even when this call appended nothing, so an eager call also computes features for audio
    // queued earlier without them.
    if (eagerPreprocessing) processAudioQueue();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
    const auto samples = converter_.resampleAudioFile(path);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    processAudioQueue();
    // Counts samples after conversion, not those stored in the file.
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.append(0.0f, flushSampleCount_);
    const auto chunk = audioQueue_.chunkFloats();
    // Only samples beyond the context count towards a chunk. With 4000-sample chunks and 9500 such
    // samples the remainder is 1500, so 2500 zeros follow; the outer modulo turns a full chunk of
    // padding into none when the remainder is 0.
    const auto remainder = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    audioQueue_.append(0.0f, (chunk - remainder) % chunk);
    if (flush) processAudioQueue();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    processAudioQueue();
    if (!melQueue_.hasChunk()) return nullptr;
    // Sizes first, so a mismatch loses no chunk and leaves the mask window where it was.
    requireSize(metadata_.chunkSize, input_.decoderMask()->count());
    requireSize(melQueue_.paddedChunkFloats(), input_.melFeatures()->count());
    // hasChunk() was checked under this same lock, so the result is dereferenced without a test.
    const auto chunk = melQueue_.popNextChunk();
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The window slides over the mask and stops at its end. With convDelay 9 and chunkSize 5 the
    // mask has 14 entries: end runs 5, 10, 14 and stays there, and warm-up runs 5, 4, 0, which
    // adds up to the delay. The start cannot go negative, because the mask is at least one chunk
    // long.
    const auto end = std::min(maskCount, decoderMaskEnd_ + metadata_.chunkSize);
    decoderMaskEnd_ = end;
    const auto start = end - metadata_.chunkSize;
    const auto warmup = std::min(metadata_.chunkSize, maskCount - end);
    input_.loadInputs(*chunk,
                      std::span<const float>(decoderMask_)
                          .subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(metadata_.chunkSize)),
                      warmup);
    return &input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    // The state needs a deep copy because predictions write into its tensors in place and would
    // otherwise change the snapshot too.
    std::lock_guard guard(lock_);
    return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    // The loaded features and warm-up count are not restored; the next emitted chunk overwrites
    // them.
    if (!keepingState) input_.setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    // Zeroes the tensors in place, so the output bindings stay valid without binding again.
    input_.resetState();
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    // Audio still waiting for its features is not counted; emitNextChunk() may therefore deliver a
    // chunk after this returned 0.
    return melQueue_.readyChunks();
}

} // namespace norvox

/*
 * Turns PCM of one format into Float32 of another by pulling input on demand. convert() loops: it
 * uses up the current input buffer through convertBlock(), asks the input block for another when
 * that is done, and calls drain() once the input has ended. Channels are mapped before the rate is
 * changed, so the resampler works on output channels. current_, cursor_ and the resampler persist
 * between calls, which lets a conversion stop at a full output buffer and go on in the next one.
 */
#include "platform/audio/FormatConverter.hpp"

#include "platform/audio/AudioError.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::audio {
namespace {

// Frames decoded and mixed per step when the input cannot be read directly.
constexpr std::uint32_t mixBlockFrames = 4096;
// Frames handed to the resampler per call when the input is read in place: libsoxr works
// best on blocks of this order.
constexpr std::uint32_t directBlockFrames = 16384;
// Qualities below this select the fast, low-quality filter.
constexpr int lowQualityLimit = 32;

PlatformError conversionError(const std::string& description) {
    return audioError(AudioErrorCode::conversionFailed, description);
}

// `frames` samples of one channel, `stride` samples apart from `first`, as Float32.
template <typename T>
void gather(const std::byte* block, std::size_t first, std::size_t stride, std::uint32_t frames, float scale,
            float* destination) {
    const T* samples = reinterpret_cast<const T*>(block) + first;
    for (std::uint32_t i = 0; i < frames; ++i)
        destination[i] = static_cast<float>(samples[i * stride]) * scale;
}

// Frames [frame, frame + frames) of one channel of a PCM buffer of any kind, as Float32
// (integers scaled to [-1, 1)).
void decodeChannel(const PCMBuffer& buffer, std::uint32_t channel, std::uint32_t frame, std::uint32_t frames,
                   float* destination) {
    const bool interleaved = buffer.format().isInterleaved();
    const std::byte* block = buffer.blockData(interleaved ? 0 : channel);
    const std::size_t stride = buffer.stride();
    // For interleaved stereo with a stride of 2, channel 1 from frame 10 starts at sample 10 * 2 +
    // 1 = 21 and goes on with 23, 25 and so on.
    const std::size_t first = std::size_t{frame} * stride + (interleaved ? channel : 0);
    using Kind = AudioFormat::CommonFormat;
    switch (buffer.format().commonFormat()) {
    case Kind::float32: gather<float>(block, first, stride, frames, 1.0f, destination); break;
    case Kind::float64: gather<double>(block, first, stride, frames, 1.0f, destination); break;
    // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
    case Kind::int16: gather<std::int16_t>(block, first, stride, frames, 1.0f / 32768.0f, destination); break;
    case Kind::int32: gather<std::int32_t>(block, first, stride, frames, 1.0f / 2147483648.0f, destination); break;
    }
}

// The default quality 64 gives SOXR_HQ and 31 gives SOXR_LQ. Mastering matters only at 127; at 100
// it gives SOXR_HQ like the normal algorithm.
unsigned long soxrRecipe(FormatConverter::SampleRateConverterAlgorithm algorithm, int quality) {
    if (algorithm == FormatConverter::SampleRateConverterAlgorithm::mastering &&
        quality >= FormatConverter::maxQuality) {
        return SOXR_VHQ;
    }
    return quality < lowQualityLimit ? SOXR_LQ : SOXR_HQ;
}

} // namespace

void FormatConverter::SoxrDelete::operator()(soxr* resampler) const { soxr_delete(resampler); }

// Accepts 2 to 2, 6 to 1 or 1 to 6 channels, but answers null for 6 to 2. The rates play no part,
// as both are already known to be valid.
std::unique_ptr<FormatConverter> FormatConverter::make(const AudioFormat& from, const AudioFormat& to) {
    if (to.commonFormat() != AudioFormat::CommonFormat::float32) return nullptr;
    const bool mappable =
        from.channelCount() == to.channelCount() || to.channelCount() == 1 || from.channelCount() == 1;
    if (!mappable) return nullptr;
    return std::unique_ptr<FormatConverter>(new FormatConverter(from, to));
}

FormatConverter::FormatConverter(const AudioFormat& from, const AudioFormat& to)
    : input_(from), output_(to), mixed_(to.channelCount()) {}

FormatConverter::~FormatConverter() = default;

bool FormatConverter::readsInputDirectly() const {
    return input_.commonFormat() == AudioFormat::CommonFormat::float32 && !input_.isInterleaved() &&
           input_.channelCount() == output_.channelCount();
}

void FormatConverter::startResampler() {
    // The input side is always split, because convertBlock() passes one pointer per channel
    // whether it reads in place or from mixed_. Only the output layout follows the format.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, output_.isInterleaved() ? SOXR_FLOAT32_I : SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(soxrRecipe(algorithm_, quality_), 0);
    soxr_error_t failure = nullptr;
    resampler_.reset(soxr_create(input_.sampleRate(), output_.sampleRate(), output_.channelCount(), &failure, &io,
                                 &quality, nullptr));
    if (failure != nullptr || !resampler_) {
        resampler_.reset();
        throw conversionError(std::string("Cannot start the sample-rate converter: ") + soxr_strerror(failure));
    }
}

// Fills mixed_ with frames starting at cursor_ but leaves cursor_ alone. The caller advances it by
// what was really used, so frames left over are decoded again next time.
void FormatConverter::decodeAndMix(std::uint32_t frames) {
    const std::uint32_t inChannels = input_.channelCount();
    const std::uint32_t outChannels = output_.channelCount();
    for (auto& channel : mixed_)
        channel.resize(frames);
    if (outChannels == 1 && inChannels > 1) {
        // Mono mix: the channels added in order, times 1 / channel count.
        std::vector<float> scratch(frames);
        std::fill(mixed_[0].begin(), mixed_[0].end(), 0.0f);
        for (std::uint32_t c = 0; c < inChannels; ++c) {
            decodeChannel(*current_, c, cursor_, frames, scratch.data());
            for (std::uint32_t i = 0; i < frames; ++i)
                mixed_[0][i] += scratch[i];
        }
        // Scaling after the sum loses nothing, since Float32 can exceed 1 in between: 0.9 + 0.9 =
        // 1.8, times 1/2, is 0.9 again.
        const float scale = 1.0f / static_cast<float>(inChannels);
        for (float& sample : mixed_[0])
            sample *= scale;
        return;
    }
    for (std::uint32_t c = 0; c < outChannels; ++c) {
        decodeChannel(*current_, inChannels == 1 ? 0 : c, cursor_, frames, mixed_[c].data());
    }
}

std::vector<float*> FormatConverter::outputPointers(PCMBuffer& output, std::uint32_t written) const {
    float* const* channels = output.floatChannelData();
    // Interleaved output has a single pointer, moved on by whole frames: 100 stereo frames written
    // means an offset of 200 samples.
    if (output_.isInterleaved()) return {channels[0] + std::size_t{written} * output_.channelCount()};
    std::vector<float*> pointers(output_.channelCount());
    for (std::uint32_t c = 0; c < output_.channelCount(); ++c)
        pointers[c] = channels[c] + written;
    return pointers;
}

// The result can point into `destination`, so that vector must outlive the soxr call.
void* FormatConverter::soxrOutput(std::vector<float*>& destination) const {
    return output_.isInterleaved() ? static_cast<void*>(destination[0]) : static_cast<void*>(destination.data());
}

std::uint32_t FormatConverter::convertBlock(PCMBuffer& output, std::uint32_t written) {
    // At least 1, because convert() calls this only while the output has room.
    const std::uint32_t space = output.frameCapacity() - written;
    std::uint32_t frames = current_->frameLength() - cursor_;
    std::vector<const float*> source(output_.channelCount());
    if (readsInputDirectly()) {
        frames = std::min(frames, directBlockFrames);
        for (std::uint32_t c = 0; c < source.size(); ++c)
            source[c] = current_->floatChannelData()[c] + cursor_;
    } else {
        frames = std::min(frames, mixBlockFrames);
        decodeAndMix(frames);
        for (std::uint32_t c = 0; c < source.size(); ++c)
            source[c] = mixed_[c].data();
    }

    if (!resamples()) {
        // Without resampling one input frame makes one output frame, so the free space limits the
        // step. With 4096 frames decoded and room for 1000, cursor_ moves by 1000.
        frames = std::min(frames, space);
        auto destination = outputPointers(output, written);
        const bool interleaved = output_.isInterleaved();
        const std::size_t step = interleaved ? output_.channelCount() : 1;
        for (std::size_t c = 0; c < source.size(); ++c) {
            float* target = interleaved ? destination[0] + c : destination[c];
            for (std::uint32_t i = 0; i < frames; ++i)
                target[i * step] = source[c][i];
        }
        cursor_ += frames;
        return frames;
    }

    // Created at the first block that needs it, so settings made before then count and later ones
    // have no effect on this converter.
    if (!resampler_) startResampler();
    auto destination = outputPointers(output, written);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    soxr_error_t failure =
        soxr_process(resampler_.get(), source.data(), frames, &consumed, soxrOutput(destination), space, &produced);
    if (failure != nullptr) throw conversionError(std::string("Sample-rate conversion failed: ") + failure);
    // Without this check the loop in convert() would spin forever, as neither cursor_ nor the
    // written count would change.
    if (consumed == 0 && produced == 0) throw conversionError("The sample-rate converter made no progress");
    cursor_ += static_cast<std::uint32_t>(consumed);
    // May be 0 while the resampler is still filling its filter; convert() then simply feeds it
    // more.
    return static_cast<std::uint32_t>(produced);
}

std::uint32_t FormatConverter::drain(PCMBuffer& output, std::uint32_t written) {
    // No resampler means equal rates or no input frames at all, so nothing is held back.
    if (!resampler_) {
        finished_ = true;
        return 0;
    }
    auto destination = outputPointers(output, written);
    std::size_t produced = 0;
    // A null input tells soxr that no more samples will come, so it releases the tail still in its
    // filter.
    soxr_error_t failure = soxr_process(resampler_.get(), nullptr, 0, nullptr, soxrOutput(destination),
                                        output.frameCapacity() - written, &produced);
    if (failure != nullptr) throw conversionError(std::string("Sample-rate conversion failed: ") + failure);
    // Only an empty answer ends the stream. If the output fills up first, finished_ stays false
    // and the next convert() goes on draining.
    if (produced == 0) finished_ = true;
    return static_cast<std::uint32_t>(produced);
}

FormatConverter::OutputStatus FormatConverter::convert(PCMBuffer& output, std::optional<PlatformError>& error,
                                                       const InputBlock& input) {
    if (failed_) {
        error = conversionError("The converter failed earlier and cannot continue");
        return OutputStatus::error;
    }
    if (output.format() != output_) {
        error = conversionError("The output buffer format " + output.format().description() +
                                " is not the converter's output format " + output_.description());
        return OutputStatus::error;
    }
    // Reset first, so an error later in the call leaves a buffer that claims no frames, even if
    // some were already written.
    output.setFrameLength(0);
    std::uint32_t written = 0;
    bool ranDry = false;
    try {
        while (!finished_ && written < output.frameCapacity()) {
            if (current_ != nullptr && cursor_ < current_->frameLength()) {
                written += convertBlock(output, written);
            } else if (inputEnded_) {
                written += drain(output, written);
            } else {
                // The input frames that would fill the remaining space: 4800 frames at 48000 Hz
                // from 44100 Hz input ask for 4410. It is only a hint; the block may hand over
                // more or fewer. The clamp keeps the cast to 32 bits in range.
                const double needed =
                    std::ceil((output.frameCapacity() - written) * input_.sampleRate() / output_.sampleRate());
                const auto wanted = static_cast<std::uint32_t>(
                    std::clamp(needed, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
                // A block that returns without setting the status counts as having no data now.
                InputStatus status = InputStatus::noDataNow;
                const PCMBuffer* next = input(wanted, status);
                // Forgotten as soon as the block has been asked, since the block may now reuse or
                // free the previous buffer.
                current_ = nullptr;
                cursor_ = 0;
                if (status == InputStatus::endOfStream) {
                    inputEnded_ = true;
                } else if (status == InputStatus::noDataNow || next == nullptr || next->frameLength() == 0) {
                    if (status == InputStatus::haveData && next == nullptr) {
                        throw conversionError("The input block answered have-data without a buffer");
                    }
                    // Running dry ends this call, not the stream: the next convert() asks again.
                    // An empty buffer with haveData is treated the same way.
                    ranDry = true;
                    break;
                } else if (next->format() != input_) {
                    throw conversionError("The input buffer format " + next->format().description() +
                                          " is not the converter's input format " + input_.description());
                } else {
                    current_ = next;
                }
            }
        }
    } catch (const PlatformError& failure) {
        failed_ = true;
        current_ = nullptr;
        error = failure;
        return OutputStatus::error;
    }
    output.setFrameLength(written);
    // The last frames can arrive together with endOfStream, so the caller must still take the
    // output's frame length into account. Further calls give endOfStream with 0 frames and do not
    // ask for input.
    if (finished_) {
        current_ = nullptr;
        return OutputStatus::endOfStream;
    }
    // Frames made before the input ran dry are reported as haveData; inputRanDry means this call
    // produced none.
    return ranDry && written == 0 ? OutputStatus::inputRanDry : OutputStatus::haveData;
}

} // namespace platform::audio

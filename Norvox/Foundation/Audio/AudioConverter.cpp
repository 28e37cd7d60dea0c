/*
 * Brings audio from several kinds of input to mono float samples at a wanted rate. Files are read
 * in chunks, mixed to mono at their own rate and then resampled in one pass; arrays and sample
 * buffers are first wrapped in or copied to a PCM buffer. Resampling meets in convertBuffer, which
 * sends one or two channels through the platform converter and three or more through
 * linearResample. Input that already has the target rate or format takes a shortcut past the
 * converter in resample, resampleBuffer and the file path.
 */
#include "Norvox/Foundation/Audio/AudioConverter.hpp"

#include "Norvox/Foundation/Audio/AudioConverterError.hpp"
#include "Norvox/Foundation/Audio/AudioSampleRateRange.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "platform/audio/FormatConverter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvox {

using platform::audio::AudioFormat;
using platform::audio::FormatConverter;
using platform::audio::PCMBuffer;

namespace {

constexpr std::uint32_t drainFrames = 4096;
constexpr std::uint32_t minimumFileChunkFrames = 4096;
// Frame counts are held in 32 bits by the buffers, so larger counts are refused against this limit
// before they are cast down.
constexpr double maxFrameCount = std::numeric_limits<std::uint32_t>::max();
// The most frames a file's header may make the converter set aside before any is read; a longer
// file grows the array as its frames arrive, so a header that promises more than the data
// holds costs nothing.
constexpr std::int64_t maximumReservedFrames = std::int64_t{1} << 22;

// A source rate outside the accepted range has no usable format.
void requireSourceRate(double sampleRate) {
    if (!AudioSampleRateRange::contains(sampleRate)) throw AudioConverterError::failedToCreateSourceFormat();
}

AudioFormat monoFloat(double sampleRate) {
    auto format = AudioFormat::make(AudioFormat::CommonFormat::float32, sampleRate, 1, false);
    // Reached from the constructors, so an unusable target rate fails when the converter is built
    // and not at the first conversion.
    if (!format)
        throw std::invalid_argument("No audio format exists for a sample rate of " + describeDouble(sampleRate));
    return *format;
}

std::unique_ptr<PCMBuffer> makeBuffer(const AudioFormat& format, std::uint32_t capacity) {
    auto buffer = PCMBuffer::make(format, capacity);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    return buffer;
}

// Appends the first channel's valid frames (nothing when the buffer holds no float data).
void appendFirstChannel(const PCMBuffer& buffer, std::vector<float>& result) {
    const float* const* channels = buffer.floatChannelData();
    if (channels == nullptr) return;
    // Samples of one channel lie `stride` floats apart: with a stride of 2, frame 3 is at index 6.
    // Only a stride of 1 allows the block copy below.
    const std::size_t stride = buffer.stride();
    if (stride == 1) {
        result.insert(result.end(), channels[0], channels[0] + buffer.frameLength());
        return;
    }
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
        result.push_back(channels[0][i * stride]);
}

// Hands over `buffer` once, then answers end of stream. The converter calls it on the
// caller's thread, so the flag needs no lock.
FormatConverter::InputBlock oneShotInput(const PCMBuffer& buffer) {
    // The block holds a reference, so `buffer` must outlive it. The requested packet count is
    // ignored and the whole buffer is given at once; the flag lives inside the block, so the same
    // block has to be passed to each convert call of one conversion.
    return [&buffer, given = false](std::uint32_t, FormatConverter::InputStatus& status) mutable -> const PCMBuffer* {
        if (given) {
            status = FormatConverter::InputStatus::endOfStream;
            return nullptr;
        }
        given = true;
        status = FormatConverter::InputStatus::haveData;
        return &buffer;
    };
}

std::unique_ptr<FormatConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) {
    auto converter = FormatConverter::make(from, to);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    return converter;
}

// One convert call; a converter error becomes conversionFailed.
FormatConverter::OutputStatus convertOnce(FormatConverter& converter, PCMBuffer& output,
                                          const FormatConverter::InputBlock& input) {
    std::optional<platform::PlatformError> error;
    const auto status = converter.convert(output, error, input);
    if (status == FormatConverter::OutputStatus::error) {
        // The converter may report an error status without details; an empty pointer then stands
        // for an unknown cause.
        throw AudioConverterError::conversionFailed(error ? std::make_exception_ptr(*error) : nullptr);
    }
    return status;
}

} // namespace

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"), targetFormat_(monoFloat(sampleRate)), debug_(debug) {}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat ? *targetFormat : monoFloat(16000)), debug_(debug) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    // Rates are compared exactly, so even a tiny difference sends the buffer through conversion.
    return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() &&
           format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleBuffer(const PCMBuffer& buffer) const {
    // A buffer already in the target format is copied out as it is, without the source rate check
    // that convertBuffer makes.
    if (!isTargetFormat(buffer.format())) return convertBuffer(buffer, targetFormat_);
    std::vector<float> result;
    appendFirstChannel(buffer, result);
    return result;
}

std::vector<float> AudioConverter::convertBuffer(const PCMBuffer& buffer, const AudioFormat& format) const {
    requireSourceRate(buffer.format().sampleRate());
    // This branch comes before any converter is made: with three or more channels the result is
    // the mean of all channels, resampled by interpolation.
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

    auto converter = makeConverter(buffer.format(), format);
    converter->setSampleRateConverterAlgorithm(FormatConverter::SampleRateConverterAlgorithm::mastering);
    converter->setSampleRateConverterQuality(FormatConverter::maxQuality);

    const std::uint32_t frames = buffer.frameLength();
    // The expected output length, rounded up: 1000 frames from 44,100 Hz to 16,000 Hz give 362.8,
    // so 363 frames are set aside. It is worked out as a double so that the limit check comes
    // before the cast to 32 bits.
    const double capacity = std::ceil(format.sampleRate() / buffer.format().sampleRate() * frames);
    if (capacity > maxFrameCount) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result;
    result.reserve(static_cast<std::size_t>(capacity));
    auto output = makeBuffer(format, static_cast<std::uint32_t>(capacity));

    const auto input = oneShotInput(buffer);
    auto status = convertOnce(*converter, *output, input);
    appendFirstChannel(*output, result);
    // The first call can stop before the converter has given everything, because its output buffer
    // is only as large as the estimate. The remaining frames are fetched in small pieces until the
    // converter reports end of stream; leaving early would cut the tail of the audio.
    auto drain = makeBuffer(format, drainFrames);
    while (status != FormatConverter::OutputStatus::endOfStream) {
        status = convertOnce(*converter, *drain, input);
        appendFirstChannel(*drain, result);
    }

    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(frames) + " samples \u2192 " +
                      std::to_string(result.size()) +
                      " samples, ratio: " + describeDouble(static_cast<double>(result.size()) / frames));
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const PCMBuffer& buffer, const AudioFormat& format) const {
    const float* const* channels = buffer.floatChannelData();
    // Only float data can be mixed here; a buffer without it is refused, where appendFirstChannel
    // would quietly add nothing.
    if (channels == nullptr) throw AudioConverterError::failedToCreateBuffer();
    const std::uint32_t channelCount = buffer.format().channelCount();
    const std::size_t frames = buffer.frameLength();
    const bool interleaved = buffer.format().isInterleaved();

    std::vector<float> mono(frames);
    const float scale = 1.0f / static_cast<float>(channelCount);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channelCount; ++c) {
            // Interleaved data has all channels in one array, so channel 2 of frame 5 with 4
            // channels is at index 22; otherwise each channel has its own array.
            sum += interleaved ? channels[0][i * channelCount + c] : channels[c][i];
        }
        // Scaling by 1 / channelCount gives the mean, so the mix cannot grow louder than the
        // loudest channel.
        mono[i] = scale * sum;
    }
    const double inRate = buffer.format().sampleRate();
    const double outRate = format.sampleRate();
    if (inRate == outRate) return mono;

    // Input frames per output frame: 48,000 Hz to 16,000 Hz gives 3, so 10 input frames give 3
    // output frames, read at positions 0, 3 and 6.
    const double step = inRate / outRate;
    const auto outFrames = static_cast<std::size_t>(static_cast<double>(frames) / step);
    std::vector<float> out(outFrames, 0.0f);
    for (std::size_t i = 0; i < outFrames; ++i) {
        const double position = step * static_cast<double>(i);
        const auto k = static_cast<std::size_t>(position);
        // The fraction between input frames k and k + 1 weighs the two: at position 2.25 the
        // result is 0.75 of frame 2 plus 0.25 of frame 3.
        const auto t = static_cast<float>(position - static_cast<double>(k));
        if (k + 1 < frames) {
            out[i] = (1 - t) * mono[k] + mono[k + 1] * t;
        } else if (k < frames) {
            // The last input frame has no right neighbour, so its value is held. Doubling the rate
            // of 4 frames reads position 3.5 at the end, which gives frame 3 unchanged.
            out[i] = mono[k];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channelCount) + " channels \u2192 mono, " +
                      describeDouble(inRate) + "Hz \u2192 " + describeDouble(outRate) + "Hz");
    }
    return out;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    if (samples.empty()) return {};
    // Equal rates return a plain copy, before any check of the source rate or the sample count.
    if (sampleRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
    return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double destinationRate) const {
    auto source = AudioFormat::make(AudioFormat::CommonFormat::float32, sourceRate, 1, false);
    if (!source) throw AudioConverterError::failedToCreateSourceFormat();
    if (samples.size() > maxFrameCount) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = makeBuffer(*source, static_cast<std::uint32_t>(samples.size()));
    // The length is set as well as the capacity, since convertBuffer works from frameLength() and
    // not from the room set aside.
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    auto destination = AudioFormat::make(AudioFormat::CommonFormat::float32, destinationRate, 1, false);
    if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
    return convertBuffer(*buffer, *destination);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    platform::audio::AudioFile file(path);
    return resampleAudioFile(file);
}

std::vector<float> AudioConverter::resampleAudioFile(platform::audio::AudioFile& file) const {
    const AudioFormat& format = file.processingFormat();
    const double fileRate = format.sampleRate();
    requireSourceRate(fileRate);
    std::vector<float> collected;
    // The clamp also turns a negative length into 0. Its upper bound of 4,194,304 frames is about
    // 87 seconds at 48,000 Hz; longer audio is still read in full.
    collected.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(file.length(), 0, maximumReservedFrames)));

    // Chunks of one second, at least 4,096 frames: mixed to mono chunk by chunk.
    const auto chunkFrames =
        static_cast<std::uint32_t>(std::clamp(std::trunc(fileRate), double{minimumFileChunkFrames}, maxFrameCount));
    auto chunk = makeBuffer(format, chunkFrames);
    while (file.framePosition() < file.length()) {
        // The last chunk asks only for the frames that are left, which also keeps the count within
        // the chunk's capacity.
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::int64_t>(file.length() - file.framePosition(), chunkFrames));
        try {
            file.read(*chunk, frames);
        } catch (const platform::PlatformError&) {
            // A fault before any audio was collected is passed on to the caller, since there is
            // nothing to return in its place.
            if (collected.empty()) throw;
            break; // keep what was read before the fault
        }
        // A read that delivers nothing ends the loop; without this, a file whose position stops
        // short of its stated length would be read forever.
        if (chunk->frameLength() == 0) break;
        const auto mono = extractMonoFloat32(*chunk);
        collected.insert(collected.end(), mono.begin(), mono.end());
    }

    if (collected.empty()) return {};
    if (fileRate != targetFormat_.sampleRate()) {
        // Resampled once over the whole recording, not chunk by chunk, so the resampler meets no
        // artificial edges at the chunk borders.
        return resampleWithAVAudio(collected, fileRate, targetFormat_.sampleRate());
    }
    return collected;
}

std::vector<float> AudioConverter::extractMonoFloat32(const PCMBuffer& buffer) const {
    if (buffer.frameLength() == 0) return {};
    const AudioFormat& format = buffer.format();
    std::vector<float> result;
    // Data that is already mono float is copied directly; other layouts go through a converter
    // that changes the format but not the rate.
    if (format.channelCount() == 1 && format.commonFormat() == AudioFormat::CommonFormat::float32 &&
        !format.isInterleaved()) {
        appendFirstChannel(buffer, result);
        return result;
    }
    auto mono = AudioFormat::make(AudioFormat::CommonFormat::float32, format.sampleRate(), 1, false);
    if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
    auto converter = makeConverter(format, *mono);
    // With the rate unchanged, one input frame gives one output frame, so the input's capacity is
    // enough room and a single convert call is made without draining.
    auto output = makeBuffer(*mono, buffer.frameCapacity());
    convertOnce(*converter, *output, oneShotInput(buffer));
    appendFirstChannel(*output, result);
    return result;
}

std::unique_ptr<PCMBuffer>
AudioConverter::extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const {
    const auto* description = sampleBuffer.formatDescription();
    // The description object and the stream description inside it can each be absent, and the
    // second is dereferenced below.
    if (description == nullptr || !description->streamDescription)
        throw AudioConverterError::sampleBufferFormatMissing();
    auto format = AudioFormat::make(*description->streamDescription);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const std::int64_t frames = sampleBuffer.numSamples();
    if (frames < 0 || frames > static_cast<std::int64_t>(maxFrameCount))
        throw AudioConverterError::failedToCreateBuffer();
    auto buffer = makeBuffer(*format, static_cast<std::uint32_t>(frames));
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    // A sample buffer without samples gives an empty buffer in its format, and no copy is
    // attempted.
    if (frames > 0) {
        auto list = buffer->audioBufferList();
        const std::int32_t status = sampleBuffer.copyPCMData(0, frames, list);
        if (status != platform::audio::SampleBuffer::noErr) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const {
    // The extracted buffer is a temporary that lives until the whole expression ends, so the
    // reference held during conversion stays valid. Unlike resampleBuffer, this takes no shortcut
    // for data already in the target format.
    return convertBuffer(*extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

} // namespace norvox

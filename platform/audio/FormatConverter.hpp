#pragma once

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/core/PlatformError.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct soxr;

namespace platform::audio {

// Converts PCM from one format to another: sample kind, channel layout, channel count and
// rate. The output is Float32; channels are kept (same count), mixed down to mono (the mean of
// all channels) or spread from mono. Rate changes use libsoxr's band-limited resampler.
//
// Pull protocol: convert() fills an output buffer and asks an input block for input whenever
// it needs more. The block answers a buffer with haveData, or nothing with noDataNow (the call
// returns inputRanDry) or endOfStream (the converter then drains its filter and finally returns
// endOfStream). A buffer handed over must stay valid and unchanged until the block is asked
// again or convert() has returned endOfStream. The block is called on the caller's thread.
// One converter per conversion; not thread-safe.
class FormatConverter {
public:
    enum class InputStatus { haveData, noDataNow, endOfStream };
    enum class OutputStatus { haveData, inputRanDry, endOfStream, error };
    using InputBlock = std::function<const PCMBuffer*(std::uint32_t framesWanted, InputStatus& status)>;

    enum class SampleRateConverterAlgorithm { normal, mastering };
    static constexpr int minQuality = 0;
    static constexpr int maxQuality = 127;

    // None when the pair cannot be converted (output not Float32, or a channel mapping other
    // than same count, to mono or from mono).
    static std::unique_ptr<FormatConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~FormatConverter();
    FormatConverter(const FormatConverter&) = delete;
    FormatConverter& operator=(const FormatConverter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }
    const AudioFormat& outputFormat() const { return output_; }

    // Resampler settings; they take effect when the first conversion starts. The mastering
    // algorithm at maximum quality selects the highest-quality filter.
    void setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm algorithm) { algorithm_ = algorithm; }
    void setSampleRateConverterQuality(int quality) { quality_ = quality; }

    // Fills `output` (which must be in the output format) from frame 0 and sets its frame
    // length. On OutputStatus::error, `error` says why; the converter is then unusable.
    OutputStatus convert(PCMBuffer& output, std::optional<PlatformError>& error, const InputBlock& input);

private:
    struct SoxrDelete {
        void operator()(soxr* resampler) const;
    };
    FormatConverter(const AudioFormat& from, const AudioFormat& to);

    bool resamples() const { return input_.sampleRate() != output_.sampleRate(); }
    // Input that soxr or the copy can read as it is: Float32, not interleaved, no mixing.
    bool readsInputDirectly() const;
    void startResampler();
    // Converts from the current input buffer into output frames [written, capacity).
    // Returns the frames produced.
    std::uint32_t convertBlock(PCMBuffer& output, std::uint32_t written);
    std::uint32_t drain(PCMBuffer& output, std::uint32_t written);
    void decodeAndMix(std::uint32_t frames);
    std::vector<float*> outputPointers(PCMBuffer& output, std::uint32_t written) const;
    // soxr's output argument: the interleaved block, or the array of channel pointers.
    void* soxrOutput(std::vector<float*>& destination) const;

    AudioFormat input_;
    AudioFormat output_;
    SampleRateConverterAlgorithm algorithm_ = SampleRateConverterAlgorithm::normal;
    int quality_ = 64;
    std::unique_ptr<soxr, SoxrDelete> resampler_;
    const PCMBuffer* current_ = nullptr; // input being consumed
    std::uint32_t cursor_ = 0;           // next frame of current_
    bool inputEnded_ = false;
    bool finished_ = false;
    bool failed_ = false;
    std::vector<std::vector<float>> mixed_; // one block of input per output channel, as Float32
};

} // namespace platform::audio

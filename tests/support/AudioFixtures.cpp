/*
 * Makes tones, mono buffers and audio files from plain float samples, and measures the strongest
 * frequency of a signal. A tone from sine can be checked with peakFrequency after it has been
 * through a file or a converter. The functions share no state, and a failed allocation, open or
 * write is thrown, so a test does not go on with half a fixture.
 */
#include "tests/support/AudioFixtures.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace testsupport::audio {

std::vector<float> sine(double frequency, double sampleRate, std::size_t frames, float amplitude) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / sampleRate));
    }
    return samples;
}

std::unique_ptr<platform::audio::PCMBuffer> monoBuffer(std::span<const float> samples, double sampleRate) {
    using platform::audio::AudioFormat;
    const auto format = AudioFormat::make(AudioFormat::CommonFormat::float32, sampleRate, 1, false);
    if (!format) throw std::invalid_argument("no mono format at this rate");
    auto buffer = platform::audio::PCMBuffer::make(*format, static_cast<std::uint32_t>(samples.size()));
    if (!buffer) throw std::runtime_error("cannot allocate a buffer");
    // The format has one channel, so the whole span goes to channel 0.
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

void writeAudioFile(const std::filesystem::path& path, int sampleRate, const std::vector<std::vector<float>>& channels,
                    FileKind kind) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = static_cast<int>(channels.size());
    switch (kind) {
    case FileKind::wavFloat: info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT; break;
    case FileKind::wavPcm16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case FileKind::flacPcm16: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
    }
    // The deleter closes the file on the throwing path too. A failed open leaves no handle, so
    // sf_strerror(nullptr) is what reports its error.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_WRITE, &info), sf_close);
    if (!file) throw std::runtime_error(std::string("cannot write test audio: ") + sf_strerror(nullptr));
    const std::size_t frames = channels.empty() ? 0 : channels.front().size();
    const std::size_t width = channels.size();
    sf_count_t written = 0;
    if (kind == FileKind::wavFloat) {
        std::vector<float> interleaved(frames * width);
        // Sample i is channel i % width of frame i / width: in stereo, i = 5 is channel 1 of frame
        // 2. The first channel sets the frame count, so the others must be as long.
        for (std::size_t i = 0; i < frames * width; ++i)
            interleaved[i] = channels[i % width][i / width];
        written = sf_writef_float(file.get(), interleaved.data(), static_cast<sf_count_t>(frames));
    } else {
        // Written as integers so that readers, which divide by 32768, get multiples of 2^-15 back exactly.
        std::vector<short> interleaved(frames * width);
        for (std::size_t i = 0; i < frames * width; ++i) {
            const double scaled = std::lrint(double{channels[i % width][i / width]} * 32768.0);
            // 1.0 scales to 32768, which a short cannot hold, and becomes 32767; -1.0 fits exactly
            // as -32768.
            interleaved[i] = static_cast<short>(std::clamp(scaled, -32768.0, 32767.0));
        }
        written = sf_writef_short(file.get(), interleaved.data(), static_cast<sf_count_t>(frames));
    }
    if (written != static_cast<sf_count_t>(frames)) throw std::runtime_error("short write of test audio");
}

// Costs one pass over the samples per grid point: 799 passes at 16000 Hz with 10 Hz steps. stepHz
// must be above 0, or the loop does not advance.
double peakFrequency(const std::vector<float>& samples, double sampleRate, double stepHz) {
    double best = 0;
    double bestMagnitude = -1;
    for (double f = stepHz; f < sampleRate / 2; f += stepHz) {
        std::complex<double> sum = 0;
        const double w = -2 * std::numbers::pi * f / sampleRate;
        for (std::size_t n = 0; n < samples.size(); ++n)
            sum += double{samples[n]} * std::polar(1.0, w * n);
        // Strictly greater, so the lowest of equal peaks wins. The start at -1 lets the first
        // point in even for silence, which therefore gives stepHz; an empty grid gives 0.
        if (std::abs(sum) > bestMagnitude) {
            bestMagnitude = std::abs(sum);
            best = f;
        }
    }
    return best;
}

} // namespace testsupport::audio

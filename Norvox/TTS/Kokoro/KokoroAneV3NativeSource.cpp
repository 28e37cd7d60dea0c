/*
 * Computes a harmonic source waveform from F0 values and a short-time spectrum from a waveform,
 * using weights and bases loaded from JSON. The constructor checks all parameters once and joins
 * the two bases, and both calculations are const and keep their working buffers local. waveform
 * adds up weighted sine harmonics and squashes the sum with tanh; spectrum frames its input,
 * multiplies it by the joined basis and returns magnitudes followed by phases. Much of the
 * arithmetic is deliberately in single precision, so reordering it can change results.
 */
#include "Norvox/TTS/Kokoro/KokoroAneV3NativeSource.hpp"

#include "Norvox/TTS/Kokoro/KokoroAneV3Error.hpp"
#include "Norvox/TTS/Kokoro/SinglePrecision.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/accelerate/VectorOps.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace norvox {
namespace {

using platform::Json;

constexpr float sampleRate = 24000.0f;
constexpr float sineAmplitude = 0.1f;
// The comparison is strict, so an F0 of exactly 10 counts as unvoiced.
constexpr float voicedThreshold = 10.0f;
constexpr float voicedNoise = 0.003f;
constexpr float unvoicedNoise = 0.033333335f;
constexpr float noiseFactor = 0.01f;
constexpr float phaseFactor = 6.283185f; // as the models were trained with, just below 2π in float
constexpr float positionStep = 0.0033333334f;
constexpr float magnitudeFloor = 1e-14f;
// Half of the 20-sample frame, 10 samples, is added at each end of the waveform.
constexpr int edge = KokoroAneV3NativeSource::frameLength / 2;
constexpr std::size_t basisSize =
    static_cast<std::size_t>(KokoroAneV3NativeSource::bins) * KokoroAneV3NativeSource::frameLength;

// The numbers of a JSON array as floats; one beyond the float range becomes an infinity, which
// the finiteness check refuses.
std::vector<float> floats(const Json& array) {
    std::vector<float> values;
    values.reserve(array.size());
    for (const auto& number : array.get_ref<const Json::array_t&>()) {
        if (!number.is_number()) throw Json::type_error::create(302, "native source values must be numbers", &number);
        values.push_back(singlePrecision(number.get<double>()));
    }
    return values;
}

bool allFinite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

[[noreturn]] void refuse(const char* message) { throw KokoroAneV3Error::invalidInput(message); }

// The phase in radians at the end of each F0 value for harmonic h: the per-sample advance in
// cycles, summed 300 times in single precision, accumulated in double precision.
void framePhases(std::span<const float> f0, int h, std::vector<float>& phases) {
    double accumulated = 0;
    for (std::size_t j = 0; j < f0.size(); ++j) {
        const float ratio = (f0[j] * static_cast<float>(h)) / sampleRate;
        float sum = 0;
        // In floats, 300 additions followed by a division need not give back the starting ratio,
        // so replacing this loop by the ratio itself could shift the phases.
        for (int copy = 0; copy < KokoroAneV3NativeSource::samplesPerValue; ++copy)
            sum += ratio;
        accumulated += static_cast<double>(sum / static_cast<float>(KokoroAneV3NativeSource::samplesPerValue));
        // With F0 240 and h 1 the advance is 240 / 24000 = 0.01 cycles per sample, so the first
        // phase is about 0.01 * 6.283185 * 300 = 18.85 radians. Only this copy is narrowed to
        // float; the running total stays double, so the narrowing error does not build up.
        phases[j] = (static_cast<float>(accumulated) * phaseFactor) *
                    static_cast<float>(KokoroAneV3NativeSource::samplesPerValue);
    }
}

// Each sample's phase, interpolated linearly between the frame phases at half-sample centres.
void samplePhases(std::span<const float> frame, std::vector<float>& phases) {
    // The frame must not be empty, or the size minus one would wrap; waveform refuses empty input
    // before calling.
    const auto last = static_cast<float>(frame.size() - 1);
    for (std::size_t k = 0; k < phases.size(); ++k) {
        // Sample 0 lands at about -0.498 and is clamped to 0, as are the samples up to 149. Sample
        // 300 lands at about 0.502, just past halfway between values 0 and 1.
        float position = (static_cast<float>(k) + 0.5f) * positionStep - 0.5f;
        // Clamping has to come before the cast below, because converting a float of -1 or less to
        // an unsigned type is undefined and the fraction would otherwise turn negative.
        position = std::max(std::min(position, last), 0.0f);
        const auto i0 = static_cast<std::size_t>(position);
        // At the last value both indices are the same, which keeps the read inside the frame.
        const auto i1 = std::min(i0 + 1, frame.size() - 1);
        const float fraction = position - static_cast<float>(i0);
        phases[k] = (1 - fraction) * frame[i0] + fraction * frame[i1];
    }
}

} // namespace

KokoroAneV3NativeSource::Parameters KokoroAneV3NativeSource::Parameters::fromJson(std::string_view json) {
    const auto object = Json::parse(json);
    Parameters parameters;
    parameters.linearWeights = floats(object.at("linear_weights"));
    const auto& bias = object.at("linear_bias");
    if (!bias.is_number()) throw Json::type_error::create(302, "linear_bias must be a number", &bias);
    parameters.linearBias = singlePrecision(bias.get<double>());
    parameters.realBasis = floats(object.at("real_basis"));
    parameters.imagBasis = floats(object.at("imag_basis"));
    return parameters;
}

// The reference is taken to the member, since the argument has already been moved from. An
// instance exists only if the sizes fit and every number is finite, and the calculations index the
// tables relying on that.
KokoroAneV3NativeSource::KokoroAneV3NativeSource(Parameters parameters) : parameters_(std::move(parameters)) {
    const auto& p = parameters_;
    if (p.linearWeights.size() != harmonics || p.realBasis.size() != basisSize || p.imagBasis.size() != basisSize ||
        !std::isfinite(p.linearBias) || !allFinite(p.linearWeights) || !allFinite(p.realBasis) ||
        !allFinite(p.imagBasis)) {
        refuse("Invalid native source parameters");
    }
    basis_ = p.realBasis;
    // Real rows first, then imaginary rows: one 22 × 20 matrix, so a single product gives both
    // parts.
    basis_.insert(basis_.end(), p.imagBasis.begin(), p.imagBasis.end());
}

KokoroAneV3NativeSource KokoroAneV3NativeSource::load(platform::files::FileSystem& files,
                                                      const std::filesystem::path& path) {
    return KokoroAneV3NativeSource(Parameters::fromJson(platform::files::readText(files, path)));
}

std::vector<float> KokoroAneV3NativeSource::waveform(std::span<const float> f0) const {
    if (f0.empty() || f0.size() > static_cast<std::size_t>(maximumValues) || !allFinite(f0))
        refuse("Expected 1...4000 finite F0 frames");
    const auto length = f0.size() * samplesPerValue;
    // The bias is the starting value of each sample, and every harmonic then adds its weighted
    // share.
    std::vector<float> out(length, parameters_.linearBias);
    std::vector<float> frame(f0.size());
    std::vector<float> phase(length);
    std::vector<float> sine(length);
    for (int h = 1; h <= harmonics; ++h) {
        framePhases(f0, h, frame);
        samplePhases(frame, phase);
        platform::accelerate::sin(phase, sine);
        const float weight = parameters_.linearWeights[static_cast<std::size_t>(h - 1)];
        for (std::size_t l = 0; l < f0.size(); ++l) {
            const float voiced = f0[l] > voicedThreshold ? 1.0f : 0.0f;
            // Constant across the 300 samples of an F0 value, so equal input gives equal output:
            // about 0.00003 when voiced and 0.00033 when unvoiced, where the sine term drops out.
            const float noise = (voiced * voicedNoise + (1 - voiced) * unvoicedNoise) * noiseFactor;
            for (auto k = l * samplesPerValue; k < (l + 1) * samplesPerValue; ++k)
                out[k] = out[k] + weight * (noise + voiced * (sine[k] * sineAmplitude));
        }
    }
    // Applied once, after all harmonics are summed; tanh is not linear, so it cannot move into the
    // loop.
    platform::accelerate::tanh(out, out);
    return out;
}

std::vector<float> KokoroAneV3NativeSource::spectrum(std::span<const float> waveform) const {
    if (waveform.empty() || !allFinite(waveform)) refuse("Expected finite nonempty waveform");
    const auto samples = waveform.size();
    // Edge repetition of 10 samples at each end.
    std::vector<float> extended(samples + std::size_t{2} * edge, waveform.back());
    std::fill_n(extended.begin(), edge, waveform.front());
    std::copy(waveform.begin(), waveform.end(), extended.begin() + edge);

    // The last frame starts at hop * (samples / hop), which is at most samples, and the extended
    // signal is 20 longer, so reading 20 taps stays in bounds.
    const auto frames = samples / hop + 1;
    std::vector<float> framed(frameLength * frames); // 20 rows (taps) × F columns (frames)
    for (std::size_t j = 0; j < static_cast<std::size_t>(frameLength); ++j) {
        for (std::size_t t = 0; t < frames; ++t)
            framed[j * frames + t] = extended[hop * t + j];
    }
    const auto columns = static_cast<int>(frames);
    std::vector<float> product(std::size_t{2} * bins * frames); // 22 × F
    platform::accelerate::gemm({.m = 2 * bins,
                                .n = columns,
                                .k = frameLength,
                                .a = basis_.data(),
                                .lda = frameLength,
                                .b = framed.data(),
                                .ldb = columns,
                                .c = product.data(),
                                .ldc = columns});

    // The product's first 11 rows are the real parts and the other 11 the imaginary ones. The
    // imaginary half is copied because two of its rows are overwritten, while the real half is
    // only viewed.
    const auto half = static_cast<std::size_t>(bins) * frames;
    const std::span<const float> real(product.data(), half);
    std::vector<float> imaginary(product.begin() + static_cast<std::ptrdiff_t>(half), product.end());
    // Bins 0 and 10 have no imaginary part.
    std::fill_n(imaginary.begin(), frames, 0.0f);
    std::fill_n(imaginary.begin() + static_cast<std::ptrdiff_t>((bins - 1) * frames), frames, 0.0f);

    std::vector<float> out(2 * half);
    // The floor is added to the squared magnitude, so a silent bin ends up at about 1e-7 after the
    // root instead of 0.
    for (std::size_t i = 0; i < half; ++i)
        out[i] = real[i] * real[i] + imaginary[i] * imaginary[i] + magnitudeFloor;
    const std::span<float> magnitudes(out.data(), half);
    platform::accelerate::sqrt(magnitudes, magnitudes);
    // Phases fill the second half in the same bin-by-frame layout. With their imaginary part set
    // to zero, bins 0 and 10 get a phase of 0 or about π by the sign of the real part, instead of
    // one swayed by rounding residue.
    platform::accelerate::atan2(imaginary, real, std::span<float>(out.data() + half, half));
    return out;
}

} // namespace norvox

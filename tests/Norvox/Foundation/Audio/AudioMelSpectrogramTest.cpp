/*
 * Checks the log-mel spectrogram against separate double-precision arithmetic and pins its edge
 * behaviour. Seeded noisy audio goes both through the class and through a naive DFT that borrows
 * the class's own filterbank, so the filterbank is compared on its own with the Slaney formulas.
 * The centre-padded path is compared through reference(), which pads and pre-emphasises before
 * calling referenceFrames(); the unpadded compute() path calls referenceFrames() directly with
 * offset 0. The expected frame counts rest on the default options, so changing a default shifts
 * many numbers here.
 */
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using norvox::AudioMelSpectrogram;
using Options = AudioMelSpectrogram::Options;
using Padding = AudioMelSpectrogram::PaddingMode;

namespace {

constexpr float floorLog = -16.635532f; // ln(2^-24)

// The fixed seed makes repeated calls return the same samples, so separate results can be compared
// exactly. The sine advances 0.2 radians per sample, about 509 Hz at 16 kHz, and the noise spreads
// energy over the other bands.
std::vector<float> noisyTone(std::size_t n, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.3f * std::sin(0.2f * i) + noise(random);
    return x;
}

// Log-mel frames in double precision with a naive DFT: result[i][m]. Frame i holds
// y[i·hop + offset + j] × w[j] at position offset + j.
std::vector<std::vector<double>> referenceFrames(const AudioMelSpectrogram& mel, const Options& options,
                                                 const std::vector<double>& y, std::int64_t frames, int offset) {
    const int nFFT = options.nFFT, win = options.winLength, hop = options.hopLength;
    const int bins = nFFT / 2 + 1;
    // One period is enough, because cosine and sine repeat after nFFT steps and are read at (k·t)
    // mod nFFT. With nFFT 512, k = 3 and t = 200, the product 600 reads entry 88.
    std::vector<double> cosTable(nFFT), sinTable(nFFT);
    for (int i = 0; i < nFFT; ++i) {
        cosTable[i] = std::cos(2 * std::numbers::pi * i / nFFT);
        sinTable[i] = std::sin(2 * std::numbers::pi * i / nFFT);
    }
    std::vector<std::vector<double>> out;
    for (std::int64_t i = 0; i < frames; ++i) {
        // Positions outside the window or past the end of y keep this zero, so a late frame is
        // zero-filled instead of reading beyond the signal.
        std::vector<double> frame(nFFT, 0.0);
        for (int j = 0; j < win && i * hop + offset + j < static_cast<std::int64_t>(y.size()); ++j) {
            // Dividing by win - 1 gives the symmetric Hann window, zero at both ends. The formula
            // needs win above 1.
            const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (win - 1)));
            frame[offset + j] = y[i * hop + offset + j] * w;
        }
        std::vector<double> power(bins);
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int t = 0; t < nFFT; ++t) {
                re += frame[t] * cosTable[(k * t) % nFFT];
                im -= frame[t] * sinTable[(k * t) % nFFT];
            }
            // Power ignores phase, so the offset matters through which samples the window covers,
            // not through where they stand in the frame.
            power[k] = re * re + im * im;
        }
        std::vector<double> logs;
        for (const auto& row : mel.getFilterbank()) {
            double energy = 0;
            for (int k = 0; k < bins; ++k)
                energy += row[k] * power[k];
            // Additive mode lifts small energies slightly, while clamped mode leaves energies
            // above the floor untouched. For zero energy both give log(logFloor).
            logs.push_back(options.logFloorMode == AudioMelSpectrogram::LogFloorMode::additive
                               ? std::log(energy + options.logFloor)
                               : std::log(std::max(energy, double{options.logFloor})));
        }
        out.push_back(logs);
    }
    return out;
}

// The centre-padded, pre-emphasised form.
std::vector<std::vector<double>> reference(const AudioMelSpectrogram& mel, const Options& options,
                                           const std::vector<float>& x, double last) {
    const auto n = static_cast<std::int64_t>(x.size());
    const std::int64_t left = options.nFFT / 2;
    // The zeros surround samples that are already filtered: the first zero after the signal does
    // not become -preemph × x[n - 1].
    std::vector<double> y(n + 2 * left, 0.0);
    for (std::int64_t t = 0; t < n; ++t)
        y[left + t] = x[t] - options.preemph * (t == 0 ? last : double{x[t - 1]});
    // With 1600 samples, nFFT 512, window 400 and hop 160 this is (1600 + 512 - 400) / 160 + 1 =
    // 11 frames, and the centred window starts at offset 56.
    const std::int64_t frames = (n + 2 * left - options.winLength) / options.hopLength + 1;
    return referenceFrames(mel, options, y, frames, (options.nFFT - options.winLength) / 2);
}

} // namespace

TEST(AudioMelSpectrogramTest, HannWindows) {
    const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
    ASSERT_EQ(symmetric.size(), 400u);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-7f);
    // The periodic form divides by 400, so index 200 lands exactly on the peak. The symmetric form
    // divides by 399 and is back at zero at index 399.
    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_NEAR(periodic[200], 1.0f, 1e-7f);
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, false).empty());
    // A single sample would make the symmetric formula compute 0 / 0, so length 1 is a case of its
    // own.
    EXPECT_EQ(AudioMelSpectrogram::createHannWindow(1, false), std::vector<float>{1.0f});
    EXPECT_EQ(AudioMelSpectrogram().getHannWindow(), symmetric);
}

TEST(AudioMelSpectrogramTest, FilterbankMatchesTheSlaneyScaleInDoublePrecision) {
    const auto bank = AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
    ASSERT_EQ(bank.size(), 128u);
    // The scale is linear up to 1000 Hz, which is mel 15, and logarithmic above it. 8000 Hz
    // becomes about 45.245.
    auto hzToMel = [](double hz) {
        return hz >= 1000 ? 15 + std::log(hz / 1000) / (std::log(6.4) / 27) : hz * 3 / 200;
    };
    auto melToHz = [](double mel) {
        return mel >= 15 ? 1000 * std::exp((mel - 15) * std::log(6.4) / 27) : mel * 200 / 3;
    };
    const double melMax = hzToMel(8000);
    for (int m = 0; m < 128; ++m) {
        ASSERT_EQ(bank[m].size(), 257u);
        // The 128 triangles share 130 equally spaced mel edges, so neighbours overlap. Band 0
        // spans about 0 to 46.8 Hz around 23.4 Hz; with bins 31.25 Hz apart, just bin 1 falls
        // inside, at about 0.66 of the peak.
        const double left = melToHz(melMax * m / 129), centre = melToHz(melMax * (m + 1) / 129),
                     right = melToHz(melMax * (m + 2) / 129);
        float peak = 0;
        for (int k = 0; k < 257; ++k) {
            const double f = 16000.0 * k / 512;
            const double expected =
                std::max(0.0, std::min((f - left) / (centre - left), (right - f) / (right - centre))) * 2 /
                (right - left);
            // The tolerance follows the triangle's height, since wide high bands have much smaller
            // weights and a fixed limit would be too loose for them.
            EXPECT_NEAR(bank[m][k], expected, 1e-4 * 2 / (right - left)) << "m=" << m << " k=" << k;
            peak = std::max(peak, bank[m][k]);
        }
        EXPECT_LE(peak, 2 / (right - left) * (1 + 1e-4));
    }
}

TEST(AudioMelSpectrogramTest, FrameCountsPaddingAndEmptyInputs) {
    AudioMelSpectrogram plain;
    AudioMelSpectrogram padded(Options{.padTo = 8});
    const auto second = noisyTone(16000);

    // 101 real frames are rounded up to 104 by padTo 8. Filler frames hold 0, not the log floor,
    // and melLength tells where they begin.
    auto transposed = padded.computeFlatTransposed(second, 0);
    EXPECT_EQ(transposed.melLength, 101);
    EXPECT_EQ(transposed.numFrames, 104);
    ASSERT_EQ(transposed.mel.size(), 104u * 128);
    for (std::size_t i = 101 * 128; i < transposed.mel.size(); ++i)
        ASSERT_EQ(transposed.mel[i], 0.0f);

    // Here values are stored band by band, and the stride of 104 includes the filler frames.
    auto flat = padded.computeFlat(second, 0);
    EXPECT_EQ(flat.melLength, 101);
    EXPECT_EQ(flat.numFrames, 104);
    for (int m = 0; m < 128; ++m) {
        for (int i = 0; i < 104; ++i) {
            const float expected = i < 101 ? transposed.mel[i * 128 + m] : 0.0f;
            ASSERT_EQ(flat.mel[m * 104 + i], expected) << m << "," << i;
        }
    }

    // Unlike padTo, a requested length counts as valid frames. Frame 119 starts more than 19,000
    // samples in, past the 16,000 given, so it holds the log floor and not zero.
    auto longer = plain.computeFlatTransposed(second, 0, Padding::center, 120);
    EXPECT_EQ(longer.melLength, 120);
    EXPECT_EQ(longer.numFrames, 120);
    for (int m = 0; m < 128; ++m)
        EXPECT_FLOAT_EQ(longer.mel[119 * 128 + m], floorLog);

    EXPECT_EQ(plain.computeFlatTransposed(std::vector<float>(512, 0.1f), 0, Padding::prePadded).melLength, 1);
    // Without any frame the flat forms still return one frame of zeros, with melLength 0. For
    // pre-padded input the border is sharp: 352 samples, 160 short of 512, give no frame and 353
    // give one.
    for (const auto& result : {plain.computeFlatTransposed(std::vector<float>(352, 0.1f), 0, Padding::prePadded),
                               plain.computeFlatTransposed({}, 0), plain.computeFlat({}, 0),
                               plain.computeFlatTransposed(second, 0, Padding::center, 0)}) {
        EXPECT_EQ(result.melLength, 0);
        EXPECT_EQ(result.numFrames, 1);
        EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
    }
    EXPECT_EQ(plain.computeFlatTransposed(std::vector<float>(353, 0.1f), 0, Padding::prePadded).melLength, 1);

    // compute() behaves differently: 300 samples, less than one 400-sample window, still give a
    // frame, but empty input gives an empty mel without a placeholder.
    const auto shortCompute = plain.compute(std::vector<float>(300, 0.1f));
    EXPECT_EQ(shortCompute.melLength, 1);
    ASSERT_EQ(shortCompute.mel.size(), 1u);
    EXPECT_EQ(shortCompute.mel[0].size(), 128u);
    EXPECT_EQ(shortCompute.mel[0][0].size(), 1u);
    EXPECT_TRUE(plain.compute({}).mel.empty());
}

TEST(AudioMelSpectrogramTest, MatchesANaiveDoublePrecisionReference) {
    const auto x = noisyTone(1600);
    // The variants cover both floor modes, no pre-emphasis, another band count, and an FFT size
    // that is not a power of two with its window centred at offset 40.
    const Options configurations[] = {
        Options{},
        Options{.nMels = 80, .preemph = 0, .logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped},
        Options{.nFFT = 400, .hopLength = 100, .winLength = 320},
    };
    for (const auto& options : configurations) {
        AudioMelSpectrogram mel(options);
        const auto expected = reference(mel, options, x, 0.25);
        const auto got = mel.computeFlatTransposed(x, 0.25);
        ASSERT_EQ(got.melLength, static_cast<int>(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            for (int m = 0; m < options.nMels; ++m) {
                ASSERT_NEAR(got.mel[i * options.nMels + m], expected[i][m], 1e-4)
                    << "nFFT=" << options.nFFT << " frame " << i << " band " << m;
            }
        }
    }
}

TEST(AudioMelSpectrogramTest, ComputeUsesUnpaddedFramesWithoutPreemphasis) {
    AudioMelSpectrogram mel;
    // White noise: without pre-emphasis a strong tone would leave the far bands at the level
    // of single-precision rounding.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> x(2000);
    for (float& sample : x)
        sample = noise(random);
    const auto result = mel.compute(x);
    const std::int64_t frames = (2000 - 400) / 160 + 1;
    ASSERT_EQ(result.melLength, frames);
    const auto expected = referenceFrames(mel, Options{}, std::vector<double>(x.begin(), x.end()), frames, 0);
    ASSERT_EQ(result.mel.size(), 1u);
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int m = 0; m < 128; ++m)
            ASSERT_NEAR(result.mel[0][m][i], expected[i][m], 1e-4) << i << "," << m;
    }
}

TEST(AudioMelSpectrogramTest, PreemphasisCarriesThePreviousSample) {
    AudioMelSpectrogram mel;
    const auto x = noisyTone(3200);
    const auto fromZero = mel.computeFlatTransposed(x, 0);
    const auto fromOther = mel.computeFlatTransposed(x, 0.9f);
    // After padding, sample 0 stands at position 256 and frame i's window covers 160i + 56 to 160i
    // + 455. Frames 0 and 1 therefore see the carried sample, while frame 2 starts at 376; the
    // equality check begins at frame 3.
    bool firstDiffers = false;
    for (int m = 0; m < 128; ++m)
        firstDiffers |= fromZero.mel[m] != fromOther.mel[m];
    EXPECT_TRUE(firstDiffers);
    // Frames whose window no longer reaches the first sample are the same.
    for (std::size_t i = 3 * 128; i < fromZero.mel.size(); ++i)
        ASSERT_EQ(fromZero.mel[i], fromOther.mel[i]);
}

TEST(AudioMelSpectrogramTest, WithoutADftSetupEveryBandHoldsTheFloor) {
    // The injected factory returns null, so no transform can run. Results must keep their shape
    // and read as silence instead of crashing.
    AudioMelSpectrogram mel(Options{}, [](std::size_t) { return std::unique_ptr<platform::dsp::DftSetup>(); });
    EXPECT_FALSE(mel.hasDftSetup());
    const auto x = noisyTone(1600);
    for (float value : mel.computeFlatTransposed(x, 0).mel)
        ASSERT_FLOAT_EQ(value, floorLog);
    const auto unpadded = mel.compute(x);
    for (float value : unpadded.mel[0][5])
        ASSERT_FLOAT_EQ(value, floorLog);
    EXPECT_TRUE(AudioMelSpectrogram().hasDftSetup());
}

TEST(AudioMelSpectrogramTest, ConfigurationsThatDescribeNoSpectrogramAreRefused) {
    // The case with nFFT 0 also sets winLength to 0, so that it is not refused merely for a window
    // longer than the FFT.
    const Options bad[] = {Options{.hopLength = 0}, Options{.winLength = 513}, Options{.nFFT = 0, .winLength = 0},
                           Options{.nMels = 0},     Options{.sampleRate = 0},  Options{.winLength = -1}};
    for (const auto& options : bad)
        EXPECT_THROW(AudioMelSpectrogram{options}, std::invalid_argument);
    // A negative padTo is accepted and adds no frames.
    EXPECT_EQ(AudioMelSpectrogram(Options{.padTo = -3}).computeFlat(noisyTone(1600), 0).numFrames, 11);
}

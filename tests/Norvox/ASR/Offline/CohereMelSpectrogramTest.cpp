/*
 * Checks the mel features computed for the Cohere speech model, along with that model's language
 * codes and prompts. `compute` turns samples into one row per mel band and a count of valid
 * frames, and `padOrTruncate` takes both to fit the matrix to the encoder's fixed length. The
 * tests cover frame counts, window placement and normalisation, and one compares a frame with an
 * independent double-precision calculation. Settings that cannot work have to be refused on
 * construction.
 */
#include "Norvox/ASR/Offline/CohereMelSpectrogram.hpp"
#include "Norvox/ASR/Offline/CohereAsrConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace norvox {
namespace {

using Mel = CohereMelSpectrogram;

Mel::Config modelConfig(int winLength = 400) {
    // The values are assigned by position, so their order has to follow the fields of Config. The
    // window length is left open because tests need it shorter than the transform, equal to it,
    // and too short to use.
    return {16000, winLength, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-08f, 1e-5f};
}

std::vector<float> tone(std::size_t count, double frequency = 440) {
    std::vector<float> samples(count);
    // The angle is computed in double and only the result is narrowed, so the phase stays accurate
    // even for the longest input of 560000 samples.
    for (std::size_t i = 0; i < count; ++i)
        samples[i] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 16000));
    return samples;
}

TEST(CohereConfigTest, LanguagesAndPrompts) {
    EXPECT_EQ(cohereLanguageFromRawValue("EN"), std::nullopt);
    EXPECT_EQ(cohereLanguageFromRawValue(""), std::nullopt);
    EXPECT_EQ(cohereLanguageFromRawValue("el"), CohereAsrConfig::Language::greek);
    auto first = promptSequence(CohereAsrConfig::Language::korean);
    const auto second = promptSequence(CohereAsrConfig::Language::korean);
    EXPECT_EQ(first, (std::vector<std::int32_t>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
    // Changing one returned prompt must not affect another, so callers are free to edit the
    // sequence they receive.
    first[0] = 0;
    EXPECT_EQ(second[0], 13764);
    EXPECT_EQ(CohereAsrConfig::allLanguages.size(), 14u);
    EXPECT_EQ(CohereAsrConfig::maxSamples, CohereAsrConfig::sampleRate * CohereAsrConfig::maxAudioSeconds);
}

TEST(CohereMelSpectrogramTest, FramesAndValidFrames) {
    struct Case {
        std::size_t samples;
        std::size_t frames;
        int valid;
    };
    const Mel mel(modelConfig());
    // With a hop of 160, valid frames are samples / 160 rounded down, and the matrix has one more.
    // So 159 samples give 0 valid of 1, 160 give 1 of 2, and 560000 give 3500 of 3501.
    for (const auto& c : {Case{0, 1, 0}, Case{159, 1, 0}, Case{160, 2, 1}, Case{560000, 3501, 3500}}) {
        SCOPED_TRACE(c.samples);
        const auto output = mel.compute(tone(c.samples));
        ASSERT_EQ(output.mel.size(), 128u);
        EXPECT_EQ(output.mel[0].size(), c.frames);
        EXPECT_EQ(output.validFrames, c.valid);
        EXPECT_EQ(mel.validFrameCount(static_cast<std::int64_t>(c.samples)), c.valid);
        for (const auto& band : output.mel)
            EXPECT_EQ(band.back(), 0.0f); // the frame past the audio
        if (c.valid == 1) {
            // Subtracting the mean of a single frame would turn every band into 0, so a non-zero
            // value shows that the step was skipped.
            EXPECT_NE(output.mel[10][0], 0.0f); // one frame is left unnormalised
        }
    }
    // A negative sample count is clamped to zero frames.
    EXPECT_EQ(mel.validFrameCount(-5), 0);
}

TEST(CohereMelSpectrogramTest, WindowSitsInTheMiddleOfThePowerOfTwo) {
    const Mel padded(modelConfig(400));
    // 512 is the next power of two above 400. The spare 112 points are split evenly, so the window
    // occupies indices 56 to 455 and index 456 is padding again.
    EXPECT_EQ(padded.nFFT(), 512);
    EXPECT_EQ(padded.paddedWindow()[55], 0.0f);
    EXPECT_EQ(padded.paddedWindow()[56], 0.0f); // a symmetric Hann window starts at 0
    EXPECT_GT(padded.paddedWindow()[57], 0.0f);
    EXPECT_EQ(padded.paddedWindow()[456], 0.0f);
    // The 400-point window peaks between its points 199 and 200, so the value here is just below 1
    // and needs a tolerance.
    EXPECT_NEAR(padded.paddedWindow()[56 + 200], 1.0f, 1e-4f);
    const Mel whole(modelConfig(512));
    EXPECT_EQ(whole.nFFT(), 512);
    EXPECT_GT(whole.paddedWindow()[1], 0.0f);
}

TEST(CohereMelSpectrogramTest, NormalisesEachBandAndZeroesAConstantOne) {
    const auto output = Mel(modelConfig()).compute(tone(16000));
    // 16000 samples give 100 valid frames. The mean is taken over those alone, as the extra frame
    // is zeroed separately and is not part of the normalisation.
    for (std::size_t m = 0; m < 128; m += 17) {
        double sum = 0;
        for (int t = 0; t < output.validFrames; ++t)
            sum += output.mel[m][static_cast<std::size_t>(t)];
        EXPECT_NEAR(sum / output.validFrames, 0.0, 1e-4);
    }
    // Silence gives the same energy in every frame of a band: all zeros after normalising.
    const auto silent = Mel(modelConfig()).compute(std::vector<float>(3200, 0.0f));
    // The comparison is exact, so a NaN from dividing by a zero deviation would fail here as well.
    for (const auto& band : silent.mel)
        for (const auto value : band)
            ASSERT_EQ(value, 0.0f);
}

TEST(CohereMelSpectrogramTest, OneFrameMatchesADirectTransform) {
    // 160 samples: frame 0 is the only valid frame and stays unnormalised; no pre-emphasis.
    auto config = modelConfig();
    // With pre-emphasis off, the reference below can use the samples as they are.
    config.preemph = 0;
    const auto samples = tone(160, 1000);
    const auto output = Mel(config).compute(samples);

    // The same frame in double precision: centred, windowed, a plain DFT, Slaney bands.
    constexpr int n = 512, bins = n / 2 + 1;
    std::vector<double> frame(n, 0.0);
    for (int i = 0; i < n; ++i) {
        // Frame 0 is centred on sample 0, so the first 256 points lie before the audio and count
        // as zero. The 160 samples fill points 256 to 415.
        const int source = i - n / 2;
        // The 400-point window starts at (512 - 400) / 2 = 56. Dividing by 399 below makes it
        // symmetric, with zeros at both ends.
        const int w = i - 56;
        const double window = w >= 0 && w < 400 ? 0.5 * (1 - std::cos(2 * std::numbers::pi * w / 399)) : 0;
        frame[static_cast<std::size_t>(i)] =
            source >= 0 && source < 160 ? samples[static_cast<std::size_t>(source)] * window : 0;
    }
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < n; ++i) {
            re += frame[static_cast<std::size_t>(i)] * std::cos(2 * std::numbers::pi * k * i / n);
            im -= frame[static_cast<std::size_t>(i)] * std::sin(2 * std::numbers::pi * k * i / n);
        }
        power[static_cast<std::size_t>(k)] = re * re + im * im;
    }
    // The Slaney scale is linear up to 1000 Hz, which is 3000 / 200 = 15 mel, and logarithmic
    // above it, with 27 mel for each factor of 6.4. The top of 8000 Hz comes to about 45.25.
    const auto toMel = [](double hz) {
        return hz >= 1000 ? 15 + std::log(hz / 1000) / (std::log(6.4) / 27) : hz * 3 / 200;
    };
    const auto toHz = [](double m) { return m >= 15 ? 1000 * std::exp((m - 15) * std::log(6.4) / 27) : m * 200 / 3; };
    const double top = toMel(8000);
    for (const int band : {5, 40, 90}) {
        // 128 overlapping triangles need 130 edges, hence 129 equal steps in mel. Band b rises
        // from edge b to edge b + 1 and falls to edge b + 2.
        const double lower = toHz(top * band / 129), centre = toHz(top * (band + 1) / 129),
                     upper = toHz(top * (band + 2) / 129);
        double energy = 0;
        for (int k = 0; k < bins; ++k) {
            const double f = k * 16000.0 / n;
            if (f < lower || f > upper) continue;
            const double weight = f <= centre ? (f - lower) / (centre - lower) : (upper - f) / (upper - centre);
            // The factor 2 / (upper - lower) gives each triangle the same area, so wide high bands
            // do not outweigh narrow low ones.
            energy += weight * 2 / (upper - lower) * power[static_cast<std::size_t>(k)];
        }
        SCOPED_TRACE(band);
        EXPECT_NEAR(output.mel[static_cast<std::size_t>(band)][0], std::log(energy + config.logZeroGuard), 1e-3);
    }
}

TEST(CohereMelSpectrogramTest, FitsMatricesToTheEncodersFrames) {
    const auto cut =
        Mel::padOrTruncate(std::vector<std::vector<float>>(128, std::vector<float>(3501, 1.0f)), 3500, 3500);
    EXPECT_EQ(cut.mel[127].size(), 3500u);
    EXPECT_EQ(cut.featureLength, 3500);
    const auto padded =
        Mel::padOrTruncate(std::vector<std::vector<float>>(128, std::vector<float>(101, 1.0f)), 100, 3500);
    EXPECT_EQ(padded.mel[0].size(), 3500u);
    // Column 100 lies past the valid length of 100 but is still copied; only columns the input
    // lacks are filled, 3500 - 101 = 3399 of them. The feature length reports the valid frames,
    // not the columns copied.
    EXPECT_EQ(padded.mel[0][100], 1.0f);
    EXPECT_EQ(std::count(padded.mel[0].begin(), padded.mel[0].end(), 0.0f), 3399);
    EXPECT_EQ(padded.featureLength, 100);
    // An empty matrix reports a length of 0, whatever valid count is passed with it.
    EXPECT_EQ(Mel::padOrTruncate({}, 5, 3500).featureLength, 0);
}

TEST(CohereMelSpectrogramTest, RefusesSettingsItCannotRun) {
    auto noHop = modelConfig();
    noHop.hopLength = 0;
    // A symmetric window divides by its length minus one, which would be zero for a single point.
    auto tiny = modelConfig(1);
    for (const auto& config : {noHop, tiny}) {
        try {
            Mel mel(config);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& error) {
            // The message has to name the setting at fault; a zero hop tells which of the two
            // configurations is being tried.
            EXPECT_NE(std::string(error.what()).find(config.hopLength == 0 ? "hopLength" : "winLength"),
                      std::string::npos);
        }
    }
}

} // namespace
} // namespace norvox

/*
 * Checks the log-mel front end, which turns 24 kHz samples into frames of 100 bands, one frame per
 * hop of 256 samples. The first tests cover frame counts, silence, a pure tone and selected
 * entries of the band, filter and window tables. The last one compares whole outputs with a slow
 * reference written in double precision, fed by a reproducible noise-and-tone signal. A change to
 * padding, window, filter shape or floor has to be made in both implementations to keep them in
 * agreement.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsMelExtractor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

using norvox::LuxTtsMelExtractor;

// The count is (samples + 128) / 256 rounded down: 383 gives 511 / 256 = 1, while 384 gives 512 /
// 256 = 2. Clips under 128 samples yield no frames, and extract() must agree with frameCount()
// even then.
TEST(LuxTtsMelExtractor, FrameCountRoundsHalfAHopUp) {
    const LuxTtsMelExtractor extractor;
    const std::vector<std::pair<std::size_t, std::size_t>> table{
        {0, 0}, {127, 0}, {128, 1}, {200, 1}, {383, 1}, {384, 2}, {24'000, 94}, {120'000, 469},
    };
    for (const auto& [samples, frames] : table) {
        EXPECT_EQ(LuxTtsMelExtractor::frameCount(samples), frames) << samples;
        EXPECT_EQ(extractor.extract(std::vector<float>(samples, 0.01F)).size(), frames) << samples;
    }
}

TEST(LuxTtsMelExtractor, SilenceSitsOnTheFloorAndATonePeaksInItsBand) {
    const LuxTtsMelExtractor extractor;
    for (const auto& frame : extractor.extract(std::vector<float>(1000, 0.0F))) {
        for (const auto value : frame)
            EXPECT_NEAR(value, std::log(1e-7F), 1e-4);
    }
    // A 1 kHz tone: the loudest band is the one whose centre edge lies nearest 1 kHz.
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] =
            0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 24000.0));
    }
    const auto frames = extractor.extract(tone);
    ASSERT_EQ(frames.size(), 19U);
    // Frame 9 is centred on sample 2304 and its 1024-sample window covers 1792 to 2815, so the
    // padding at the clip's ends cannot disturb the peak.
    const auto& middle = frames[9];
    const auto loudest = std::max_element(middle.begin(), middle.end()) - middle.begin();
    const auto edges = LuxTtsMelExtractor::bandEdges();
    std::size_t nearest = 0;
    for (std::size_t band = 0; band < 100; ++band) {
        // Band b rises from edge b, peaks at edge b + 1 and falls to edge b + 2, hence the offset
        // of one.
        if (std::abs(edges[band + 1] - 1000.0) < std::abs(edges[nearest + 1] - 1000.0)) nearest = band;
    }
    // One band of slack is needed because the spectrum is sampled every 23.4 Hz: 1 kHz lies
    // between bins at 984.4 and 1007.8 Hz, so a neighbouring band may win.
    EXPECT_LE(std::abs(loudest - static_cast<std::ptrdiff_t>(nearest)), 1);
}

TEST(LuxTtsMelExtractor, TablesMatchTheModelsFrontEnd) {
    const auto edges = LuxTtsMelExtractor::bandEdges();
    // Neighbouring triangles share edges, so 100 bands need 102 of them.
    ASSERT_EQ(edges.size(), 102U);
    EXPECT_DOUBLE_EQ(edges[0], 0.0);
    EXPECT_NEAR(edges[1], 20.378, 1e-3);
    EXPECT_NEAR(edges[2], 41.349, 1e-3);
    EXPECT_NEAR(edges[101], 12000.0, 1e-6);
    const auto& bank = LuxTtsMelExtractor::melFilterbank();
    ASSERT_EQ(bank.size(), 100U * 513U);
    // The bank is stored band after band with 513 bins each, so index 1 is band 0 at 23.44 Hz.
    // That lies on the falling side: (41.349 - 23.438) / (41.349 - 20.378) = 0.8541. The triangles
    // peak at 1 and are not scaled by their area.
    EXPECT_NEAR(bank[1], 0.8541, 1e-4);
    int nonZero = 0;
    for (int bin = 0; bin < 513; ++bin)
        nonZero += bank[bin] != 0.0F;
    // The next bin, at 46.9 Hz, is already past the upper edge of band 0.
    EXPECT_EQ(nonZero, 1);
    // Bin 0 is 0 Hz, where even the lowest triangle only starts, so a constant offset in the audio
    // adds nothing through it.
    for (int band = 0; band < 100; ++band)
        EXPECT_EQ(bank[static_cast<std::size_t>(band) * 513], 0.0F);
    const auto& window = LuxTtsMelExtractor::hannWindow();
    EXPECT_EQ(window[0], 0.0F);
    // The periodic window divides by 1024 and is exactly 1 in the middle. A symmetric one would
    // divide by 1023 and reach only about 0.999998 here.
    EXPECT_FLOAT_EQ(window[512], 1.0F);
}

namespace {

// The front end written out in plain double-precision loops: reflection padding with clamped
// mirror indices, periodic Hann window, a direct DFT, magnitudes, HTK triangles, floor, log.
std::vector<std::vector<double>> referenceLogMel(const std::vector<float>& audio) {
    // The audio must hold at least one sample, because the clamped indices need something to point
    // at.
    const int n = static_cast<int>(audio.size()), N = 1024, bins = 513, bands = 100;
    const auto at = [&](int index) { return static_cast<double>(audio[static_cast<std::size_t>(index)]); };
    std::vector<double> padded;
    // The mirror leaves out the edge sample itself: it runs from index 512 down to 1. For a clip
    // of 300 samples, indices from 300 up all become 299.
    for (int k = 0; k < 512; ++k)
        padded.push_back(at(std::min(512 - k, n - 1)));
    for (int i = 0; i < n; ++i)
        padded.push_back(at(i));
    for (int j = 0; j < 512; ++j)
        padded.push_back(at(std::max(n - 2 - j, 0)));

    const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> edges;
    for (int k = 0; k < bands + 2; ++k)
        edges.push_back(hz(k * mel(12000.0) / (bands + 1)));

    std::vector<std::vector<double>> frames;
    // The last frame ends no later than n + 896, inside the n + 1024 padded samples.
    for (int t = 0; t < (n + 128) / 256; ++t) {
        std::vector<double> magnitude(bins);
        for (int j = 0; j < bins; ++j) {
            double re = 0, im = 0;
            for (int i = 0; i < N; ++i) {
                const double window = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / N));
                const double angle = 2.0 * std::numbers::pi * j * i / N;
                const double x = window * padded[static_cast<std::size_t>(256 * t + i)];
                re += x * std::cos(angle);
                im -= x * std::sin(angle);
            }
            // The magnitude is used, not its square; a power spectrum would shift the logarithms
            // far beyond the tolerance.
            magnitude[static_cast<std::size_t>(j)] = std::sqrt(re * re + im * im);
        }
        std::vector<double> frame;
        for (int b = 0; b < bands; ++b) {
            const auto lo = edges[static_cast<std::size_t>(b)], mid = edges[static_cast<std::size_t>(b) + 1],
                       hi = edges[static_cast<std::size_t>(b) + 2];
            double energy = 0;
            for (int j = 0; j < bins; ++j) {
                const double f = 12000.0 * j / 512.0;
                // The lower of the rising and falling slopes gives the triangle, and values below
                // zero, outside the band, are cut off.
                energy += std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid))) *
                          magnitude[static_cast<std::size_t>(j)];
            }
            // The floor is applied before the logarithm, so an empty band gives about -16.12 and
            // not minus infinity.
            frame.push_back(std::log(std::max(energy, 1e-7)));
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Broadband noise (a fixed linear congruential sequence) under a 440 Hz tone whose level swells
// across the clip, so that every band carries energy and frames differ.
std::vector<float> swellingNoise(std::size_t count, float scale) {
    std::vector<float> out(count);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
        // every platform.
        state = state * 1664525U + 1013904223U;
        const double noise = static_cast<double>(state >> 8) / static_cast<double>(1U << 24) - 0.5;
        const double tone = std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 24000.0);
        const double swell = static_cast<double>(i + 1) / static_cast<double>(count);
        // The noise lies within 0.5 either way, so the sum stays within 0.3 * 0.5 + 0.6 = 0.75
        // times the scale.
        out[i] = scale * static_cast<float>(0.3 * noise + 0.6 * swell * tone);
    }
    return out;
}

} // namespace

TEST(LuxTtsMelExtractor, ValuesMatchAnIndependentComputation) {
    const LuxTtsMelExtractor extractor;
    // 1500 samples: six frames with true reflection at both ends; 300: one frame whose mirror
    // indices are clamped into the clip; scale 1e-8: narrow bands on the floor beside wide ones.
    const struct {
        std::size_t samples;
        float scale;
        bool reachesFloor;
    } clips[] = {{1500, 1.0F, false}, {300, 1.0F, false}, {1500, 1e-8F, true}};
    for (const auto& clip : clips) {
        const auto audio = swellingNoise(clip.samples, clip.scale);
        const auto expected = referenceLogMel(audio);
        const auto actual = extractor.extract(audio);
        ASSERT_EQ(actual.size(), expected.size()) << clip.samples;
        double worst = 0;
        std::size_t floored = 0;
        for (std::size_t t = 0; t < expected.size(); ++t) {
            ASSERT_EQ(actual[t].size(), 100U);
            for (std::size_t b = 0; b < 100; ++b) {
                worst = std::max(worst, std::abs(static_cast<double>(actual[t][b]) - expected[t][b]));
                // Exact comparison works because the reference takes the logarithm of the very
                // same constant when it hits the floor.
                floored += expected[t][b] == std::log(1e-7);
            }
        }
        EXPECT_LT(worst, 1e-4) << clip.samples << " samples at scale " << clip.scale;
        // This guards the test data itself: the quiet clip must touch the floor and the others
        // must not, or the comparison would miss one of the two paths.
        EXPECT_EQ(floored > 0, clip.reachesFloor) << floored << " values on the floor";
        EXPECT_LT(floored, expected.size() * 100) << "every band on the floor";
    }
}

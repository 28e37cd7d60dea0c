#include "Norvox/TTS/LuxTTS/LuxTtsMelExtractor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using norvox::LuxTtsMelExtractor;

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
    const auto& middle = frames[9];
    const auto loudest = std::max_element(middle.begin(), middle.end()) - middle.begin();
    const auto edges = LuxTtsMelExtractor::bandEdges();
    std::size_t nearest = 0;
    for (std::size_t band = 0; band < 100; ++band) {
        if (std::abs(edges[band + 1] - 1000.0) < std::abs(edges[nearest + 1] - 1000.0)) nearest = band;
    }
    EXPECT_LE(std::abs(loudest - static_cast<std::ptrdiff_t>(nearest)), 1);
}

TEST(LuxTtsMelExtractor, TablesMatchTheModelsFrontEnd) {
    const auto edges = LuxTtsMelExtractor::bandEdges();
    ASSERT_EQ(edges.size(), 102U);
    EXPECT_DOUBLE_EQ(edges[0], 0.0);
    EXPECT_NEAR(edges[1], 20.378, 1e-3);
    EXPECT_NEAR(edges[2], 41.349, 1e-3);
    EXPECT_NEAR(edges[101], 12000.0, 1e-6);
    const auto& bank = LuxTtsMelExtractor::melFilterbank();
    ASSERT_EQ(bank.size(), 100U * 513U);
    EXPECT_NEAR(bank[1], 0.8541, 1e-4);
    int nonZero = 0;
    for (int bin = 0; bin < 513; ++bin)
        nonZero += bank[bin] != 0.0F;
    EXPECT_EQ(nonZero, 1);
    for (int band = 0; band < 100; ++band)
        EXPECT_EQ(bank[static_cast<std::size_t>(band) * 513], 0.0F);
    const auto& window = LuxTtsMelExtractor::hannWindow();
    EXPECT_EQ(window[0], 0.0F);
    EXPECT_FLOAT_EQ(window[512], 1.0F);
}

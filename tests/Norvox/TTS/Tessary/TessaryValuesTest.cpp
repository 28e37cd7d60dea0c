/*
 * Pins the exact values that Tessary speech synthesis rests on: symbol ids, the channel count of
 * each variant, error texts, pause lengths and the noise drawn for a seed. Text goes through
 * sequence() and then intersperse(), which gives the token form the encoder takes. The noise is
 * checked against the same formula worked out by hand from SplitMix64 uniforms.
 */
#include "Norvox/Foundation/MLArray/PairedGaussianNoise.hpp"
#include "Norvox/TTS/Tessary/TessaryConstants.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "Norvox/TTS/Tessary/TessaryManager.hpp"
#include "Norvox/TTS/Tessary/TessarySymbols.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using norvox::TessaryError;
using norvox::TessaryVariant;
namespace symbols = norvox::TessarySymbols;
using Ids = std::vector<std::int32_t>;

TEST(TessarySymbolsTest, ScalarsMapOneByOneAndTheLaterApostropheWins) {
    EXPECT_EQ(symbols::symbols().size(), 178u);
    // Input without a symbol adds no id: x with a combining tilde gives only x, 43 + 23 = 66, and
    // an invalid byte is skipped. That last literal is split in two because the hex escape would
    // otherwise take the a as another digit.
    const std::vector<std::pair<std::string, Ids>> cases{
        {"ab?", {43, 44, 6}},
        {"123", {}},
        {"'", {176}},
        {" ", {16}},
        {"\u0329", {175}},
        {"'\u0329", {176, 175}},
        {"_", {0}},
        {"\u1D7B\u02C8", {177, 156}},
        {"x\u0303", {66}},
        {"\xFF"
         "a",
         {43}},
    };
    for (const auto& [text, ids] : cases)
        EXPECT_EQ(symbols::sequence(text), ids) << text;
    // n ids become 2n + 1, with a 0 before, between and after them, so an empty sequence still
    // gives a single 0.
    EXPECT_EQ(symbols::intersperse(symbols::sequence("ab?")), (Ids{0, 43, 0, 44, 0, 6, 0}));
    EXPECT_EQ(symbols::intersperse(symbols::sequence("123")), (Ids{0}));
}

TEST(TessaryValuesTest, VariantsConstantsAndErrorTexts) {
    EXPECT_EQ(norvox::tessaryVariantFromRawValue("micro"), TessaryVariant::micro);
    EXPECT_EQ(norvox::tessaryVariantFromRawValue("nano"), TessaryVariant::nano);
    EXPECT_EQ(norvox::tessaryVariantFromRawValue("Micro"), std::nullopt);
    EXPECT_EQ(norvox::TessaryConstants::interChannels(TessaryVariant::micro), 192);
    EXPECT_EQ(norvox::TessaryConstants::interChannels(TessaryVariant::nano), 128);
    EXPECT_EQ(std::string(TessaryError::durationOverflow(2300, 2048).what()),
              "Predicted duration 2300 frames exceeds the largest bucket (2048); shorten the input chunk.");
    EXPECT_EQ(std::string(TessaryError::corruptedModel("encoder.mlmodelc", "bad").what()),
              "Tessary model encoder.mlmodelc failed to load: bad");
    EXPECT_EQ(std::string(TessaryError::notInitialized().what()),
              "Tessary backend is not initialized; call initialize() first.");
    // The last character sets the pause once trailing spaces and tabs are passed over; a newline
    // or a combining accent after the mark gives the default of 1920.
    const std::vector<std::pair<std::string, std::size_t>> pauses{
        {"a?", 6720}, {"a!", 5760}, {"a.  \t", 5280}, {"a;", 3840},       {"a:", 3120},
        {"a,", 2160}, {"a", 1920},  {"", 1920},       {"a?\u0301", 1920}, {"a.\n", 1920},
    };
    for (const auto& [chunk, samples] : pauses)
        EXPECT_EQ(norvox::TessaryManager::pauseSamples(chunk), samples) << chunk;
}

TEST(PairedGaussianNoiseTest, PairsShareTheirUniformsAndZeroStandsForTheIncrement) {
    norvox::PairedGaussianNoise zero(0);
    norvox::PairedGaussianNoise increment(0x9E3779B97F4A7C15ULL);
    norvox::SplitMix64 uniforms(7);
    norvox::PairedGaussianNoise seven(7);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(zero.next(), increment.next());
    // The order of draws matters: u1 sets the radius and u2 the angle, and one pair yields two
    // samples, cosine first. A u1 of zero would make the logarithm infinite.
    const float u1 = uniforms.nextUnit24();
    const float u2 = uniforms.nextUnit24();
    const float r = std::sqrt(-2.0f * std::log(u1));
    EXPECT_FLOAT_EQ(seven.next(), r * std::cos(2.0f * std::numbers::pi_v<float> * u2));
    EXPECT_FLOAT_EQ(seven.next(), r * std::sin(2.0f * std::numbers::pi_v<float> * u2));
    EXPECT_GT(u1, 0.0f);
    EXPECT_LE(u1, 1.0f);
}

/*
 * Checks the arithmetic behind LuxTTS sampling against values worked out by hand: the length
 * estimate, the time grid, the update of one step and the map from frames to tokens. The functions
 * are free of models and files, so results are compared directly, with a small tolerance where
 * fractions are rounded.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsSolver.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace solver = norvox::LuxTtsSolver;

TEST(LuxTtsSolver, LengthGridAndEulerUpdate) {
    // The prompt's frames per token are applied to the text: 100 + 100 / 10 * 30 = 400. Speed
    // divides only the generated part, so speed 2 gives 100 + 150 = 250.
    EXPECT_EQ(solver::featuresLength(100, 10, 30, 1.0), 400.0);
    EXPECT_EQ(solver::featuresLength(100, 10, 30, 2.0), 250.0);
    EXPECT_EQ(solver::featuresLength(100, 3, 1, 1.0), 134.0); // ceil(33.3)
    EXPECT_FALSE(std::isfinite(solver::featuresLength(100, 10, 30, 1e-320)));

    // An even grid u is bent by s = 0.5 through s * u / (1 + (s - 1) * u). For u = 1/4 this is
    // 0.125 / 0.875 = 1/7; the ends 0 and 1 stay put.
    const auto grid = solver::timeSteps(4, 0.5);
    const std::vector<double> expected{0.0, 1.0 / 7.0, 1.0 / 3.0, 3.0 / 5.0, 1.0};
    ASSERT_EQ(grid.size(), expected.size());
    for (std::size_t i = 0; i < grid.size(); ++i)
        EXPECT_NEAR(grid[i], expected[i], 1e-12);

    const std::vector<double> x{1.0, -2.0}, v{0.5, 1.0};
    // The last step returns the end estimate x + (1 - 0.6) * v without mixing: 1 + 0.4 * 0.5 =
    // 1.2.
    EXPECT_EQ(solver::anchorEulerUpdate(x, v, 0.6, 1.0, true), (std::vector<double>{1.2, -1.6}));
    // x0 = x - 0.2 v, x1 = x + 0.8 v, mixed half and half.
    const auto mixed = solver::anchorEulerUpdate(x, v, 0.2, 0.5, false);
    EXPECT_NEAR(mixed[0], 0.5 * 0.9 + 0.5 * 1.4, 1e-12);
    EXPECT_NEAR(mixed[1], 0.5 * -2.2 + 0.5 * -1.2, 1e-12);
}

TEST(LuxTtsSolver, TokensIndexGivesEveryTokenItsFramesAndTheRestToThePad) {
    const auto error = testsupport::thrown<norvox::LuxTtsError>([] { solver::tokensIndex(40, 39); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), norvox::LuxTtsError::Case::degenerateDuration);
    EXPECT_NE(std::string(error->what()).find("features length 39 < token count 40 yields"), std::string::npos);

    // 99 / 40 rounds down to 2 frames a token, which covers 80 frames. The other 19 point at index
    // 40, one past the last token, where the pad sits.
    const auto map = solver::tokensIndex(40, 99);
    ASSERT_EQ(map.size(), 99U);
    for (std::size_t i = 0; i < 80; ++i)
        EXPECT_EQ(map[i], static_cast<std::int64_t>(i / 2)) << i;
    for (std::size_t i = 80; i < 99; ++i)
        EXPECT_EQ(map[i], 40) << i;
}

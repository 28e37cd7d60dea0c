/*
 * Compares an engine's audio with a fixture's, stopping first at near ties between tokens or at
 * differing lengths, where comparing samples would mean nothing.
 */
#include "tests/support/MilSpokenCodes.hpp"

#include "tests/support/MilBundle.hpp"

#include <gtest/gtest.h>

namespace testsupport::mil {

void expectSpoken(const std::vector<float>& samples, const SpokenCodes& expected, double tolerance) {
    ASSERT_GT(expected.smallestMargin, 1e-3) << "the fixture's choices are too close for float rounding";
    ASSERT_EQ(samples.size(), expected.audio.size());
    expectClose(std::vector<double>(samples.begin(), samples.end()), expected.audio, tolerance);
}

} // namespace testsupport::mil

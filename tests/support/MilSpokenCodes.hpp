#pragma once

#include <cstdint>
#include <vector>

// What a speech-token model fixture says: the codes its network chooses, the audio they make,
// and how safely each choice was made.
namespace testsupport::mil {

struct SpokenCodes {
    std::vector<std::int64_t> codes;
    std::vector<double> audio;
    double smallestMargin = 0; // the least gap between a chosen token's logit and the next
};

// Expects an engine's samples to be the spoken codes' audio within `tolerance` (see
// expectClose), after checking that float rounding could not have changed a chosen code.
void expectSpoken(const std::vector<float>& samples, const SpokenCodes& expected, double tolerance);

} // namespace testsupport::mil

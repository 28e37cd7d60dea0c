#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"

#include <string>
#include <vector>

namespace norvox {

// The classifier's two outputs turned into the live options' values and the selection: every
// value checked finite, the model's probabilities within 0...1 and zero in padded slots, then
// a softmax over the live logits whose first largest probability is selected. Throws
// KesrS1FormsError::invalidOutput. An immutable value.
struct KesrS1FormsOutput {
    KesrS1FormsOutput(const std::vector<float>& logits, const std::vector<float>& rawProbabilities, int optionCount);

    // The 32 values of output `name` of a prediction, which must be a float32 [1, 32] array
    // (KesrS1FormsError::invalidOutput "<name> must be float32 [1, 32]" otherwise).
    static std::vector<float> readOutput(const std::string& name,
                                         const platform::coreml::MLFeatureProvider& prediction);

    int selectedIndex = 0;
    std::vector<float> logits;           // the live slots' logits
    std::vector<float> probabilities;    // softmax of the live logits
    std::vector<float> rawProbabilities; // the model's own probabilities of the live slots
};

} // namespace norvox

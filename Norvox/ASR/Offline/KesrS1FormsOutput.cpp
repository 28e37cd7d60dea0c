/*
 * Validates the classifier's raw 32-slot outputs and reduces them to the slots that hold real
 * options. Reading checks type and shape; construction then checks the values, computes its own
 * softmax from the logits and picks the winner. The model's probabilities are verified and passed
 * on, but do not influence the selection.
 */
#include "Norvox/ASR/Offline/KesrS1FormsOutput.hpp"

#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {

KesrS1FormsOutput::KesrS1FormsOutput(const std::vector<float>& allLogits, const std::vector<float>& allRaw,
                                     int optionCount) {
    constexpr std::size_t slots = 32;
    // The sizes come first because the iterator arithmetic below relies on 32 values and a count
    // within them.
    if (optionCount < 2 || optionCount > static_cast<int>(slots) || allLogits.size() != slots ||
        allRaw.size() != slots) {
        throw KesrS1FormsError::invalidOutput("Unexpected output size");
    }
    const auto finite = [](float value) { return std::isfinite(value); };
    // A NaN would break the ordering that the maximum search below depends on.
    if (!std::all_of(allLogits.begin(), allLogits.end(), finite) || !std::all_of(allRaw.begin(), allRaw.end(), finite))
        throw KesrS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
    if (!std::all_of(allRaw.begin(), allRaw.end(), [](float p) { return p >= 0.0f && p <= 1.0f; }))
        throw KesrS1FormsError::invalidOutput("Probabilities must be between zero and one");
    const auto live = static_cast<std::size_t>(optionCount);
    // The comparison with zero is exact: with 3 options, slots 3 to 31 must all be 0, and even a
    // tiny remainder is refused.
    if (!std::all_of(allRaw.begin() + static_cast<std::ptrdiff_t>(live), allRaw.end(),
                     [](float p) { return p == 0.0f; }))
        throw KesrS1FormsError::invalidOutput("Padded options received probability mass");

    logits.assign(allLogits.begin(), allLogits.begin() + static_cast<std::ptrdiff_t>(live));
    rawProbabilities.assign(allRaw.begin(), allRaw.begin() + static_cast<std::ptrdiff_t>(live));
    // Subtracting the largest logit keeps every exponent at or below 0, so nothing overflows and
    // the sum is at least 1. Logits 2, 1, 0 become exponentials 1, 0.368, 0.135 with sum 1.503,
    // giving about 0.665, 0.245, 0.090.
    const double top = *std::max_element(logits.begin(), logits.end());
    std::vector<double> exponentials;
    double sum = 0;
    for (const auto logit : logits) {
        exponentials.push_back(std::exp(static_cast<double>(logit) - top));
        sum += exponentials.back();
    }
    for (std::size_t i = 0; i < live; ++i) {
        probabilities.push_back(static_cast<float>(exponentials[i] / sum));
        // The strict comparison keeps the earlier option on a tie. Ties are judged after rounding
        // to float, so slightly different logits can tie too.
        if (probabilities[i] > probabilities[static_cast<std::size_t>(selectedIndex)])
            selectedIndex = static_cast<int>(i);
    }
}

std::vector<float> KesrS1FormsOutput::readOutput(const std::string& name,
                                                 const platform::coreml::MLFeatureProvider& prediction) {
    using platform::coreml::MLMultiArray;
    const auto value = prediction.featureValue(name);
    // A missing output and one that is not a multi-array both end as null and share the error
    // below.
    const auto array = value ? value->multiArrayValue() : nullptr;
    if (!array || array->shape() != MLMultiArray::Shape{1, 32} ||
        array->dataType() != platform::coreml::MLMultiArrayDataType::float32) {
        throw KesrS1FormsError::invalidOutput(name + " must be float32 [1, 32]");
    }
    std::vector<float> values(32);
    for (std::int64_t i = 0; i < 32; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array->value(i));
    return values;
}

} // namespace norvox

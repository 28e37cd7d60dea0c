#pragma once

#include <string>
#include <vector>

namespace norvox {

// What the option classifier chose for a context, with its scores for every option.
struct KesrS1FormsResult {
    int selectedIndex = 0;                   // into the caller's options
    std::string selectedOption;              // that option as the caller passed it
    std::vector<float> probabilities;        // softmax of the logits, one per option
    std::vector<float> rawProbabilities;     // the model's own probabilities, one per option
    std::vector<float> logits;               // one per option
    bool contextWasTruncated = false;        // the context had more than 224 UTF-8 bytes
    std::vector<int> truncatedOptionIndices; // options of more than 96 UTF-8 bytes, ascending
};

} // namespace norvox

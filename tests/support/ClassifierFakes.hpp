#pragma once

#include "tests/support/FakeModels.hpp"

#include <filesystem>
#include <string>

// A fake option classifier: "kesr.fake.classifier" takes context_ids [1, 224], option_ids
// [1, 32, 96] and option_mask [1, 32] and gives logits [1, 32] (per live slot, how many of the
// option's distinct byte ids occur in the context; −1 for padded slots) and probabilities
// [1, 32] (the softmax over the live slots, 0 for padded ones, or "paddedProbability" in slot 31).
// Every further declared output gets zeros.
namespace testsupport::classifier {

// Registers the kind in the shared registry (once per process); the writers call it.
void registerClassifierKind();

// How a fake classifier bundle departs from the contract.
struct ClassifierSpec {
    std::string logitsType = "float32";
    std::vector<std::int64_t> logitsShape{1, 32};
    bool extraInput = false;  // a fourth input "temperature" [1]
    bool extraOutput = false; // a third output "embedding" [1, 8]
};
FakeModel classifierModel(const ClassifierSpec& spec = {});
// Writes folder/"kesr_s1_forms_fp16_options32.mlmodelc"; gives its path.
std::filesystem::path writeClassifier(const std::filesystem::path& folder, const ClassifierSpec& spec = {});

} // namespace testsupport::classifier

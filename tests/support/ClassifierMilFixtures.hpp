#pragma once

#include "tests/support/MilLayers.hpp"

#include <filesystem>
#include <string>
#include <vector>

// The option classifier as the ML Program bundle of the hub, "kesr_s1_forms_fp16_options32.mlmodelc",
// with the real contract (context_ids int32 [1, 224], option_ids int32 [1, 32, 96], option_mask
// int32 [1, 32] -> logits and probabilities fp32 [1, 32]), computing in half precision, and the
// same network in plain double loops: byte embeddings averaged over the bytes of the context and
// of each option, each through a dense layer and a layer norm; a slot's logit is the dot product
// of the two; the probabilities are the softmax over the live slots (exactly zero for the others).
namespace testsupport::classifier {

class ClassifierMilNetwork {
public:
    ClassifierMilNetwork();

    // Writes the bundle into `folder`; gives its path.
    std::filesystem::path write(const std::filesystem::path& folder) const;
    // The logits of the options (at most 224 bytes of context and 96 of each option count).
    std::vector<double> logits(const std::string& context, const std::vector<std::string>& options) const;

private:
    std::vector<double> meanEmbedding(const std::string& text, std::size_t limit) const;

    std::vector<double> embedding_;
    mil::Dense context_, option_;
    mil::LayerNorm contextNorm_, optionNorm_;
};

} // namespace testsupport::classifier

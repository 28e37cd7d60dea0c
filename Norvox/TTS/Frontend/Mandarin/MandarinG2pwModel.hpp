#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinBertTokenizer.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2pwModelInferenceError.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "platform/core/CancellationToken.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::coreml {
class MLModel;
} // namespace platform::coreml

namespace norvox {

// Chooses the readings of polyphonic characters from their sentence context: the text is
// encoded once, then one prediction per target scores every catalog label at the character's
// token ("input_ids", "attention_mask", "token_type_ids" [1, L], "target_position" [1], all
// int32 -> "logits"), and the best-scoring of the character's candidate labels wins.
// Operations run one at a time (one lock per call); predictions within a call run in turn.
class MandarinG2pwModel {
public:
    using InferenceError = MandarinG2pwModelInferenceError;

    // `maxLength` is the fixed token length of every input, at least 2.
    MandarinG2pwModel(std::shared_ptr<const platform::coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog,
                      std::int64_t maxLength = MandarinBertTokenizer::defaultMaxLength);

    // The chosen label of each target position (a character index of `chars`) that the model
    // can decide; positions outside the text, cut off by the length limit or without candidates
    // are left out. No targets: no prediction. A failed prediction, a missing "logits" or a
    // misshapen input ends the call with that error; a cancelled token with CancellationError.
    std::map<std::int64_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                     const std::vector<std::int64_t>& targets,
                                                     const platform::CancellationToken& token = {});

    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }

private:
    std::vector<float> runOne(const MandarinBertTokenizer::Encoded& encoded, std::int64_t targetPosition,
                              const platform::CancellationToken& token) const;

    std::shared_ptr<const platform::coreml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    std::int64_t maxLength_;
    std::mutex lock_; // held for each whole call
};

} // namespace norvox

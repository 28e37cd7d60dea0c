#pragma once

#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Fake Cohere model kinds and bundle writer, reading every input through its strides:
//   "cohere.fake.encoder"  input_features [1, 128, 3500], feature_length [1] -> hidden_states
//                          in its declared shape [1, S, H] (zeros).
//   "cohere.fake.decoder"  input_id, position_id [1, 1], encoder_hidden_states, the two masks,
//                          k_cache_0 ... v_cache_7 -> logits [1, 1, V] (1 at the next token,
//                          "otherLogit" elsewhere) and every declared "<cache>_out": its input with element
//                          (0, 0, p, 0) set to p + 1 at position p. From position 9 on the next
//                          token is "script"[p − 9], then 3. Fails when an input cache lacks
//                          the marks of the earlier positions (a cache not carried over).
namespace testsupport::cohere {

// What the fake models were given, across the models of one FakeKinds.
struct CallLog {
    std::vector<std::int64_t> encoderFeatureLengths; // "feature_length" of each encoder run
    int decoderRuns = 0;
    std::vector<std::int32_t> fedTokens; // "input_id" of each decoder run
};

// Registers the two kinds while it lives, with one call log.
class FakeKinds : public RecordingKinds<CallLog> {
public:
    FakeKinds();
};

// What a fake model set holds.
struct BundleSpec {
    std::int64_t encoderFrames = 438;           // S of "hidden_states"
    bool v1 = false;                            // the first decoder version (growing mask)
    std::string cacheType = "float16";          // declared type of the caches and masks
    bool withoutFirstKeyCache = false;          // no "k_cache_0" input
    std::vector<std::int32_t> script{};         // tokens the decoder emits from position 9 on
    std::int64_t vocabularySize = 64;           // logits per step
    float otherLogit = 0.0f;                    // the score of every id but the next token
    std::optional<std::string> missingOutput{}; // an output the decoder does not declare
};

// Writes "cohere_encoder.mlmodelc", the variant's decoder and, when given, "vocab.json" into
// `folder`; gives `folder`.
std::filesystem::path writeCohereModels(const std::filesystem::path& folder, const BundleSpec& spec = {},
                                        const std::map<int, std::string>& vocabulary = {});

} // namespace testsupport::cohere

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::coreml {
class MLFeatureProvider;
class MLMultiArray;
} // namespace platform::coreml

// What the two grapheme-to-phoneme encoder-decoder models share when they decode greedily:
// their int32 input rows and the choice of the next id from the decoder's logits. Stateless.
namespace norvox::G2PDecoding {

// A [1, n] int32 array holding `values`.
std::shared_ptr<platform::coreml::MLMultiArray> int32Row(const std::vector<std::int32_t>& values);

// The multi-array under `name` of a prediction's outputs, or null when it is absent or no array.
std::shared_ptr<platform::coreml::MLMultiArray> outputArray(const platform::coreml::MLFeatureProvider& outputs,
                                                            const std::string& name);

// The id with the highest logit at the last of `length` positions, read through the strides;
// logits must be [1, length, V]. The first maximum wins, so NaN never does, and a row without
// a finite or infinite maximum (or V of 0) gives 0. None for any other shape.
std::optional<std::int32_t> bestNextId(const platform::coreml::MLMultiArray& logits, std::int64_t length);

} // namespace norvox::G2PDecoding

#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
} // namespace platform::coreml

// What the two grapheme-to-phoneme encoder-decoder models share when they decode greedily:
// loading their bundle pair, their int32 input rows and the choice of the next id from the decoder's logits. Stateless.
namespace norvox::G2PDecoding {

// Loads whichever of the encoder and decoder bundles in `folder` is not loaded yet, on the CPU
// only, each stored as soon as it is loaded. Both must exist before either is loaded: for the
// first that does not, `missing` is called with "<file> not found at <path>" and must throw.
// The model runtime's load error passes through.
void loadBundlePair(platform::files::FileSystem& files, const std::filesystem::path& folder,
                    std::string_view encoderFile, std::string_view decoderFile,
                    std::shared_ptr<platform::coreml::MLModel>& encoder,
                    std::shared_ptr<platform::coreml::MLModel>& decoder,
                    const std::function<void(const std::string& message)>& missing);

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

/*
 * Holds the steps shared by greedy encoder-decoder models: loading the two bundles, wrapping ids
 * as an input row, picking an output array and choosing the next id. The functions keep no state;
 * loaded models live in the caller's pointers.
 */
#include "Norvox/TTS/Frontend/Common/G2PDecoding.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <limits>

namespace norvox::G2PDecoding {

using platform::coreml::MLMultiArray;

void loadBundlePair(platform::files::FileSystem& files, const std::filesystem::path& folder,
                    std::string_view encoderFile, std::string_view decoderFile,
                    std::shared_ptr<platform::coreml::MLModel>& encoder,
                    std::shared_ptr<platform::coreml::MLModel>& decoder,
                    const std::function<void(const std::string& message)>& missing) {
    const auto encoderPath = folder / encoderFile;
    const auto decoderPath = folder / decoderFile;
    // Checking both paths first reports a missing decoder before time is spent loading the
    // encoder. The check covers a model that is already loaded too.
    for (const auto& [file, path] : {std::pair{encoderFile, encoderPath}, std::pair{decoderFile, decoderPath}}) {
        if (!platform::files::exists(files, path)) missing(std::string(file) + " not found at " + path.string());
    }
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(platform::coreml::MLComputeUnits::cpuOnly);
    // Each pointer is set on its own, so if the decoder fails to load, the encoder stays and the
    // next call loads only the decoder.
    if (!encoder) encoder = loadModelBundle(encoderPath, configuration);
    if (!decoder) decoder = loadModelBundle(decoderPath, configuration);
}

std::shared_ptr<MLMultiArray> int32Row(const std::vector<std::int32_t>& values) {
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, static_cast<std::int64_t>(values.size())},
                                                platform::coreml::MLMultiArrayDataType::int32);
    std::ranges::copy(values, static_cast<std::int32_t*>(array->dataPointer()));
    return array;
}

std::shared_ptr<MLMultiArray> outputArray(const platform::coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

std::optional<std::int32_t> bestNextId(const MLMultiArray& logits, std::int64_t length) {
    const auto& shape = logits.shape();
    // The test for a length below 1 keeps `length - 1` from becoming a negative index.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != length || length < 1) return std::nullopt;
    // Capped so that each id fits the int32 cast below.
    const auto vocabulary = std::min<std::int64_t>(shape[2], std::numeric_limits<std::int32_t>::max());
    std::int32_t best = 0;
    double bestValue = -std::numeric_limits<double>::infinity();
    for (std::int64_t id = 0; id < vocabulary; ++id) {
        const auto value = logits.value({0, length - 1, id});
        // The strict comparison keeps the earlier of two equal values: for 1.5, 3, 3, NaN the
        // result is id 1, as neither 3 > 3 nor NaN > 3 holds.
        if (value > bestValue) {
            bestValue = value;
            best = static_cast<std::int32_t>(id);
        }
    }
    return best;
}

} // namespace norvox::G2PDecoding

// Per-frame decoding: the transformer output to a latent through the fused flow decoder, and
// the latent to audio through the streaming Mimi decoder.
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/LittleEndian.hpp"

#include <algorithm>
#include <cstring>

namespace norvox::PocketTtsSynthesizer {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t latentDim = PocketTtsConstants::latentDim;

// The value of `outputs` under `name`, else under its first listed name; null when neither is
// an array.
std::shared_ptr<MLMultiArray> namedOrFirst(const platform::coreml::MLFeatureProvider& outputs,
                                           const std::string& name) {
    // The fallback applies only when `name` is absent. A value that is present but holds no array
    // gives null, without a look at the first output.
    auto value = outputs.featureValue(name);
    if (!value) {
        const auto names = outputs.featureNames();
        if (!names.empty()) value = outputs.featureValue(names.front());
    }
    return value ? value->multiArrayValue() : nullptr;
}

} // namespace

std::vector<float> readFloatArray(const MLMultiArray& array, std::int64_t count, const std::string& what) {
    // A negative count has to be refused before the cast to size_t below, where it would become a
    // huge size. A larger array passes, and only its first `count` elements are read.
    if (count < 0 || array.count() < count) {
        throw PocketTTSError::processingFailed("PocketTTS " + what + " has " + std::to_string(array.count()) +
                                               " elements, expected " + std::to_string(count));
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    // A raw copy is right only for float32 elements that lie without gaps. Other element types and
    // strided layouts go through value(), which finds and converts each element by its index.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
    }
    for (std::int64_t index = 0; index < count; ++index)
        values[static_cast<std::size_t>(index)] = static_cast<float>(array.value(index));
    return values;
}

std::shared_ptr<MLMultiArray> reshapeToFlat(const MLMultiArray& array, std::int64_t dim, const std::string& what) {
    // The copy drops the array's own shape: whatever its rank, the first `dim` elements come back
    // as a new [1, dim] float32 array.
    return float32Array({1, dim}, readFloatArray(array, dim, what));
}

std::vector<float> flowDecode(const MLMultiArray& transformerOut, float temperature, const MLModel& model,
                              SeededRNG& rng, const platform::CancellationToken& token) {
    // Drawn before the transformer output is checked, so `rng` has advanced by one frame's noise
    // even if this call then throws.
    const auto noise = flowNoise(temperature, rng);
    auto flat = reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim, "flowlm_step transformer output");
    MLDictionaryFeatureProvider::Dictionary inputs{
        {"transformer_out", MLFeatureValue(std::move(flat))},
        {"latent_init", MLFeatureValue(float32Array({1, latentDim}, noise))}};
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)), {}, token);
    const auto latent = namedOrFirst(*outputs, "latent_final");
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    return readFloatArray(*latent, latentDim, "fused flow decoder latent_final output");
}

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const MLModel& model,
                                  const PocketTtsMimiKeys& keys, const platform::CancellationToken& token) {
    // Guards first(latentDim) below, which requires at least that many values; a longer latent is
    // cut to its first 32.
    if (latent.size() < static_cast<std::size_t>(latentDim)) {
        throw PocketTTSError::processingFailed("PocketTTS Mimi latent has " + std::to_string(latent.size()) +
                                               " values, expected 32");
    }
    MLDictionaryFeatureProvider::Dictionary inputs{
        {"latent", MLFeatureValue(float32Array({1, latentDim}, latent.first(latentDim)))}};
    // Each state tensor from the previous frame goes in under its input name. A name missing from
    // the state stops the call before the model runs.
    for (const auto& pair : keys.stateMapping) {
        const auto tensor = state.tensors.find(pair.input);
        if (tensor == state.tensors.end())
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs.insert_or_assign(pair.input, MLFeatureValue(tensor->second));
    }
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)), {}, token);
    const auto audioValue = outputs->featureValue(keys.audioOutput);
    if (!audioValue || !audioValue->multiArrayValue())
        throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // The samples are copied out before any state is replaced, so a missing or short audio output
    // throws with the state still at the previous frame.
    auto samples = readFloatArray(*audioValue->multiArrayValue(), PocketTtsConstants::samplesPerFrame,
                                  "Mimi audio output " + keys.audioOutput);
    for (const auto& pair : keys.stateMapping) {
        const auto next = outputs->featureValue(pair.output);
        if (!next || !next->multiArrayValue()) {
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input +
                                                   ")");
        }
        // The tensor comes out under the output name but is stored under the input name, where the
        // next call looks it up. Frames therefore have to be decoded in order, each with the state
        // its predecessor left.
        state.tensors[pair.input] = next->multiArrayValue();
    }
    return samples;
}

MimiState loadMimiInitialState(platform::files::FileSystem& files, const std::filesystem::path& packFolder,
                               const PocketTtsMimiKeys& keys) {
    const auto folder = packFolder / "constants_bin" / "mimi_init_state";
    MimiState state;
    // Every key in stateShapes gets a tensor, with or without a file, so runMimiDecoder can find
    // it by name.
    for (const auto& [name, shape] : keys.stateShapes) {
        auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
        const auto file = folder / (name + ".bin");
        // An array without elements needs no file. If the file does not exist, the array stays as
        // constructed and no error is raised.
        if (array->count() > 0 && platform::files::exists(files, file)) {
            const auto bytes = platform::files::readAll(files, file);
            // Both tests are needed because the division rounds down: for 256 elements, 1024 bytes
            // fit, while 1026 bytes also divide to 256 but leave a remainder of 2. A file of the
            // wrong size is not copied.
            if (bytes.size() / 4 == static_cast<std::size_t>(array->count()) && bytes.size() % 4 == 0) {
                const auto values = platform::littleEndian::f32Array(bytes, 0, bytes.size() / 4);
                // The cast matches because the array was created as float32 above, and the size
                // test ensures that the values fill it exactly.
                std::copy(values.begin(), values.end(), static_cast<float*>(array->dataPointer()));
            }
        }
        state.tensors[name] = std::move(array);
    }
    return state;
}

} // namespace norvox::PocketTtsSynthesizer

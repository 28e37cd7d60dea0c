/*
 * Runs audio through two models in turn, the front end and then the embedding network, and scales
 * the result to unit length so that embeddings can be compared by a plain dot product. The file
 * overload only converts its input and hands the samples to the span overload, which does the
 * locking and all the model work.
 */
#include "Norvox/Diarization/CampPlusEmbedder.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <cmath>
#include <cstring>

namespace norvox {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// The values of an array in its logical order: one block for dense float32, else one by one.
std::vector<float> valuesOf(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    // A block copy is right only for float32 elements without gaps; other types and strided
    // layouts are read by logical index and converted below.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous() && !values.empty()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
        return values;
    }
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
    return values;
}

// Gives null when the feature is missing, which embed turns into an error naming the output.
std::shared_ptr<MLMultiArray> arrayOutput(const platform::coreml::MLFeatureProvider& provider, const char* name) {
    const auto value = provider.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

} // namespace

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

std::unique_ptr<CampPlusEmbedder> CampPlusEmbedder::load(const ProgressHandler& progressHandler) {
    return std::make_unique<CampPlusEmbedder>(CampPlusModels::load(CampPlusModels::download(false, progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    // Held until the return, so both predictions and the scaling of one clip finish before the
    // next clip starts.
    const std::lock_guard guard(lock_);
    auto waveform = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, static_cast<std::int64_t>(audio.size())},
                                                   MLMultiArrayDataType::float32);
    auto* storage = static_cast<float*>(waveform->dataPointer());
    // Brings samples from the -1 to 1 range to the scale of 16-bit integers: 0.5 becomes 16384.
    for (std::size_t i = 0; i < audio.size(); ++i)
        storage[i] = audio[i] * 32768.0f;

    const auto frontEnd =
        models_.preprocessor->prediction(MLDictionaryFeatureProvider({{"waveform", MLFeatureValue(waveform)}}));
    auto features = arrayOutput(*frontEnd, "features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    const auto network = models_.model->prediction(MLDictionaryFeatureProvider({{"feats", MLFeatureValue(features)}}));
    const auto embedding = arrayOutput(*network, "embedding");
    if (!embedding) throw ASRError::processingFailed("CAM++ produced no `embedding`");

    auto values = valuesOf(*embedding);
    float squares = 0;
    for (const auto x : values)
        squares += x * x;
    const float norm = std::sqrt(squares);
    // A NaN norm fails the test and is used as it is.
    const float divisor = norm <= 1e-9f ? 1e-9f : norm;
    for (auto& x : values)
        x /= divisor;
    return values;
}

// Conversion runs before the lock is taken, so it does not hold up other clips. Locking here as
// well would deadlock, since std::mutex is not recursive.
std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
    return embed(AudioConverter().resampleAudioFile(audioURL));
}

// Does not divide by the norms, so the result is a cosine only for unit-length inputs such as
// embed returns: {0.6, 0.8} with {0.8, 0.6} gives 0.96, but {3, 4} with itself gives 25.
float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

} // namespace norvox

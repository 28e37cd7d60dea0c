/*
 * Drives a two-function Core ML model whose key-value cache lives in one shared state object.
 * fp16Snapshot() converts a float voice cache to half-precision buffers, reset() writes them into
 * the state, prefill() adds text rows window by window, and generateFrame() then advances one
 * position per frame. position_ ties the steps together: it goes into each model call, and it
 * changes only after the step it counts has succeeded. Public operations that touch the state hold
 * lock_, and the private buffer helpers rely on their caller holding it.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsStateEngine.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t transformerWidth = PocketTtsConstants::transformerDim;
constexpr std::int64_t window = PocketTtsConstants::condPrefillMaxTokens;
constexpr std::int64_t latentDim = PocketTtsConstants::latentDim;

// A position as the model or caller gave it ("1001", "nan").
std::string text(float position) {
    // std::to_string would print "1001.000000"; the stream's default format leaves out the
    // trailing zeros.
    std::ostringstream out;
    out << position;
    return out.str();
}

// These names must match the model's state names exactly; layer 0 gives "k_cache0" and "v_cache0".
std::string keyName(std::int64_t layer) { return "k_cache" + std::to_string(layer); }
std::string valueName(std::int64_t layer) { return "v_cache" + std::to_string(layer); }

std::string describe(PocketTtsStateEngine::StateError::Case errorCase, const std::string& name, std::int64_t expected,
                     std::int64_t actual) {
    using Case = PocketTtsStateEngine::StateError::Case;
    switch (errorCase) {
    case Case::stateBufferMismatch:
        return "stateBufferMismatch(name: " + name + ", expected: " + std::to_string(expected) +
               ", actual: " + std::to_string(actual) + ")";
    case Case::unsupportedStateLayout: return "unsupportedStateLayout(name: " + name + ")";
    case Case::missingOutput: break;
    }
    return "missingOutput(" + name + ")";
}

// A float32 array of `shape` holding the first values of `values`, zeros after.
std::shared_ptr<MLMultiArray> floats(MLMultiArray::Shape shape, std::span<const float> values) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
    // The smaller count guards both sides: a longer input is cut to the shape, a shorter one is
    // not read past its end. Ten rows for a 256-row window copy 10 × 1024 = 10240 of 262144
    // values.
    const auto count = std::min(values.size(), static_cast<std::size_t>(array->count()));
    std::copy_n(values.begin(), count, static_cast<float*>(array->dataPointer()));
    return array;
}

std::shared_ptr<MLMultiArray> scalar(float value) { return floats({1}, std::span(&value, 1)); }

// Calls `run(bufferIndex, storageOffset, length)` for the runs of consecutive elements of a
// validated state array in row-major order: one run when packed, else one per innermost row of
// unit stride, or one per element.
template <typename Run> void forEachRun(const MLMultiArray& array, Run run) {
    // A packed array may have any rank, since its shape is not looked at here. The code below
    // indexes four dimensions, which validateBuffer() must have confirmed.
    if (array.isContiguous()) {
        run(0, 0, array.count());
        return;
    }
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    // index counts elements in the packed buffer, base counts them in storage, and padding makes
    // the two drift apart. Shape {1, 2, 1, 3} with strides {8, 4, 4, 1} gives the runs (0, 0, 3)
    // and (3, 4, 3).
    std::int64_t index = 0;
    for (std::int64_t a = 0; a < shape[0]; ++a)
        for (std::int64_t b = 0; b < shape[1]; ++b)
            for (std::int64_t c = 0; c < shape[2]; ++c) {
                const std::int64_t base = a * strides[0] + b * strides[1] + c * strides[2];
                if (strides[3] == 1) {
                    run(index, base, shape[3]);
                } else {
                    // With an innermost stride of 2 neighbours are not adjacent in storage, so the
                    // runs become (0, 0, 1), (1, 2, 1) and so on.
                    for (std::int64_t d = 0; d < shape[3]; ++d)
                        run(index + d, base + d * strides[3], 1);
                }
                index += shape[3];
            }
}

std::size_t bytesOf(std::int64_t values) { return static_cast<std::size_t>(values) * sizeof(std::uint16_t); }

// Element 0 of the prefill's "new_position", when it reports one.
std::optional<float> reportedPosition(const platform::coreml::MLFeatureProvider& outputs) {
    const auto value = outputs.featureValue("new_position");
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const float position =
        PocketTtsSynthesizer::readFloatArray(*value->multiArrayValue(), 1, "pocket_state prefill new_position")[0];
    // The finiteness test is needed because NaN passes both comparisons. A position equal to the
    // capacity is accepted: it describes a full cache, and the capacity check of the next call
    // deals with it.
    if (!std::isfinite(position) || position < 0 || position > static_cast<float>(capacity)) {
        throw PocketTTSError::processingFailed("PocketTTS state prefill reported new_position " + text(position) +
                                               " outside 0 ... 512");
    }
    return position;
}

std::shared_ptr<MLMultiArray> requiredOutput(const platform::coreml::MLFeatureProvider& outputs,
                                             const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw PocketTtsStateEngine::StateError::missingOutput(name);
    return value->multiArrayValue();
}

} // namespace

// The base class is initialised before the members, so describe() reads name before it is moved
// into name_.
PocketTtsStateEngine::StateError::StateError(Case errorCase, std::string name, std::int64_t expected,
                                             std::int64_t actual)
    : platform::LocalizedError(describe(errorCase, name, expected, actual)), case_(errorCase), name_(std::move(name)),
      expected_(expected), actual_(actual) {}

PocketTtsStateEngine::StateError
PocketTtsStateEngine::StateError::stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual) {
    return {Case::stateBufferMismatch, std::move(name), expected, actual};
}

// The two zeros are placeholders; describe() prints no numbers for this case or for a missing
// output.
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(std::string name) {
    return {Case::unsupportedStateLayout, std::move(name), 0, 0};
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(std::string name) {
    return {Case::missingOutput, std::move(name), 0, 0};
}

PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, std::int64_t layers)
    : models_(std::move(models)), layers_(layers) {
    // Both functions are checked up front because generate supplies the state and prefill is later
    // run on that same state.
    if (!models_.prefill || !models_.generate)
        throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    state_ = models_.generate->makeState();
}

float PocketTtsStateEngine::position() const {
    const std::lock_guard guard(lock_);
    return position_;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    const std::lock_guard guard(lock_);
    const auto layers = static_cast<std::size_t>(layers_);
    // All checks on the snapshot's layer counts and position come before the first write, so a
    // snapshot refused here leaves the state as it was. The size of each buffer is checked only
    // when it is written.
    if (snapshot.kBuffers.size() != layers || snapshot.vBuffers.size() != layers) {
        throw PocketTTSError::processingFailed(
            "PocketTTS state snapshot has " + std::to_string(snapshot.kBuffers.size()) + " key and " +
            std::to_string(snapshot.vBuffers.size()) + " value buffers, expected " + std::to_string(layers_));
    }
    if (!std::isfinite(snapshot.position) || snapshot.position < 0 ||
        snapshot.position > static_cast<float>(capacity)) {
        throw PocketTTSError::processingFailed("PocketTTS state snapshot position " + text(snapshot.position) +
                                               " outside 0 ... 512");
    }
    for (std::int64_t layer = 0; layer < layers_; ++layer) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(layer)], keyName(layer));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(layer)], valueName(layer));
    }
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    const std::lock_guard guard(lock_);
    // One buffer of 512 × 1024 = 524288 zeros serves every layer; the bit pattern 0 is 0.0 in half
    // precision. Its length also makes the write refuse a state array of another size.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(bufferCount), 0);
    for (std::int64_t layer = 0; layer < layers_; ++layer) {
        writeStateBuffer(zeros, keyName(layer));
        writeStateBuffer(zeros, valueName(layer));
    }
    position_ = 0;
}

// Buffers and position are read under one lock, so they belong to the same moment. The buffers
// come out packed whatever the state's strides are, which is the form reset() takes.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
    const std::lock_guard guard(lock_);
    Fp16Snapshot snapshot;
    for (std::int64_t layer = 0; layer < layers_; ++layer) {
        snapshot.kBuffers.push_back(readStateBuffer(keyName(layer)));
        snapshot.vBuffers.push_back(readStateBuffer(valueName(layer)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, std::int64_t tokenCount,
                                   const platform::CancellationToken& token) {
    if (tokenCount < 1) return;
    const std::lock_guard guard(lock_);
    // The whole request is checked before the first window, so a text that is too long changes
    // nothing. At position 125, 300 rows end at 425 and fit into 512.
    PocketTtsSynthesizer::validateKVCacheCapacity(static_cast<std::int64_t>(position_), tokenCount);
    // 300 rows make two calls: offset 0 with 256 rows, then offset 256 with 44. If the second call
    // throws, position_ still counts the first window, whose rows are already in the state.
    for (std::int64_t offset = 0; offset < tokenCount; offset += window) {
        const std::int64_t rows = std::min(tokenCount - offset, window);
        // Clamping start to the input's size keeps subspan() valid when rows are missing. With 300
        // rows asked for but 260 supplied, the second window starts at 262144 and finds 4096
        // values, not 45056; a window wholly past the end gets none.
        const auto start = std::min(static_cast<std::size_t>(offset * transformerWidth), flatConditioning.size());
        const auto available =
            std::min(flatConditioning.size() - start, static_cast<std::size_t>(rows * transformerWidth));
        // The conditioning array has the full window size even for a short last window, so
        // valid_len tells the model how many rows are real.
        MLDictionaryFeatureProvider::Dictionary inputs{
            {"conditioning",
             MLFeatureValue(floats({1, window, transformerWidth}, flatConditioning.subspan(start, available)))},
            {"valid_len", MLFeatureValue(scalar(static_cast<float>(rows)))},
            {"position", MLFeatureValue(scalar(position_))}};
        const auto outputs =
            models_.prefill->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *state_, {}, token);
        // Updated inside the loop because the next window's input reads it. Without a reported
        // position, 125 becomes 381 after 256 rows and 425 after the other 44.
        position_ = reportedPosition(*outputs).value_or(position_ + static_cast<float>(rows));
    }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                std::span<const float> noise,
                                                                const platform::CancellationToken& token) {
    const std::lock_guard guard(lock_);
    PocketTtsSynthesizer::validateKVCacheCapacity(static_cast<std::int64_t>(position_), 1);
    MLDictionaryFeatureProvider::Dictionary inputs{{"sequence", MLFeatureValue(floats({1, 1, latentDim}, sequence))},
                                                   {"latent_init", MLFeatureValue(floats({1, latentDim}, noise))},
                                                   {"position", MLFeatureValue(scalar(position_))}};
    const auto outputs =
        models_.generate->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *state_, {}, token);
    // Both outputs are fetched and read before position_ moves, so a missing or short output
    // leaves the position where it was.
    const auto latent = requiredOutput(*outputs, "latent_final");
    const auto eos = requiredOutput(*outputs, "is_eos");
    Frame frame;
    const auto values = PocketTtsSynthesizer::readFloatArray(*latent, latentDim, "pocket_state generate latent_final");
    std::copy(values.begin(), values.end(), frame.latent.begin());
    // The logit is handed on as it is; comparing it with the end-of-speech threshold is left to
    // the caller.
    frame.eosLogit = PocketTtsSynthesizer::readFloatArray(*eos, 1, "pocket_state generate is_eos")[0];
    position_ += 1;
    return frame;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      std::int64_t layers) {
    // half is the number of floats in the key part of a layer's cache, and the value part has as
    // many. For S = 125 it is 125 × 1024 = 128000, out of 256000 floats per layer.
    const std::int64_t half =
        PocketTtsSynthesizer::checkedSnapshotLength(snapshot, layers, "capacity") * transformerWidth;
    // The first layer's offset stands for all layers, because the engine keeps a single position;
    // with no layers it is 0.
    const auto offset = snapshot.layers.empty() ? 0 : snapshot.layers.front().offset;
    if (offset < 0 || offset > capacity) {
        throw PocketTTSError::processingFailed("voice snapshot offset " + std::to_string(offset) +
                                               " outside 0 ... 512");
    }
    // Position p starts at p × 1024 in the source and in the state buffer alike, so the rows
    // convert as one block. For S = 125 the first 128000 of 524288 values are set and the rest
    // stay zero.
    const auto convert = [](std::span<const float> values) {
        std::vector<std::uint16_t> buffer(static_cast<std::size_t>(bufferCount), 0);
        platform::accelerate::convertFloatToHalf(values, buffer);
        return buffer;
    };
    Fp16Snapshot result;
    for (const auto& layer : snapshot.layers) {
        const std::span<const float> cache(layer.cache);
        result.kBuffers.push_back(convert(cache.first(static_cast<std::size_t>(half))));
        result.vBuffers.push_back(convert(cache.subspan(static_cast<std::size_t>(half))));
    }
    result.position = static_cast<float>(offset);
    return result;
}

void PocketTtsStateEngine::writeStateBuffer(std::span<const std::uint16_t> buffer, const std::string& name) {
    state_->withMultiArray(name, [&](MLMultiArray& array) {
        // Comparing the array's count with the source's size before copying keeps the copies below
        // within both buffers. The storage pointer is used only inside this callback, while the
        // state lends out the array.
        validateBuffer(array, name, static_cast<std::int64_t>(buffer.size()));
        auto* storage = static_cast<std::uint16_t*>(array.dataPointer());
        forEachRun(array, [&](std::int64_t index, std::int64_t offset, std::int64_t length) {
            std::memcpy(storage + offset, buffer.data() + index, bytesOf(length));
        });
    });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) {
    std::vector<std::uint16_t> buffer;
    state_->withMultiArray(name, [&](MLMultiArray& array) {
        // The array's own count is passed as the expected one, so only the element type and the
        // layout can be refused here; the result then takes that count as its size.
        validateBuffer(array, name, array.count());
        buffer.resize(static_cast<std::size_t>(array.count()));
        const auto* storage = static_cast<const std::uint16_t*>(array.dataPointer());
        forEachRun(array, [&](std::int64_t index, std::int64_t offset, std::int64_t length) {
            std::memcpy(buffer.data() + index, storage + offset, bytesOf(length));
        });
    });
    return buffer;
}

void PocketTtsStateEngine::validateBuffer(const MLMultiArray& array, const std::string& name,
                                          std::int64_t expectedCount) {
    // The element type comes first because the buffers are copied as raw 16-bit patterns, which
    // would be meaningless in an array of another type.
    if (array.dataType() != MLMultiArrayDataType::float16) throw StateError::unsupportedStateLayout(name);
    if (array.count() != expectedCount) throw StateError::stateBufferMismatch(name, expectedCount, array.count());
    // Rank and stride signs matter only for arrays that are not packed: forEachRun() copies a
    // packed one in a single run and walks the others through exactly four dimensions.
    const bool walkable = array.shape().size() == 4 && !array.hasNegativeStride();
    if (!array.isContiguous() && !walkable) throw StateError::unsupportedStateLayout(name);
}

} // namespace norvox

// The flow-LM key-value cache: building, copying and checking it, conditioning it on voice and
// text, and the one-position flow-LM step.
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizerLogger.hpp"

#include <algorithm>
#include <cmath>

namespace norvox::PocketTtsSynthesizer {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Dictionary = MLDictionaryFeatureProvider::Dictionary;

// Number of positions each layer's cache can hold. It sizes the cache arrays and bounds the
// counters, so both follow from this one constant.
constexpr std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t heads = 16;
constexpr std::int64_t headWidth = 64;
constexpr std::int64_t rowWidth = PocketTtsConstants::embeddingDim;
// Floats of one position of one half (keys or values) of a layer's cache.
constexpr std::int64_t positionFloats = heads * headWidth;

std::shared_ptr<MLMultiArray> zeros(MLMultiArray::Shape shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// A one-element float32 array, the form in which the models receive positions and valid_len.
std::shared_ptr<MLMultiArray> counter(double value) {
    auto array = zeros({1});
    array->setValue(0, value);
    return array;
}

// Element 0 of a counter, truncated; none when it has no element or is not finite in 0 ... 512.
std::optional<std::int64_t> counterValue(const MLMultiArray& counter) {
    if (counter.count() < 1) return std::nullopt;
    // The comparison is made in float. NaN and infinity must be refused before the integer cast
    // below, which would be undefined for them.
    const auto value = static_cast<float>(counter.value(0));
    if (!std::isfinite(value) || value < 0 || value > static_cast<float>(capacity)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// A split cache keeps keys and values in two arrays of the same shape. A joined cache puts both in
// one array whose first dimension selects the half: index 0 for keys, index 1 for values.
MLMultiArray::Shape cacheShape(bool split) {
    return split ? MLMultiArray::Shape{1, capacity, heads, headWidth}
                 : MLMultiArray::Shape{2, 1, capacity, heads, headWidth};
}

// Fetches an output that must exist and must be an array. `what` is the start of the error message
// and `name` is appended to it.
std::shared_ptr<MLMultiArray> requiredArray(const platform::coreml::MLFeatureProvider& outputs, const std::string& name,
                                            const std::string& what) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw PocketTTSError::processingFailed(what + name);
    return value->multiArrayValue();
}

// Copies `count` floats of `from` into the packed float32 array `to` at element `at`.
void copyInto(MLMultiArray& to, std::int64_t at, std::span<const float> from) {
    std::copy(from.begin(), from.end(), static_cast<float*>(to.dataPointer()) + at);
}

std::shared_ptr<const platform::coreml::MLFeatureProvider> predict(const MLModel& model, Dictionary inputs,
                                                                   const platform::CancellationToken& token) {
    return model.prediction(MLDictionaryFeatureProvider(std::move(inputs)), {}, token);
}

// One conditioning row through the per-token model.
void feedRow(std::span<const float> row, KVCacheState& state, const MLModel& model, const PocketTtsLayerKeys& keys,
             const platform::CancellationToken& token) {
    auto conditioning = createConditioningToken(row, 0, rowWidth);
    // One position is checked for each row, so rows that overflow the cache fail at the first one
    // that does not fit, after the earlier rows have already changed the state.
    validateKVCacheCapacity(kvCachePosition(state), 1);
    Dictionary inputs{{"conditioning", MLFeatureValue(std::move(conditioning))}};
    // The cache inputs are the outputs of the preceding call, which is why rows have to be fed
    // strictly one after another.
    addCacheInputs(inputs, state, static_cast<std::int64_t>(keys.cacheKeys.size()));
    extractCacheOutputs(*predict(model, std::move(inputs), token), state, keys, "cond_step");
}

// The rows, in order, through the windowed model when the request allows it, else one by one.
void feedRows(const std::vector<std::span<const float>>& rows, KVCacheState& state, const PrefillRequest& request,
              const platform::CancellationToken& token) {
    if (rows.empty()) return;
    // The flag decides, and the pointers are only a further condition: loadStepPipeline fills the
    // prefill model with the per-token model when prefill is off, so a non-null pointer does not
    // prove that a windowed model exists.
    if (request.useFastPrefill && request.prefillModel && request.prefillLayerKeys) {
        // The windowed call takes one contiguous block, while the rows are views into separate
        // vectors, so they are joined first.
        std::vector<float> flat;
        flat.reserve(rows.size() * rowWidth);
        for (const auto row : rows)
            flat.insert(flat.end(), row.begin(), row.end());
        runCondPrefill(flat, static_cast<std::int64_t>(rows.size()), state, *request.prefillModel,
                       *request.prefillLayerKeys, token);
        return;
    }
    for (const auto row : rows)
        feedRow(row, state, request.model, request.layerKeys, token);
}

// The voice rows of a prompt voice: the BOS-before-voice row, then the prompt frames.
std::vector<std::span<const float>> voiceRows(const PrefillRequest& request) {
    const auto& voice = request.voice;
    // A voice without prompt frames yields no rows, not even the BOS-before-voice row, and so does
    // not need that constant.
    if (voice.promptLength < 1) return {};
    if (!request.bosBeforeVoice) {
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language "
            "pack to get constants_bin/bos_before_voice.bin (added in the Norvox #592 fix).");
    }
    if (request.bosBeforeVoice->size() != static_cast<std::size_t>(rowWidth)) {
        throw PocketTTSError::processingFailed(
            "bos_before_voice has " + std::to_string(request.bosBeforeVoice->size()) + " floats, expected 1024");
    }
    const auto promptFloats = static_cast<std::size_t>(voice.promptLength) * rowWidth;
    // Only a prompt that is too short is refused; floats beyond promptLength rows are ignored. A
    // promptLength of 125 needs 125 * 1024 = 128000 floats and gives 126 rows, counting the
    // leading one.
    if (voice.audioPrompt.size() < promptFloats) {
        throw PocketTTSError::processingFailed("PocketTTS voice prompt has " +
                                               std::to_string(voice.audioPrompt.size()) + " floats, expected " +
                                               std::to_string(promptFloats));
    }
    // The rows are views, not copies, so the constant and the voice data must stay alive until the
    // rows have been fed.
    std::vector<std::span<const float>> rows{*request.bosBeforeVoice};
    const std::span<const float> prompt(voice.audioPrompt);
    for (std::size_t frame = 0; frame < static_cast<std::size_t>(voice.promptLength); ++frame)
        rows.push_back(prompt.subspan(frame * rowWidth, rowWidth));
    return rows;
}

// Checks each embedding's width and returns views into the caller's vectors, which must outlive
// the result. An empty input gives no rows.
std::vector<std::span<const float>> textRows(std::span<const std::vector<float>> embeddings) {
    std::vector<std::span<const float>> rows;
    rows.reserve(embeddings.size());
    for (std::size_t index = 0; index < embeddings.size(); ++index) {
        if (embeddings[index].size() != static_cast<std::size_t>(rowWidth)) {
            throw PocketTTSError::processingFailed("PocketTTS text embedding row " + std::to_string(index) + " has " +
                                                   std::to_string(embeddings[index].size()) + " floats, expected 1024");
        }
        rows.emplace_back(embeddings[index]);
    }
    return rows;
}

} // namespace

// Creates one cache and one counter at 0 for each layer. Whether vCaches is engaged records the
// layout, and addCacheInputs and extractCacheOutputs go by it later, so it is set even when there
// are no layers.
KVCacheState emptyKVCacheState(std::int64_t layers, bool splitKV) {
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        state.caches.push_back(zeros(cacheShape(splitKV)));
        if (splitKV) state.vCaches->push_back(zeros(cacheShape(true)));
        state.positions.push_back(counter(0));
    }
    return state;
}

// Checks a snapshot against the model before anything is copied and returns the number of
// positions each layer holds. A layer must have exactly length * 2 * 1024 floats, keys and values
// together: a length of 125 requires 256000. A length of 0 is accepted if the layers are empty.
std::int64_t checkedSnapshotLength(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers,
                                   std::string_view capacityName) {
    const auto count = static_cast<std::int64_t>(snapshot.layers.size());
    if (count != layers) {
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(count) +
                                               " != model layer count " + std::to_string(layers));
    }
    const std::int64_t length = snapshot.cacheSeqLen;
    // Bounding the length first also keeps the multiplication by positionFloats below small.
    if (length > capacity) {
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(length) + " exceeds " +
                                               std::string(capacityName) + " " + std::to_string(capacity));
    }
    const std::int64_t rows = std::max<std::int64_t>(length, 0); // a negative length passes only without layers
    const std::int64_t half = rows * positionFloats;
    for (std::size_t layer = 0; layer < snapshot.layers.size(); ++layer) {
        const auto floats = static_cast<std::int64_t>(snapshot.layers[layer].cache.size());
        // The clamped row count would let a negative length pass with empty layers, so the sign is
        // tested here as well.
        if (floats != 2 * half || length < 0) {
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(layer) + " has " +
                                                   std::to_string(floats) + " floats, expected " +
                                                   std::to_string(length * 2 * positionFloats));
        }
    }
    return rows;
}

// Turns a stored voice into a live cache. Each layer's floats are the keys of all its positions
// followed by the values of all its positions; both halves are copied to the start of
// full-capacity arrays, leaving the later positions free for text and audio.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers, bool splitKV) {
    // The check guarantees 2 * half floats in every layer, so the splits at `half` below stay in
    // range.
    const std::int64_t half = checkedSnapshotLength(snapshot, layers, "model capacity") * positionFloats;
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (const auto& layer : snapshot.layers) {
        const std::span<const float> cache(layer.cache);
        const auto keys = cache.first(static_cast<std::size_t>(half));
        const auto values = cache.subspan(static_cast<std::size_t>(half));
        auto joinedOrKeys = zeros(cacheShape(splitKV));
        copyInto(*joinedOrKeys, 0, keys);
        if (splitKV) {
            auto valueCache = zeros(cacheShape(true));
            copyInto(*valueCache, 0, values);
            state.vCaches->push_back(std::move(valueCache));
        } else {
            // The value half starts after room for all positions, not just the filled ones. With
            // 512 positions of 1024 floats that is element 524288, whatever the snapshot's length.
            copyInto(*joinedOrKeys, capacity * positionFloats, values);
        }
        state.caches.push_back(std::move(joinedOrKeys));
        // The counter comes from the layer's own offset, not from cacheSeqLen. Offsets that differ
        // between layers are caught by kvCachePosition when the state is next used.
        state.positions.push_back(counter(static_cast<double>(layer.offset)));
    }
    return state;
}

// Duplicates the arrays themselves. Copying the struct would copy only the shared pointers, and
// both states would then refer to the same cache data. A joined state stays joined, because
// vCaches is copied only if engaged.
KVCacheState cloneKVCacheState(const KVCacheState& state) {
    const auto copies = [](const KVCacheState::Arrays& arrays) {
        KVCacheState::Arrays result;
        result.reserve(arrays.size());
        for (const auto& array : arrays)
            result.push_back(array->copy());
        return result;
    };
    KVCacheState copy{copies(state.caches), std::nullopt, copies(state.positions)};
    if (state.vCaches) copy.vCaches = copies(*state.vCaches);
    return copy;
}

// Returns the position shared by all layers, and throws if there are no counters, if one is
// unreadable, or if two disagree. Counters of 126, 126 and 125 are refused, as the layers would no
// longer describe the same sequence.
std::int64_t kvCachePosition(const KVCacheState& state) {
    if (state.positions.empty())
        throw PocketTTSError::processingFailed("PocketTTS KV cache state has no position counters");
    const auto first = counterValue(*state.positions.front());
    for (const auto& position : state.positions) {
        // An unreadable first counter throws on the first pass, which is what makes the
        // dereference after the loop valid.
        if (!first || counterValue(*position) != first) {
            throw PocketTTSError::processingFailed("PocketTTS KV cache layer positions are inconsistent");
        }
    }
    return *first;
}

// Accepts a request that ends exactly at capacity: with 512 positions, 500 + 12 fits and 500 + 13
// throws.
void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions) {
    // The room is computed by subtraction once the current position is known to be in range, so a
    // huge request cannot overflow a sum.
    const bool fits = currentPosition >= 0 && currentPosition <= capacity && additionalPositions >= 0 &&
                      additionalPositions <= capacity - currentPosition;
    if (!fits) {
        throw PocketTTSError::processingFailed(
            "PocketTTS KV cache capacity exceeded: position " + std::to_string(currentPosition) + ", requested " +
            std::to_string(additionalPositions) + " additional position(s), capacity " + std::to_string(capacity));
    }
}

// Cuts one row of `dim` floats starting at `offset` and copies it into a {1, 1, dim} array.
// `offset` counts floats, not rows.
std::shared_ptr<MLMultiArray> createConditioningToken(std::span<const float> values, std::size_t offset,
                                                      std::int64_t dim) {
    // The order matters. A negative dim must be refused before the unsigned cast, and an offset
    // past the end before the subtraction, which would otherwise wrap around. For 2048 floats and
    // a dim of 1024, offset 1024 passes and 1025 throws.
    if (dim < 0 || offset > values.size() || static_cast<std::uint64_t>(dim) > values.size() - offset) {
        throw PocketTTSError::processingFailed("PocketTTS conditioning row at " + std::to_string(offset) +
                                               " of width " + std::to_string(dim) + " runs past " +
                                               std::to_string(values.size()) + " floats");
    }
    return float32Array({1, 1, dim}, values.subspan(offset, static_cast<std::size_t>(dim)));
}

// Adds the state's arrays under the fixed input names of the models: k_cache0 and v_cache0 for a
// split layer 0, cache0 for a joined one, and position0 in both layouts. Only the layers the state
// really has are added, and an entry already present under such a name is replaced.
void addCacheInputs(Dictionary& inputs, const KVCacheState& state, std::int64_t layers) {
    const auto count = std::min<std::int64_t>(layers, static_cast<std::int64_t>(state.caches.size()));
    for (std::int64_t layer = 0; layer < count; ++layer) {
        const std::string index = std::to_string(layer);
        const auto at = static_cast<std::size_t>(layer);
        if (state.vCaches && at < state.vCaches->size()) {
            inputs.insert_or_assign("k_cache" + index, MLFeatureValue(state.caches[at]));
            inputs.insert_or_assign("v_cache" + index, MLFeatureValue((*state.vCaches)[at]));
        } else {
            inputs.insert_or_assign("cache" + index, MLFeatureValue(state.caches[at]));
        }
        if (at < state.positions.size())
            inputs.insert_or_assign("position" + index, MLFeatureValue(state.positions[at]));
    }
}

// Makes the model's outputs the new state by replacing the array pointers, so the state advances
// without copying cache data. Output names come from the keys, unlike the fixed input names. A
// missing output throws after earlier layers may already have been replaced, so a state must not
// be used further after such a failure.
void extractCacheOutputs(const platform::coreml::MLFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& keys, const std::string& modelLabel) {
    const std::size_t layers = keys.cacheKeys.size();
    // The lists only grow. Slots added here are null until the loop below fills them.
    state.caches.resize(std::max(state.caches.size(), layers));
    state.positions.resize(std::max(state.positions.size(), layers));
    for (std::size_t layer = 0; layer < layers; ++layer) {
        // Cache and position are both fetched before either is stored, so a layer lacking one of
        // them keeps its old pair.
        auto cache = requiredArray(outputs, keys.cacheKeys[layer], "Missing " + modelLabel + " cache output: ");
        const auto& positionName = layer < keys.positionKeys.size() ? keys.positionKeys[layer] : std::string();
        auto position = requiredArray(outputs, positionName, "Missing " + modelLabel + " position output: ");
        state.caches[layer] = std::move(cache);
        state.positions[layer] = std::move(position);
        if (!keys.vCacheKeys) continue;
        const auto& valueName = layer < keys.vCacheKeys->size() ? (*keys.vCacheKeys)[layer] : std::string();
        auto valueCache = requiredArray(outputs, valueName, "Missing " + modelLabel + " v-cache output: ");
        // The state's layout was fixed when it was built. Value outputs are required whenever the
        // keys name them, but are stored only in a split state.
        if (state.vCaches) {
            state.vCaches->resize(std::max(state.vCaches->size(), layers));
            (*state.vCaches)[layer] = std::move(valueCache);
        }
    }
}

// Feeds many rows in few calls by cutting them into windows of fixed size. Each call gets the full
// window shape, and valid_len tells how many of its rows count: a window's worth plus 3 rows takes
// two calls, the second with valid_len 3.
void runCondPrefill(std::span<const float> flatConditioning, std::int64_t tokenCount, KVCacheState& state,
                    const MLModel& model, const PocketTtsLayerKeys& keys, const platform::CancellationToken& token) {
    if (tokenCount < 1) return;
    // The whole count is checked before the first call, so an overflow here leaves the state
    // untouched. Only real rows count; the padding of the last window needs no room.
    validateKVCacheCapacity(kvCachePosition(state), tokenCount);
    constexpr std::int64_t window = PocketTtsConstants::condPrefillMaxTokens;
    for (std::int64_t offset = 0; offset < tokenCount; offset += window) {
        const std::int64_t rows = std::min(tokenCount - offset, window);
        auto conditioning = zeros({1, window, rowWidth});
        // Both sizes are cut to what the span holds, so the subtraction and the subspan stay valid
        // even if fewer floats arrive than tokenCount promises.
        const auto start = std::min(static_cast<std::size_t>(offset * rowWidth), flatConditioning.size());
        const auto available = std::min(flatConditioning.size() - start, static_cast<std::size_t>(rows * rowWidth));
        copyInto(*conditioning, 0, flatConditioning.subspan(start, available));
        Dictionary inputs{{"conditioning", MLFeatureValue(std::move(conditioning))},
                          {"valid_len", MLFeatureValue(counter(static_cast<double>(rows)))}};
        addCacheInputs(inputs, state, static_cast<std::int64_t>(keys.cacheKeys.size()));
        // The state has to be updated inside the loop, because the next window continues from the
        // caches and positions this one returned.
        extractCacheOutputs(*predict(model, std::move(inputs), token), state, keys, "cond_prefill");
    }
}

// Runs the model for one position: it takes the previous latent as `sequence`, advances the cache
// by one, and returns the transformer output for flow decoding together with the EOS logit for the
// stop rule.
FlowLMStepResult runFlowLMStep(const std::shared_ptr<MLMultiArray>& sequence,
                               const std::shared_ptr<MLMultiArray>& bosEmb, KVCacheState& state, const MLModel& model,
                               const PocketTtsLayerKeys& keys, const platform::CancellationToken& token) {
    validateKVCacheCapacity(kvCachePosition(state), 1);
    if (!keys.transformerOut || !keys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    Dictionary inputs{{"sequence", MLFeatureValue(sequence)}};
    // Only the joined-cache model has this input. A split-cache model receives the BOS values as
    // its first sequence instead.
    if (!keys.vCacheKeys) inputs.emplace("bos_emb", MLFeatureValue(bosEmb));
    addCacheInputs(inputs, state, static_cast<std::int64_t>(keys.cacheKeys.size()));
    const auto outputs = predict(model, std::move(inputs), token);
    const auto transformer = outputs->featureValue(*keys.transformerOut);
    if (!transformer || !transformer->multiArrayValue())
        throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto logit = outputs->featureValue(*keys.eosLogit);
    // The element count is tested as well, since element 0 is read just below.
    if (!logit || !logit->multiArrayValue() || logit->multiArrayValue()->count() < 1) {
        throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    }
    const auto eos = static_cast<float>(logit->multiArrayValue()->value(0));
    // The cache is taken over only after the other two outputs have proved usable, so a call that
    // lacks one of them leaves the state at its old position.
    extractCacheOutputs(*outputs, state, keys, "flowlm_step");
    return {transformer->multiArrayValue(), eos};
}

// Builds the cache for a chunk in a fixed order: voice first, then text. The voice is either
// restored from a snapshot without a model call or fed as prompt rows into an empty cache; a
// snapshot wins if both are present.
KVCacheState prefillKVCache(const PrefillRequest& request, const platform::CancellationToken& token) {
    const auto layers = static_cast<std::int64_t>(request.layerKeys.cacheKeys.size());
    // The layout follows the conditioning model's keys, so the state matches the model that will
    // fill it.
    const bool split = request.layerKeys.vCacheKeys.has_value();
    const auto& voice = request.voice;
    // Every size is checked before the first model call.
    const auto text = textRows(request.textEmbeddings);
    const auto prompt = voice.cacheSnapshot ? std::vector<std::span<const float>>{} : voiceRows(request);

    KVCacheState state = voice.cacheSnapshot ? kvCacheStateFromSnapshot(*voice.cacheSnapshot, layers, split)
                                             : emptyKVCacheState(layers, split);
    feedRows(prompt, state, request, token);
    feedRows(text, state, request, token);
    // Read without kvCachePosition, which throws when there are no counters; here that case is
    // merely logged as unknown.
    const auto position = state.positions.empty() ? std::nullopt : counterValue(*state.positions.front());
    logger().info("KV cache prefilled to position " + (position ? std::to_string(*position) : std::string("unknown")));
    return state;
}

// Appends text after whatever the state already holds, for a cache whose voice has been
// conditioned earlier. Nothing in the voice part of the request is read, and an empty text makes
// no model call.
void prefillText(const PrefillRequest& request, KVCacheState& state, const platform::CancellationToken& token) {
    feedRows(textRows(request.textEmbeddings), state, request, token);
}

} // namespace norvox::PocketTtsSynthesizer

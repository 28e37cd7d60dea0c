/*
 * Cuts two parallel sample sequences into fixed blocks and runs each pair through a recurrent
 * model, carrying the states from one call to the next. The public operations go through
 * exclusive(), which holds the gate and wipes the clip if the work throws. Inside it, input is
 * appended to the pending buffers, runCall() handles one block at a time, and emit() removes the
 * latency and counts what is delivered. flush() uses the difference between samples taken in and
 * given out to decide how much of the zero-padded tail to return.
 */
#include "Norvox/VAD/LocalVqeStream.hpp"

#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/VAD/LocalVqeError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cstring>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr const char* stateInputPrefix = "in_";
constexpr const char* stateOutputPrefix = "out_";

// Does not check sizes: the block must hold as many floats as the array has elements. The
// constructor ensures this by requiring both input shapes to hold samplesPerCall_ elements.
void copyInto(MLMultiArray& array, std::span<const float> block) {
    std::memcpy(array.dataPointer(), block.data(), block.size() * sizeof(float));
}

void append(std::vector<float>& to, std::span<const float> samples) {
    to.insert(to.end(), samples.begin(), samples.end());
}

} // namespace

// Checks the model against the contract up front, so that a wrong block size or an unpaired state
// fails here and not in the middle of a clip.
LocalVqeStream::LocalVqeStream(std::shared_ptr<const platform::coreml::MLModel> model, int samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall) {
    const auto& description = model_->modelDescription();
    const auto* mic = description.inputDescription("mic");
    const auto* ref = description.inputDescription("ref");
    if (!mic || !ref || !mic->multiArrayConstraint || !ref->multiArrayConstraint) {
        throw LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
    }
    const auto& micShape = mic->multiArrayConstraint->shape;
    const auto& refShape = ref->multiArrayConstraint->shape;
    // A flexible (negative) dimension or an overflowing product leaves no count: -1 in the message.
    const auto consumed = shapeElementCount(micShape).value_or(-1);
    if (samplesPerCall_ < 1 || consumed != samplesPerCall_ || refShape != micShape) {
        throw LocalVqeError::modelLoadingFailed("model consumes " + std::to_string(consumed) +
                                                " samples per call, expected " + std::to_string(samplesPerCall_));
    }
    micInput_ = std::make_shared<MLMultiArray>(micShape, MLMultiArrayDataType::float32);
    refInput_ = std::make_shared<MLMultiArray>(refShape, MLMultiArrayDataType::float32);

    // Finds the states by name: an input "in_h" is stored as "h" and needs an output "out_h". The
    // inputs "mic" and "ref" lack the prefix and are passed over.
    for (const auto& input : description.inputDescriptions) {
        if (!input.name.starts_with(stateInputPrefix) || !input.multiArrayConstraint) continue;
        auto name = input.name.substr(std::strlen(stateInputPrefix));
        if (!description.outputDescription(stateOutputPrefix + name)) {
            throw LocalVqeError::modelLoadingFailed("state '" + name + "' has no matching output");
        }
        // Uses the name before the next line moves it away.
        stateInputs_[name] = *input.multiArrayConstraint;
        stateNames_.push_back(std::move(name));
    }
    if (stateNames_.empty()) throw LocalVqeError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
    std::sort(stateNames_.begin(), stateNames_.end());
    states_ = zeroStates(stateNames_, stateInputs_);
}

// Defined ahead of its callers because the deduced return type must be known where it is used. If
// acquire() throws, no Held exists yet, so a gate that was never obtained is not released.
template <typename Work> auto LocalVqeStream::exclusive(const platform::CancellationToken& token, Work&& work) {
    gate_.acquire(token);
    const OperationGate::Held held(gate_);
    // Stands outside the try block, so a cancellation noticed before the work begins opens the
    // gate again but leaves the clip intact.
    token.throwIfCancelled();
    // Work may fail halfway, with input appended but not consumed or only some states replaced.
    // Such a clip cannot be continued, so it is dropped whole.
    try {
        return work();
    } catch (...) {
        clearClip(); // before `held` opens the gate
        throw;
    }
}

std::vector<float> LocalVqeStream::enhance(std::span<const float> mic, std::span<const float> reference,
                                           const platform::CancellationToken& token) {
    // Checked before the gate, so a mismatch neither waits nor disturbs the current clip.
    if (mic.size() != reference.size()) {
        throw LocalVqeError::lengthMismatch(static_cast<std::int64_t>(mic.size()),
                                            static_cast<std::int64_t>(reference.size()));
    }
    return exclusive(token, [&] { return enhanceExclusive(mic, reference, token); });
}

std::vector<float> LocalVqeStream::flush(const platform::CancellationToken& token) {
    return exclusive(token, [&] { return flushExclusive(token); });
}

void LocalVqeStream::reset(const platform::CancellationToken& token) {
    exclusive(token, [&] { clearClip(); });
}

// Returns nothing until a full block has gathered and the latency is used up. With 4096-sample
// blocks, 5000 samples give one call and 4096 - 256 = 3840 samples out, and 904 stay pending for
// the next call.
std::vector<float> LocalVqeStream::enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                                    const platform::CancellationToken& token) {
    append(pendingMic_, mic);
    append(pendingRef_, reference);
    samplesIn_ += static_cast<std::int64_t>(mic.size());
    const auto block = static_cast<std::size_t>(samplesPerCall_);
    std::vector<float> output;
    output.reserve(pendingMic_.size() / block * block);
    std::size_t consumed = 0;
    // The subtraction is unsigned but cannot wrap, since consumed grows only by blocks that fit.
    // The spans point into the pending buffers, which must therefore keep their size until the
    // loop ends.
    while (pendingMic_.size() - consumed >= block) {
        append(output, runCall(std::span(pendingMic_).subspan(consumed, block),
                               std::span(pendingRef_).subspan(consumed, block), token));
        consumed += block;
    }
    const auto consumedEnd = static_cast<std::ptrdiff_t>(consumed);
    // Consumed input is removed once after the loop, from both buffers by the same amount, so
    // microphone and reference stay aligned.
    pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + consumedEnd);
    pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + consumedEnd);
    return emit(std::move(output));
}

// Continuing from 5000 samples in and 3840 out, 1160 are still owed. The 904 pending samples are
// padded to 4096, run through the model and cut to 1160, which makes 5000 in total.
std::vector<float> LocalVqeStream::flushExclusive(const platform::CancellationToken& token) {
    const auto remaining = samplesIn_ - samplesOut_;
    // Some output is still owed whenever a sample was fed, because the latency holds samples back,
    // so this is the empty clip.
    if (remaining < 1) {
        clearClip();
        return {};
    }
    // At least the latency's worth of zeros, so the held-back samples come out, in whole blocks.
    const auto block = static_cast<std::size_t>(samplesPerCall_);
    // Rounds pending plus latency up to whole blocks: with 4096-sample blocks, 904 pending need
    // one block, but 4000 need two, as 4256 exceeds 4096.
    const auto padded = block * ((pendingMic_.size() + outputDelaySamples + block - 1) / block);
    pendingMic_.resize(padded, 0.0f);
    pendingRef_.resize(padded, 0.0f);
    std::vector<float> output;
    output.reserve(padded);
    for (std::size_t start = 0; start < padded; start += block)
        append(output, runCall(std::span(pendingMic_).subspan(start, block),
                               std::span(pendingRef_).subspan(start, block), token));
    auto emitted = emit(std::move(output));
    // emit() has also counted the padding's output in samplesOut_, which does no harm because
    // clearClip() zeroes the counters next.
    if (static_cast<std::int64_t>(emitted.size()) > remaining) emitted.resize(static_cast<std::size_t>(remaining));
    clearClip();
    return emitted;
}

// Keeps the input arrays and state names, which belong to the stream and not to the clip. Emptying
// states_ makes the next runCall() create new zeros.
void LocalVqeStream::clearClip() {
    states_.clear();
    pendingMic_.clear();
    pendingRef_.clear();
    samplesIn_ = 0;
    samplesOut_ = 0;
    leadingSamplesToDrop_ = outputDelaySamples;
}

// The latency may span several outputs: a first output of 160 samples is dropped whole and leaves
// 96 to drop from the next.
std::vector<float> LocalVqeStream::emit(std::vector<float> output) {
    if (leadingSamplesToDrop_ > 0) {
        const auto dropped = std::min(static_cast<std::int64_t>(output.size()), leadingSamplesToDrop_);
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(dropped));
        leadingSamplesToDrop_ -= dropped;
    }
    samplesOut_ += static_cast<std::int64_t>(output.size());
    return output;
}

// Replaces states_ as it goes and may throw partway, so it relies on exclusive() to clear the
// clip.
std::vector<float> LocalVqeStream::runCall(std::span<const float> mic, std::span<const float> reference,
                                           const platform::CancellationToken& token) {
    token.throwIfCancelled();
    if (states_.empty()) states_ = zeroStates(stateNames_, stateInputs_);
    // The same two input arrays are overwritten for every block, which is why calls on one stream
    // must not overlap.
    copyInto(*micInput_, mic);
    copyInto(*refInput_, reference);
    std::shared_ptr<const platform::coreml::MLFeatureProvider> output;
    try {
        platform::coreml::MLDictionaryFeatureProvider::Dictionary inputs{{"mic", MLFeatureValue(micInput_)},
                                                                         {"ref", MLFeatureValue(refInput_)}};
        for (const auto& name : stateNames_) {
            if (const auto state = states_.find(name); state != states_.end())
                inputs.emplace(stateInputPrefix + name, MLFeatureValue(state->second));
        }
        output = model_->prediction(platform::coreml::MLDictionaryFeatureProvider(std::move(inputs)),
                                    platform::coreml::MLPredictionOptions(), token);
    } catch (const platform::CancellationError&) {
        throw platform::CancellationError();
    } catch (const std::exception& error) {
        // A prediction that fails with some other error after cancellation is still reported as a
        // cancellation, not as a processing failure.
        if (token.isCancelled()) throw platform::CancellationError();
        throw LocalVqeError::modelProcessingFailed(platform::describe(error));
    }
    // A cancellation that arrives during a successful prediction discards its result before any
    // state is stored.
    token.throwIfCancelled();

    // Each state output is kept as it is and fed back unchanged at the next call.
    for (const auto& name : stateNames_) {
        const auto value = output->featureValue(stateOutputPrefix + name);
        if (!value || !value->multiArrayValue())
            throw LocalVqeError::modelProcessingFailed("missing state output '" + name + "'");
        states_[name] = value->multiArrayValue();
    }
    const auto enhanced = output->featureValue("enhanced");
    if (!enhanced || !enhanced->multiArrayValue())
        throw LocalVqeError::modelProcessingFailed("missing 'enhanced' output");
    // Copies the samples out and always yields samplesPerCall_ of them, which the counting in
    // emit() and flushExclusive() depends on.
    return floats(*enhanced->multiArrayValue(), samplesPerCall_);
}

std::map<std::string, LocalVqeStream::Array>
LocalVqeStream::zeroStates(const std::vector<std::string>& names,
                           const std::map<std::string, platform::coreml::MLMultiArrayConstraint>& declared) {
    // Of the declared element type, so a model with half-precision states takes its first zeros
    // as it takes the states it gives back; new arrays are zero-filled.
    std::map<std::string, Array> states;
    // A name without a declaration would be left out; the constructor fills both containers
    // together, so each state gets an array.
    for (const auto& name : names) {
        if (const auto input = declared.find(name); input != declared.end())
            states.emplace(name, std::make_shared<MLMultiArray>(input->second.shape, input->second.dataType));
    }
    return states;
}

// A negative count gives an empty result, and an array shorter than count leaves zeros at the end.
std::vector<float> LocalVqeStream::floats(const MLMultiArray& array, std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
    const auto n = std::min(array.count(), static_cast<std::int64_t>(values.size()));
    // A raw copy is right only for float32 elements lying in order without gaps; other layouts and
    // element types are read and converted one by one.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous() && !array.hasNegativeStride()) {
        std::memcpy(values.data(), array.dataPointer(), static_cast<std::size_t>(n) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < n; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    }
    return values;
}

} // namespace norvox

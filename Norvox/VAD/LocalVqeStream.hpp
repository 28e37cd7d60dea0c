#pragma once

#include "Norvox/VAD/OperationGate.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLMultiArrayConstraint.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Block-by-block voice enhancement of a microphone signal against the far-end reference with
// one recurrent model. Audio comes in pieces of any length; the stream cuts it into blocks of
// samplesPerCall() samples, feeds the model's state outputs back as the next block's state
// inputs, drops the model's 256-sample latency so that output sample i belongs to input sample
// i, and pads the end of a clip so that all of it comes out. A clip runs from creation or the
// last reset to the next flush(), reset() or failed operation.
//
// Model contract: inputs "mic" and "ref" of one shape holding samplesPerCall() elements;
// recurrent states as pairs of an input "in_<name>" and an output "out_<name>"; output
// "enhanced" whose first samplesPerCall() elements are the block's enhanced samples.
//
// Thread safety: enhance(), flush() and reset() may be called from any thread; they pass one
// first-come-first-served gate and so run strictly one after another in arrival order. The
// clip (pending samples, counters, states, input arrays) is touched only by the gate's holder.
// Streams sharing one model may run at the same time.
class LocalVqeStream {
public:
    // The model's latency, in samples.
    static constexpr std::int64_t outputDelaySamples = 256;

    // Throws LocalVqeError::modelLoadingFailed when the model breaks the contract (or
    // samplesPerCall is below 1), and the runtime's error when an input array cannot be made.
    LocalVqeStream(std::shared_ptr<const platform::coreml::MLModel> model, int samplesPerCall);
    LocalVqeStream(const LocalVqeStream&) = delete;
    LocalVqeStream& operator=(const LocalVqeStream&) = delete;

    int samplesPerCall() const { return samplesPerCall_; }
    // The number of recurrent state tensors.
    int stateCount() const { return static_cast<int>(stateNames_.size()); }
    // Operations queued at the gate behind the running one.
    std::size_t waitingOperations() const { return gate_.waitingCount(); }

    // Feeds two sample sequences of equal length (LocalVqeError::lengthMismatch otherwise,
    // before anything else) and gives the enhanced samples that became available, possibly
    // none. Throws platform::CancellationError when `token` is cancelled (while waiting at the
    // gate the operation just leaves the queue; later the clip is reset), and
    // LocalVqeError::modelProcessingFailed for a failed model call (the clip is reset).
    std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference,
                               const platform::CancellationToken& token = platform::CancellationToken::none());
    // Ends the clip and gives the rest of its enhanced samples; errors as enhance().
    std::vector<float> flush(const platform::CancellationToken& token = platform::CancellationToken::none());
    // Discards the clip: pending input, undelivered output and recurrent state.
    void reset(const platform::CancellationToken& token = platform::CancellationToken::none());

private:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // Runs `work` holding the gate; a failure inside it resets the clip before the gate opens.
    template <typename Work> auto exclusive(const platform::CancellationToken& token, Work&& work);
    std::vector<float> enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                        const platform::CancellationToken& token);
    std::vector<float> flushExclusive(const platform::CancellationToken& token);
    void clearClip();
    // Drops what is left of the clip's head latency from `output` and counts the rest.
    std::vector<float> emit(std::vector<float> output);
    // One model call on two blocks of exactly samplesPerCall() samples.
    std::vector<float> runCall(std::span<const float> mic, std::span<const float> reference,
                               const platform::CancellationToken& token);

    // Zero-filled arrays of the declared shapes and element types, by state name.
    static std::map<std::string, Array>
    zeroStates(const std::vector<std::string>& names,
               const std::map<std::string, platform::coreml::MLMultiArrayConstraint>& declared);
    // The first `count` values of an array as floats (missing values 0).
    static std::vector<float> floats(const platform::coreml::MLMultiArray& array, std::int64_t count);

    const std::shared_ptr<const platform::coreml::MLModel> model_;
    const int samplesPerCall_;
    Array micInput_;
    Array refInput_;
    std::vector<std::string> stateNames_;                                         // ascending
    std::map<std::string, platform::coreml::MLMultiArrayConstraint> stateInputs_; // as declared

    // The clip; touched only while holding gate_.
    std::map<std::string, Array> states_; // empty: the next call starts from zero state
    std::vector<float> pendingMic_;
    std::vector<float> pendingRef_;
    std::int64_t leadingSamplesToDrop_ = outputDelaySamples;
    std::int64_t samplesIn_ = 0;
    std::int64_t samplesOut_ = 0;

    OperationGate gate_;
};

} // namespace norvox

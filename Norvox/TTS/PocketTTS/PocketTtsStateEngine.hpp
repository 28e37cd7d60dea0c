#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCacheSnapshot.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/LocalizedError.hpp"
#include "platform/coreml/MLState.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// The stateful PocketTTS model at work: the key-value cache lives in the model's state (one
// `MLState` made from the generate function and shared with prefill), which this engine fills
// with voice snapshots, conditions with windows of text rows and advances one frame per
// generate call. State buffers hold 512 positions × 1024 half-precision values, position-first;
// packed buffers are copied in one block, four-dimensional ones with other strides value by
// value. Thread safety: every operation takes the engine's lock, so calls from several threads
// run one after another; a session's worker is its only caller in practice.
class PocketTtsStateEngine {
public:
    // Values in one state buffer: kvCacheMaxLen positions of transformerDim values.
    static constexpr std::int64_t bufferCount =
        std::int64_t{PocketTtsConstants::kvCacheMaxLen} * PocketTtsConstants::transformerDim;

    // A voice's cache as state buffers. A plain value, never changed once made.
    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers; // per layer, bufferCount half-precision bit patterns
        std::vector<std::vector<std::uint16_t>> vBuffers; // the value state of each layer, likewise
        float position = 0;                               // engine position that goes with the buffers
    };

    // A state buffer or model output the engine cannot use. Its description names the case and
    // its payload.
    class StateError : public platform::LocalizedError {
    public:
        enum class Case {
            stateBufferMismatch,    // the state array holds another number of elements than the buffer
            unsupportedStateLayout, // not float16, or neither packed nor four-dimensional
            missingOutput,          // a generate output is absent or not a multi-array
        };
        static StateError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static StateError unsupportedStateLayout(std::string name);
        static StateError missingOutput(std::string name);

        Case errorCase() const { return case_; }
        const std::string& name() const { return name_; }
        std::int64_t expected() const { return expected_; }
        std::int64_t actual() const { return actual_; }

    private:
        StateError(Case errorCase, std::string name, std::int64_t expected, std::int64_t actual);
        Case case_;
        std::string name_;
        std::int64_t expected_;
        std::int64_t actual_;
    };

    // The result of one generate call.
    struct Frame {
        std::array<float, PocketTtsConstants::latentDim> latent{}; // the frame's latent values
        float eosLogit = 0;                                        // end of speech above -4
    };

    // Makes the state from `models.generate`; position 0. Model-runtime errors pass through; a
    // missing function is PocketTTSError (processingFailed).
    PocketTtsStateEngine(PocketTtsStateModels models, std::int64_t layers);
    PocketTtsStateEngine(const PocketTtsStateEngine&) = delete;
    PocketTtsStateEngine& operator=(const PocketTtsStateEngine&) = delete;

    // Cache positions filled so far.
    float position() const;
    std::int64_t layers() const { return layers_; }

    // Writes every layer's key then value buffer, then takes the snapshot's position. A failing
    // write keeps the buffers already written and the old position. A snapshot with another
    // number of layers is PocketTTSError (processingFailed) before any write.
    void reset(const Fp16Snapshot& snapshot);
    // Zeroes every buffer; position 0.
    void resetToZero();
    // Every buffer as it is now, with the current position.
    Fp16Snapshot captureSnapshot();

    // Conditions the state on `tokenCount` rows of 1024 floats, at most 256 rows per prefill
    // call ("valid_len"); rows missing from `flatConditioning` go in as zeros. Fewer than one row
    // does nothing. The capacity is checked before any call (PocketTTSError); the position
    // becomes the model's "new_position" when it reports one (refused unless finite within
    // 0 ... 512), else advances by the rows taken.
    void prefill(std::span<const float> flatConditioning, std::int64_t tokenCount,
                 const platform::CancellationToken& token);

    // One frame from the previous latent (or the BOS embedding) and 32 noise values (shorter
    // inputs are padded with zeros); the position advances by one. StateError (missingOutput)
    // when "latent_final" or "is_eos" is missing; PocketTTSError when they hold too few values
    // or the cache is full.
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise,
                        const platform::CancellationToken& token);

    // A voice snapshot as state buffers: each layer's S key rows and S value rows converted to
    // half precision in front of zeros, at the first layer's offset. PocketTTSError
    // (processingFailed) for another layer count, S above 512, a layer of other than S × 2048
    // floats, or an offset outside 0 ... 512.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers);

private:
    void writeStateBuffer(std::span<const std::uint16_t> buffer, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name);
    // Refuses an array that is not float16, holds other than `expectedCount` elements, or is
    // neither packed nor four-dimensional with non-negative strides.
    static void validateBuffer(const platform::coreml::MLMultiArray& array, const std::string& name,
                               std::int64_t expectedCount);

    mutable std::mutex lock_;
    PocketTtsStateModels models_;
    std::int64_t layers_;
    std::shared_ptr<platform::coreml::MLState> state_;
    float position_ = 0; // guarded by lock_
};

} // namespace norvox

#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsStateModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCacheSnapshot.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport::pocket {

// One write of the stateful fake into its state: which function, the first position written
// and how many positions.
struct StateWrite {
    std::string function;
    std::int64_t position = 0;
    std::int64_t rows = 0;
    bool operator==(const StateWrite&) const = default;
};

// What the stateful fake saw: its calls (model "prefill" or "generate", small inputs as floats)
// and its state writes, in order.
struct StateFakeLog {
    FakeCalls calls;
    std::vector<StateWrite> writes;
};

// The kind "pocket_state", registered for the object's lifetime: the two functions of the
// stateful model over the states "k_cache"N and "v_cache"N (positions of 1024 values, first).
//  - "prefill" ("conditioning" [1, 256, 1024], "valid_len", "position"): for each valid row r it
//    writes at position p = position + r, in every layer, the row's element 0 into key element
//    (p, 0) and its element 1023 into value element (p, 1023). With "new_position" declared it
//    reports position + valid_len + newPositionShift there.
//  - "generate" ("sequence" [1, 1, 32], "latent_init" [1, 32], "position"): writes sequence[0]
//    into key element (position, 0) of every layer, then outputs "latent_final" [1, 32], element
//    i being latent_init[i] + latentShift + the state sum, and "is_eos" [1], the logit its call
//    number scripts (-10 past the script). The state sum is the sum over layers l and positions
//    p below "position" of (l + 1) × (key (p, 0) + value (p, 1023)), read through the strides,
//    so frames depend on every layer's state as the engine wrote it.
// Elements are addressed by their row-major index p × 1024 + j through the buffers' strides.
class PocketTtsStateFakeKind : public RecordingKinds<StateFakeLog> {
public:
    PocketTtsStateFakeKind();
    // The calls of one function.
    FakeCalls callsOf(const std::string& function) const;
};

// What a "pocket_state" bundle declares.
struct StateModelSpec {
    int layers = 6;
    std::string stateType = "float16";                                  // data type of every state
    std::vector<std::int64_t> stateShape{1, 512, 16, 64};               // 524288 values, position-first
    std::vector<std::int64_t> stateStrides{};                           // empty: packed
    bool newPosition = false;                                           // prefill declares "new_position"
    double newPositionShift = 0;                                        // added to the reported position
    double latentShift = 0;                                             // added to every latent value
    std::vector<float> eosScript{};                                     // generate's logit per call
    std::vector<std::string> generateOutputs{"latent_final", "is_eos"}; // the outputs declared
};

// Strides of [1, 512, 16, 64] whose rows of 64 are padded to 80: four dimensions, not contiguous.
std::vector<std::int64_t> paddedStateStrides();

// A voice snapshot of `length` positions at `offset` whose layer l holds the keys
// (k mod 64) × 0.25 + l for its k-th float and the values their negation: exact in half precision.
norvox::PocketTtsVoiceCacheSnapshot patternedSnapshot(int layers, std::int64_t length, std::int64_t offset);

// Writes <folder>/pocket_state.mlmodelc with the functions "prefill" and "generate" (and "main",
// a copy of generate) sharing the states of `spec`.
std::filesystem::path writeStateModel(const std::filesystem::path& folder, const StateModelSpec& spec = {});

// The two functions of a written "pocket_state" bundle, each loaded with its function name.
norvox::PocketTtsStateModels loadStateModels(const std::filesystem::path& bundle);

} // namespace testsupport::pocket

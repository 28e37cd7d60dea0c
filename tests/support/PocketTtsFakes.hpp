#pragma once

#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::pocket {

// One call of a PocketTTS fake model: which model, the names it was given, and the values of
// its small inputs (everything but the caches), as floats in row-major order.
struct FakeCall {
    std::string model; // the bundle's "label" parameter
    std::set<std::string> inputNames;
    std::map<std::string, std::vector<float>> values;
};
using FakeCalls = std::vector<FakeCall>;

// The PocketTTS fake kinds, registered for the object's lifetime:
//  - "pocket_cache": conditioning models (per-token "conditioning" [1, 1, 1024], or windowed
//    [1, 256, 1024] with "valid_len") and flow-LM steps, joined or split. Each call advances
//    every layer's counter by the rows it took (1 for a step) and writes each row's first value
//    into the key cache at the row's position, in place; caches go out as views of the inputs,
//    so no cache is copied. A step outputs a transformer row filled with its start position and
//    the scripted end-of-speech logit of its call number (-10 past the script).
//  - "pocket_flow_decoder": one output of 32 values, latent_init + transformer_out[0].
//  - "pocket_mimi": audio [1, 1, 1920] of latent[0] + index / 1920, each state output its input
//    plus 1.
//  - "pocket_mimi_encoder": "audio" [1, 1, 240000] to "conditioning" [1, E, D] whose element
//    (f, d) is encoderValue(f, d), in float16 or float32, packed or with rows padded by 16.
//
// Every kernel first passes a gate: pauseAt() holds the given call of one model label (counted
// from 0 from the pauseAt() call on, over every bundle of that label; "flow_decoder" and "mimi"
// for the decoders, "mimi_encoder" for the encoder) until resume(), so a test can act while a synthesis waits inside a
// known model call; runAt() instead runs an action on the synthesis's own thread inside that
// call, so that what the action does (a cancellation, say) lands while the call is under way.
class PocketTtsFakeKinds : public RecordingKinds<FakeCalls> {
public:
    // Without `recording` no call is logged (for benchmarks that measure memory).
    explicit PocketTtsFakeKinds(bool recording = true);
    // The calls of one model label.
    FakeCalls callsOf(const std::string& model) const;

    void pauseAt(const std::string& model, int call);
    // Waits until the paused call has been reached.
    void waitUntilPaused() const;
    void resume();
    // Runs `action` once, inside the given call (counted as pauseAt() counts), which then goes on.
    void runAt(const std::string& model, int call, std::function<void()> action);

    struct Gate;

private:
    std::shared_ptr<Gate> gate_;
};

// What a cache-model bundle declares.
struct CacheModelSpec {
    std::string label = "cond_step"; // recorded model name: cond_step, cond_prefill or flowlm_step
    int layers = 6;
    bool split = false;             // k_cache/v_cache [1, 512, 16, 64] pairs instead of joined caches
    bool windowed = false;          // conditioning of 256 rows with "valid_len"
    bool step = false;              // a flow-LM step: "sequence" (and "bos_emb" unless split) in
    std::vector<float> eosScript{}; // the logit of each step call since the load (NaN allowed)
    bool withEos = true;            // declare the [1, 1, 1] output
    int failAtCall = -1;            // the call of this bundle that throws "scripted model failure"; -1: none
};

// Writes <folder>/<name>.mlmodelc. Joined outputs are "new_cache_<2i+1>_out" and "new_pos_<i>";
// split ones the Neural Engine names; steps add "transformer_out" and "is_eos".
std::filesystem::path writeCacheModel(const std::filesystem::path& folder, const std::string& name,
                                      const CacheModelSpec& spec);
// A fused flow decoder whose only output is `outputName`.
std::filesystem::path writeFlowDecoder(const std::filesystem::path& folder, const std::string& name,
                                       const std::string& outputName = "latent_final");
// A Mimi decoder with the given state inputs (each paired with an output "<input>_next" of its
// shape) and its audio output "audio" in `audioType` ("float32" or "float16").
std::filesystem::path writeMimiDecoder(const std::filesystem::path& folder, const std::string& name,
                                       const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& states,
                                       const std::string& audioType = "float32");

// The encoder fake's conditioning value of frame f, column d: exact in float16.
inline float encoderValue(std::int64_t frame, std::int64_t column) {
    return static_cast<float>(frame % 8) + 0.25F * static_cast<float>(column % 4);
}

// A Mimi encoder of E frames of `width` values; `dataType` "float16" or "float32".
std::filesystem::path writeMimiEncoder(const std::filesystem::path& folder, const std::string& name,
                                       std::int64_t frames, const std::string& dataType = "float32",
                                       bool paddedRows = false, std::int64_t width = 1024);

} // namespace testsupport::pocket

#pragma once

#include "Norvox/Streaming/NemotronStreamingConfig.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/EouScriptedAudio.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Fake model kinds and the model folder writer of the cache-aware Nemotron streaming engines.
// The kinds carry the script of an eou::ScriptedAudio clip of 1280-sample frames (one code per
// 80 ms encoder frame, EouScriptedAudio.hpp) from the engine's real mel front end to the joint's
// logits, reading every input through its strides:
//   "nemotron.fake.encoder"  mel [1, 128, M], mel_length [1], cache_channel, cache_time,
//                            cache_len [1] -> encoded [1, D, T] with T = (M - P) / 8: frame t
//                            holds the code of mel column P + 8t + 4, the middle of its 8 mel
//                            frames after the P cache columns, as [marker, token, second token or
//                            -1, t, ..., marker, token]. Declared cache outputs are their inputs,
//                            cache_len_out = cache_len + 1. "zero": every element 0; "transposed":
//                            frame-major storage (strides [T·D, 1, D]); a float16 declaration
//                            gives float16 elements.
//   "nemotron.fake.decoder"  token [1, 1], token_length [1], h_in, c_in [L, 1, H] -> decoder_out
//                            [1, H, 2] (step 0 holds the token at elements 0 and H-1, step 1 a
//                            value no decision reads), h_out and c_out: their inputs with element
//                            0 set to the token fed.
//   "nemotron.fake.joint"    encoder [1, D, 1], decoder [1, H, 1] -> logits [1, 1, 1, V] (float32
//                            or float16 as declared), 1 at the decision, 0 elsewhere; fails when
//                            either input was read from the wrong place.
//   "nemotron.fake.fused"    token, token_length, h_in, c_in, encoder -> logits, h_out, c_out.
// The decision after the network was fed `last`: a silent frame gives the blank (V - 1); a
// scripted frame gives its token, after that token its second token (when it has one), after
// the second token the blank. So a script must not give one token on two frames in a row. Parameters of the joint and
// the fused model: "alwaysToken" (never blank: always that id), "tieNext" (the decision's next id scores as high),
// "failOnCall" (the n-th prediction of the loaded model throws, once).
namespace testsupport::nemotron {

// What the fake kinds saw. Thread-safe.
class NemotronFakeLog {
public:
    // The most "mel" inputs kept, the first ones.
    static constexpr std::size_t keptMels = 8;

    struct DecoderCall {
        int token = 0; // the token fed
        float h0 = 0;  // element 0 of h_in
        float c0 = 0;  // element 0 of c_in
        bool fused = false;
    };

    void reset();
    int encoderRuns() const { return encoder_; }
    int decoderRuns() const { return decoder_; }
    int jointRuns() const { return joint_; }
    int fusedRuns() const { return fused_; }
    // Copies of the first keptMels "mel" inputs, in order.
    std::vector<std::shared_ptr<platform::coreml::MLMultiArray>> mels() const;
    // The "cache_len" of every encoder call, in order.
    std::vector<std::int64_t> cacheLengths() const;
    // Every prediction network step, separate or fused, in order.
    std::vector<DecoderCall> decoderCalls() const;

    void recordEncoder(const platform::coreml::MLMultiArray& mel, std::int64_t cacheLength);
    void recordDecoder(const DecoderCall& call);
    void recordJoint() { ++joint_; }

private:
    std::atomic<int> encoder_{0};
    std::atomic<int> decoder_{0};
    std::atomic<int> joint_{0};
    std::atomic<int> fused_{0};
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<platform::coreml::MLMultiArray>> mels_; // guarded by lock_
    std::vector<std::int64_t> cacheLengths_;                            // guarded by lock_
    std::vector<DecoderCall> decoderCalls_;                             // guarded by lock_
};

// Registers the four kinds for its lifetime, recording into its own log.
class NemotronFakeKinds {
public:
    NemotronFakeKinds();
    NemotronFakeLog& log() { return *log_; }

private:
    std::shared_ptr<NemotronFakeLog> log_;
    std::vector<std::unique_ptr<platform::coreml::MLModelKindRegistry::ScopedRegistration>> registrations_;
};

// A small geometry for tests: 128 mel bands (the scripted audio's), 320 ms chunks of 32 mel
// frames (4 encoder frames), cache 9, 41 mel frames read, 1 decoder layer of 4, blank 1024,
// caches [1, 2, 3, 4] and [1, 2, 4, 2].
norvox::NemotronStreamingConfig smallGeometry();
// The geometry as a "metadata.json" text.
std::string metadataJson(const norvox::NemotronStreamingConfig& geometry);

// What a fake model folder holds.
struct NemotronBundleSpec {
    norvox::NemotronStreamingConfig geometry = smallGeometry(); // shapes of the declared features
    bool writeMetadata = true;                                  // metadata.json of `geometry`
    int encodedWidth = 8;                                       // D (at least 6)
    bool encodedOutput = true;                                  // declare "encoded"
    std::string encodedType = "float32";
    bool transposedEncoded = false; // "encoded" stored frame-major
    bool zeroEncoder = false;       // "encoded" all zeros
    bool cacheOutputs = true;       // declare the three cache outputs
    bool fused = false;             // also write "decoder_joint.mlmodelc"
    bool preprocessor = false;      // also write the "preprocessor.mlmodelc" the hub's list names (never loaded)
    int alwaysToken = -1;           // joint and fused model never blank: always this id
    bool tieNext = false;           // the decision ties with the next id
    int failOnCall = 0;             // the joint's (or fused model's) n-th prediction throws once; 0: never
    std::string logitsType = "float32";
    int vocabularySize = 64;           // "▁w<id>" for every id below it in tokenizer.json
    std::map<int, std::string> pieces; // pieces that replace the generated ones
};

// Writes "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", the fused model
// when asked, "tokenizer.json" and "metadata.json" into `folder`; gives `folder`.
std::filesystem::path writeNemotronBundle(const std::filesystem::path& folder, const NemotronBundleSpec& spec = {});

// Writes the vector of one scripted encoder frame, [marker, token, second token or -1, t, ...,
// marker, token]; `at(i)` addresses feature i of `width`.
void writeFrameVector(const std::function<float&(std::int64_t)>& at, std::int64_t width,
                      const std::optional<eou::FrameCode>& code, std::int64_t t);
// The decision for a frame vector (marker, token, second) after the network was fed `last`.
std::int64_t decideScripted(float marker, int token, int second, int last, std::int64_t blank);

// A clip of 80 ms frames for the scripted encoder.
inline eou::ScriptedAudio scriptedAudio() { return eou::ScriptedAudio(1280); }

} // namespace testsupport::nemotron

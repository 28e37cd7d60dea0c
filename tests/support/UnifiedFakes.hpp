#pragma once

#include "Norvox/Streaming/UnifiedConfig.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/NemotronFakes.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Fake model kinds and the model folder writer of the Parakeet unified engines. The kinds carry
// the script of an eou::ScriptedAudio clip of 1280-sample frames (nemotron::scriptedAudio())
// from the engine's real, normalised mel front end to the joint decision, so that every window
// hears a scripted token at the same stream frame:
//   "unified.fake.encoder"  mel [1, 128, F], mel_length [1] -> encoder [1, D, T] with
//                           T = ceil(F / 8): frame t holds the code of mel frame 8t + 4 (a band
//                           is on above 0.25 after normalisation, so a script must leave some
//                           frames of each window silent), as nemotron::writeFrameVector()
//                           writes it; encoder_length [1] = ceil(mel_length / 8).
//   "unified.fake.decoder"  targets [1, 1], target_length [1], h_in, c_in [L, 1, H] -> decoder
//                           [1, H, 1] holding the target at elements 0 and H-1, h_out and c_out:
//                           their inputs with element 0 set to the target.
//   "unified.fake.joint"    encoder_step [1, D, 1], decoder_step [1, H, 1] -> token_id [1]
//                           (nemotron::decideScripted() after the decoder's target) and, when
//                           declared, token_prob [1] = 0.5. Parameters "blank", "alwaysToken",
//                           "failOnCall" as for the Nemotron joint.
// Outputs that are not declared are not produced.
namespace testsupport::unified {

// What the fake kinds saw. Thread-safe.
class UnifiedFakeLog {
public:
    void reset();
    int encoderRuns() const { return encoder_; }
    int decoderRuns() const { return decoder_; }
    int jointRuns() const { return joint_; }
    // The mel frames of every encoder call's "mel" and its "mel_length", in order.
    std::vector<std::int64_t> melFrames() const;
    std::vector<std::int64_t> melLengths() const;

    void recordEncoder(std::int64_t frames, std::int64_t length);
    void recordDecoder() { ++decoder_; }
    void recordJoint() { ++joint_; }

private:
    std::atomic<int> encoder_{0};
    std::atomic<int> decoder_{0};
    std::atomic<int> joint_{0};
    mutable std::mutex lock_;
    std::vector<std::int64_t> melFrames_;  // guarded by lock_
    std::vector<std::int64_t> melLengths_; // guarded by lock_
};

// Registers the three kinds for its lifetime, recording into its own log.
class UnifiedFakeKinds {
public:
    UnifiedFakeKinds();
    UnifiedFakeLog& log() { return *log_; }

private:
    std::shared_ptr<UnifiedFakeLog> log_;
    std::vector<std::unique_ptr<platform::coreml::MLModelKindRegistry::ScopedRegistration>> registrations_;
};

// What a fake model folder holds.
struct UnifiedBundleSpec {
    norvox::UnifiedConfig config;   // the streaming encoder's suffix and the decoder's shapes
    bool streamingEncoder = true;   // the streaming encoder of `config`'s context
    bool offlineEncoder = true;     // the offline encoder
    std::string precision = "int8"; // "int8" or "fp16" bundle names
    int encodedWidth = 8;           // D (at least 6)
    bool encoderLength = true;      // declare "encoder_length"
    bool tokenProb = true;          // declare "token_prob"
    bool tokenId = true;            // declare "token_id"
    int alwaysToken = -1;           // the joint never answers blank: always this id
    int failOnCall = 0;             // the joint's n-th prediction throws once; 0: never
    int vocabularySize = 64;        // "▁w<id>" for every id below it in vocab.json
};

// Writes the encoder bundles, "parakeet_unified_decoder.mlmodelc",
// "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json" and "metadata.json"
// into `folder`; gives `folder`.
std::filesystem::path writeUnifiedBundle(const std::filesystem::path& folder, const UnifiedBundleSpec& spec = {});

// A small configuration for tests: the catalog's geometry of `chunk` / `right` frames with 70
// frames of left context, 1 decoder layer of 4.
norvox::UnifiedConfig smallConfig(int chunkFrames, int rightFrames);

} // namespace testsupport::unified

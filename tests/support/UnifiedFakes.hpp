#pragma once

#include "Norvox/Streaming/UnifiedConfig.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/NemotronFakes.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Fake model kinds and the model folder writer of the Parakeet unified engines. The kinds carry
// the script of a ScriptedAudio clip (below) from the engine's real, normalised mel front end to
// the joint decision, so that every window hears a scripted token at the same stream frame:
//   "unified.fake.encoder"  mel [1, 128, F], mel_length [1] -> encoder [1, D, T] with
//                           T = ceil(F / 8): frame t holds the code of mel frame 8t + 4 as
//                           nemotron::writeFrameVector() writes it; encoder_length [1] =
//                           ceil(mel_length / 8).
//   "unified.fake.decoder"  targets [1, 1], target_length [1], h_in, c_in [L, 1, H] -> decoder
//                           [1, H, 1] holding the target at elements 0 and H-1, h_out and c_out:
//                           their inputs with element 0 set to the target.
//   "unified.fake.joint"    encoder_step [1, D, 1], decoder_step [1, H, 1] -> token_id [1]
//                           (nemotron::decideScripted() after the decoder's target) and, when
//                           declared, token_prob [1] = 0.5. Parameters "blank", "alwaysToken",
//                           "failOnCall" as for the Nemotron joint.
// Outputs that are not declared are not produced.
namespace testsupport::unified {

// Script in audio that survives the unified front end's per-band normalisation: an 80 ms frame
// is a chord of tones at 12 code positions, FFT bins 16, 36, ..., 236 (625 Hz apart, so no tone
// reaches another position's mel band), amplitude 0.03: position 0 is the marker, positions 1-6
// the token's bits (ids 0-63), positions 7-11 the second token + 1 (ids 0-30; 0: none). After
// normalisation a position is on when its band lies above 0.5 in the middle mel frame of the
// encoder frame; the tone onsets raise every band's mean, so silent bands read below it. A
// position must be off in some frames of every window: a script keeps at least a third of its
// frames silent.
class ScriptedAudio {
public:
    static constexpr int frameSamples = 1280;

    ScriptedAudio& token(int token, std::optional<int> secondToken = std::nullopt);
    ScriptedAudio& silence(int frames = 1);
    std::vector<float> samples() const;

    // The code of a normalised mel frame; `melAt(band)` gives its value in a band. None for silence.
    static std::optional<eou::FrameCode> decode(const std::function<float(int band)>& melAt);

private:
    std::vector<std::optional<eou::FrameCode>> frames_;
};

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

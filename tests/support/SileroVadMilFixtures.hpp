#pragma once

#include "tests/support/MilLstm.hpp"

#include <filesystem>
#include <vector>

// The unified 256 ms Silero voice activity model as the hub's ML Program bundle
// "silero-vad-unified-256ms-v6.2.1.mlmodelc", with the contract the detector feeds and reads,
// and the same network in plain double loops:
//   audio_input fp32 [1, 4160], hidden_state fp32 [1, 128], cell_state fp32 [1, 128]
//   -> vad_output fp32 [1, 1], new_hidden_state fp32 [1, 128], new_cell_state fp32 [1, 128]
// Eight frames of 576 samples every 512 (so the first starts with the 64 context samples) are
// projected on 32 filters (a strided conv) and taken as log(1 + y²); an LSTM of 128 runs over
// them from the given state; each step's hidden state gives a probability (a dense layer and a
// sigmoid), and vad_output is their mean.
namespace testsupport::vad {

class SileroVadMilNetwork {
public:
    SileroVadMilNetwork();

    // Writes the bundle into `folder`.
    void write(const std::filesystem::path& folder) const;

    // The zero state of a signal's first call.
    mil::Lstm::State initialState() const { return lstm_.zeroState(); }
    // One call on the 4160 values of audio_input from `state`, which ends as new_hidden_state
    // and new_cell_state; gives vad_output.
    double run(const std::vector<double>& audioInput, mil::Lstm::State& state) const;

private:
    std::vector<double> filters_, filterBias_;
    mil::Lstm lstm_;
    mil::Dense output_;
};

} // namespace testsupport::vad

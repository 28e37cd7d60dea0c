#pragma once

#include "Norvox/Hub/LocalVqeChunk.hpp"
#include "tests/support/MilLstm.hpp"

#include <filesystem>
#include <vector>

// A LocalVQE v1.3 model as the hub's ML Program bundle ("localvqe-v1.3-4.8M-256ms.mlmodelc" or
// "…-16ms.mlmodelc"), with the contract the enhancement stream feeds and reads, and the same
// network in plain double loops. One call takes F frames of 256 samples (16 or 1):
//   mic fp32 [1, F, 256], ref fp32 [1, F, 256], in_mic fp32 [1, 1, 256], in_ref fp32
//   [1, 1, 256], in_h fp16 [1, 32], in_c fp16 [1, 32]
//   -> enhanced fp32 [1, F · 256], out_mic, out_ref (the call's last frames), out_h, out_c (fp16)
// The frames are delayed by one (the previous call's last frame first), which is the model's
// 256-sample latency. Each delayed frame pair is projected on 8 filters per signal and taken as
// log(1 + y²); an LSTM of 32 runs over the F frames from in_h, in_c; each step's hidden state
// gives a gain g (a dense layer and a sigmoid), and the enhanced frame is g · (mic − ref / 2).
namespace testsupport::vad {

class LocalVqeMilNetwork {
public:
    explicit LocalVqeMilNetwork(norvox::LocalVqeChunk chunk = norvox::LocalVqeChunk::batch256ms);

    // Writes the bundle into `folder`.
    void write(const std::filesystem::path& folder) const;

    // The enhanced clip, aligned with the input: calls one after another from zero state over
    // the clip padded with zeros, as whole-signal enhancement runs them.
    std::vector<double> enhance(const std::vector<float>& mic, const std::vector<float>& ref) const;

private:
    // The features of one frame pair (mic, ref of 256 samples each): 16 values.
    std::vector<double> features(const double* mic, const double* ref) const;

    norvox::LocalVqeChunk chunk_;
    mil::Dense micFilters_, refFilters_;
    mil::Lstm lstm_;
    mil::Dense gain_;
};

} // namespace testsupport::vad
